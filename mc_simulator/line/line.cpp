// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/line/line.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "mc_simulator/fatal_error.h"
#include "platform/host/tty.h"

namespace mc {

namespace {

[[noreturn]] void fail(const std::string& what, int error = errno) {
    throw fatal_error(system_error_text(what, error), EXIT_UNUSABLE);
}

void set_raw_8n1(int fd, const std::string& device, unsigned baud) {
    const std::string settings = std::to_string(baud) + " baud 8N1";
    // The MC's line: raw, 8N1 at its speed; a read waits for a byte.
    const tty_result result = tty_set_raw(fd, protocol::line_at(baud), TTY_READ_A_BYTE);
    switch (result.outcome) {
    case tty_outcome::done: return;
    case tty_outcome::unreadable: fail(device, result.error);
    case tty_outcome::failed: fail(device + ": cannot be set to " + settings, result.error);
    case tty_outcome::not_offered:
    case tty_outcome::unknown_speed:
    case tty_outcome::not_taken:
    case tty_outcome::not_a_device: throw fatal_error(device + ": does not take " + settings, EXIT_UNUSABLE);
    }
}

void make_non_blocking(int fd, const std::string& device) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail(device);
}

// The shortest time, over a few trials, from a byte written at one end of the pseudo-terminal
// to the moment it is read at the other, with the reader asleep in poll() as the panel and this
// program are. Taking it off the line's times must never make the line faster than it is, so
// a failed trial, or a shortest time longer than a pseudo-terminal needs when the machine is not
// busy, gives 0: nothing is taken off.
std::int64_t shortest_carry_time(int from, int to) {
    constexpr int TRIALS = 32;
    constexpr int TRIAL_TIMEOUT_MS = 100;
    constexpr std::int64_t LONGEST_BELIEVABLE_NS = 15'000;
    std::int64_t shortest = 0;
    for (int trial = 0; trial < TRIALS; ++trial) {
        const std::uint8_t probe = 0;
        std::uint8_t received;
        const auto start = std::chrono::steady_clock::now();
        pollfd readable{to, POLLIN, 0};
        if (write(from, &probe, 1) != 1 || poll(&readable, 1, TRIAL_TIMEOUT_MS) != 1 || read(to, &received, 1) != 1)
            return 0;
        const std::int64_t took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        if (trial == 0 || took < shortest) shortest = took;
    }
    return shortest <= LONGEST_BELIEVABLE_NS ? shortest : 0;
}

// Whether a process other than this one has a descriptor of the device: its descriptors in
// /proc that lead to it. Only the processes this one may look into are seen: as a user other
// than root, those of the same user. That is enough for a pseudo-terminal made here: it belongs
// to this user, and of others only root could open it for reading as a panel does.
bool held_by_another_process(dev_t device) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    const std::string own = std::to_string(getpid());
    bool held = false;
    while (const dirent* process = readdir(processes)) {
        const std::string pid = process->d_name;
        if (pid == own || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        DIR* descriptors = opendir(("/proc/" + pid + "/fd").c_str());
        if (descriptors == nullptr) continue;  // gone, or another user's
        while (const dirent* descriptor = readdir(descriptors)) {
            struct stat target {};
            if (fstatat(dirfd(descriptors), descriptor->d_name, &target, 0) == 0 && S_ISCHR(target.st_mode) &&
                target.st_rdev == device)
                held = true;
        }
        closedir(descriptors);
        if (held) break;
    }
    closedir(processes);
    return held;
}

void close_if_open(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

std::unique_ptr<mc_line> mc_line::pseudo_terminal(unsigned baud) {
    std::unique_ptr<mc_line> line(new mc_line);
    line->baud_ = baud;
    const std::string multiplexer = "/dev/ptmx";
    line->fd_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (line->fd_ < 0) fail(multiplexer);
    if (fcntl(line->fd_, F_SETFD, FD_CLOEXEC) != 0) fail(multiplexer);
    if (grantpt(line->fd_) != 0 || unlockpt(line->fd_) != 0) fail(multiplexer);
    char slave[PATH_MAX];
    if (ptsname_r(line->fd_, slave, sizeof slave) != 0) fail(multiplexer);
    line->device_ = slave;
    make_non_blocking(line->fd_, multiplexer);

    // The master's own settings are raw and cannot be changed: its settings calls reach the
    // slave's, which are the line's and are set on the held slave.
    line->held_slave_ = tty_open(slave);
    if (line->held_slave_ < 0) fail(line->device_);
    set_raw_8n1(line->held_slave_, line->device_, baud);

    // Measured before anyone else can have the slave open, so no probe reaches a panel.
    line->to_panel_carry_ns_ = shortest_carry_time(line->fd_, line->held_slave_);
    line->from_panel_carry_ns_ = shortest_carry_time(line->held_slave_, line->fd_);
    tcflush(line->held_slave_, TCIOFLUSH);

    // Watched only after the slave is held, so that every open seen is someone else's.
    line->watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (line->watch_ < 0) fail("inotify");
    if (inotify_add_watch(line->watch_, slave, IN_OPEN | IN_CLOSE) < 0) fail(line->device_);
    return line;
}

std::unique_ptr<mc_line> mc_line::serial_device(const std::string& path, unsigned baud) {
    std::unique_ptr<mc_line> line(new mc_line);
    line->device_ = path;
    line->baud_ = baud;
    // The MC's line: raw, 8N1 at its speed, with DTR and RTS off as the panel has them.
    const protocol::line_settings settings = protocol::line_at(baud);
    tty_open_request request;
    request.settings = &settings;
    request.read_wait = TTY_READ_A_BYTE;
    const tty_opening opened = tty_open_line(path.c_str(), request, line->serial_);
    if (!opened.ok()) throw fatal_error(tty_unusable_text(path.c_str(), opened), EXIT_UNUSABLE);
    line->fd_ = line->serial_.fd;
    // A port that offers no lower latency is used as it is.
    char note[512];
    if (tty_latency_note(line->serial_.latency, note, sizeof note)) line->latency_note_ = note;
    return line;
}

mc_line::~mc_line() { hang_up(); }

bool mc_line::take_watch_events() {
    alignas(inotify_event) char events[4096];
    bool last_closed = false;
    for (;;) {
        const ssize_t length = read(watch_, events, sizeof events);
        if (length <= 0) break;
        for (const char* at = events; at < events + length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->mask & IN_OPEN) ++peers_;
            if ((event->mask & IN_CLOSE) && peers_ > 0 && --peers_ == 0) last_closed = true;
            at += sizeof(inotify_event) + event->len;
        }
    }
    return last_closed;
}

bool mc_line::departure_confirmed() {
    struct stat slave {};
    if (held_slave_ < 0 || fstat(held_slave_, &slave) != 0) return true;
    if (!held_by_another_process(slave.st_rdev)) return true;
    peers_ = 1;
    return false;
}

void mc_line::forget_departed_peer() {
    if (held_slave_ < 0) return;
    tcflush(held_slave_, TCIFLUSH);
    tty_allow_other_opens(held_slave_);
}

received_bytes mc_line::as_received_at_other_end(std::uint8_t byte) const {
    const unsigned other_end = held_slave_ >= 0 ? tty_line_speed(fd_) : 0;
    return as_received(byte, baud_, other_end != 0 ? other_end : baud_);
}

int mc_line::bytes_not_yet_taken() const {
    int count = 0;
    if (held_slave_ >= 0) return ioctl(held_slave_, FIONREAD, &count) == 0 ? count : 0;
    return fd_ >= 0 && ioctl(fd_, TIOCOUTQ, &count) == 0 ? count : 0;
}

void mc_line::hang_up() {
    if (serial_.fd >= 0) {
        tty_close_line(serial_, tty_give_back_when::at_once);
        fd_ = -1;
    }
    close_if_open(watch_);
    close_if_open(held_slave_);
    close_if_open(fd_);
}

// Whatever is at the path already, a symbolic link included, belongs to someone else: the link
// is made only where nothing is.
device_link::device_link(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {
    if (symlink(target_.c_str(), path_.c_str()) == 0) return;
    if (errno == EEXIST) throw fatal_error(path_ + ": exists; left alone", EXIT_UNUSABLE);
    fail(path_);
}

// Removes the link only while it is still ours: someone may have put another in its place.
device_link::~device_link() {
    char buffer[PATH_MAX];
    const ssize_t length = readlink(path_.c_str(), buffer, sizeof buffer);
    if (length >= 0 && std::string(buffer, static_cast<std::size_t>(length)) == target_) unlink(path_.c_str());
}

}  // namespace mc
