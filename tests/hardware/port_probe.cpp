// SPDX-License-Identifier: GPL-2.0-or-later
// port_probe: what a serial port's driver reports, printed inside the test machine.
//
//   port_probe [--of PID] [--clear-low-latency | --set-low-latency] DEVICE [-- COMMAND...]
//
// Prints the modem lines (TIOCMGET) and the port's type and low-latency flag (TIOCGSERIAL), then
// runs COMMAND (stty -a) with the port as its standard input. With --of, it reads the descriptor
// that process PID holds on DEVICE, taken with pidfd_getfd: a second open of the port would raise
// DTR and RTS (the kernel does so at every open), and so change what it is to read. With
// --clear-low-latency it first takes the port flag ASYNC_LOW_LATENCY away, so that a panel can be
// measured without it; with --set-low-latency it sets the flag first, as it may be before a panel.
#include <linux/serial.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// On standard output, with the rest of what the machine reports.
[[noreturn]] void fail(const std::string& what) {
    std::printf("port_probe: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// The number of the descriptor that process pid holds on device; -1 when it holds none.
int descriptor_number_of(const std::string& pid, const std::string& device) {
    const std::string folder = "/proc/" + pid + "/fd";
    DIR* fds = opendir(folder.c_str());
    if (fds == nullptr) fail(folder);
    int found = -1;
    while (const dirent* entry = readdir(fds)) {
        char target[PATH_MAX] = {};
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && device == target) {
            found = std::atoi(entry->d_name);
            break;
        }
    }
    closedir(fds);
    return found;
}

int descriptor_of_process(const std::string& pid, const std::string& device) {
    const int number = descriptor_number_of(pid, device);
    if (number < 0) {
        errno = ENOENT;
        fail("process " + pid + " has no descriptor on " + device);
    }
    const int process = static_cast<int>(syscall(SYS_pidfd_open, std::atoi(pid.c_str()), 0));
    if (process < 0) fail("pidfd_open " + pid);
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, process, number, 0));
    if (fd < 0) fail("pidfd_getfd " + pid);
    close(process);
    return fd;
}

void print_modem_lines(int fd) {
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) != 0) {
        std::printf("modem unknown (%s)\n", std::strerror(errno));
        return;
    }
    std::printf("modem dtr=%d rts=%d\n", (lines & TIOCM_DTR) ? 1 : 0, (lines & TIOCM_RTS) ? 1 : 0);
}

void print_serial_flags(int fd) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        std::printf("serial unknown (%s)\n", std::strerror(errno));
        return;
    }
    std::printf("serial type=%d low_latency=%d\n", serial.type, (serial.flags & ASYNC_LOW_LATENCY) ? 1 : 0);
}

void set_low_latency(int fd, bool on) {
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) fail("TIOCGSERIAL");
    serial.flags = on ? serial.flags | ASYNC_LOW_LATENCY : serial.flags & ~ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &serial) != 0) fail("TIOCSSERIAL");
}

void run_on_port(int fd, std::vector<char*> command) {
    std::fflush(stdout);
    if (dup2(fd, STDIN_FILENO) < 0) fail("dup2");
    command.push_back(nullptr);
    execvp(command[0], command.data());
    fail(command[0]);
}

}  // namespace

int main(int argc, char* argv[]) {
    int i = 1;
    std::string pid;
    bool clear = false;
    bool set = false;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--of") == 0 && i + 1 < argc) {
            pid = argv[++i];
        } else if (std::strcmp(argv[i], "--clear-low-latency") == 0) {
            clear = true;
        } else if (std::strcmp(argv[i], "--set-low-latency") == 0) {
            set = true;
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: port_probe [--of PID] [--clear-low-latency | --set-low-latency] DEVICE [-- "
                             "COMMAND...]\n");
        return 2;
    }
    const std::string device = argv[i++];
    const int fd =
        pid.empty() ? open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) : descriptor_of_process(pid, device);
    if (fd < 0) fail(device);
    if (clear || set) set_low_latency(fd, set);
    print_modem_lines(fd);
    print_serial_flags(fd);
    if (i < argc && std::strcmp(argv[i], "--") == 0 && i + 1 < argc) {
        run_on_port(fd, std::vector<char*>(argv + i + 1, argv + argc));
    }
    return 0;
}
