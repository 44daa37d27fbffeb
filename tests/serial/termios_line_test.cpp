// SPDX-License-Identifier: GPL-2.0-or-later
// The termios serial line on a pseudo-terminal: the test holds the master side, the line under
// test opens the slave as its device.
#include "platform/host/serial_line.h"
#include "platform/host/tty.h"
#include "platform/host/tty_access.h"
#include "platform/core/serial_port.h"
#include "platform/base/lifecycle.h"
#include "tests/support/terminal_process.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_root.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

using pseudo_terminal = e2e::pty_master;

constexpr protocol::line_settings line_57600_8n1{57600, 8, 'N', 1};

class TermiosLine : public ::testing::Test {
protected:
    void open_line() {
        serial_line_select(pty.slave_path());
        serial_line_open();
    }
    void open_and_configure(const protocol::line_settings& settings = line_57600_8n1) {
        open_line();
        serial_line_configure(settings);
    }
    pseudo_terminal pty;
};

TEST_F(TermiosLine, ConfigureMakesTheLineRaw57600_8N1WithoutHandshake) {
    open_and_configure();
    serial_line_set_modem_control(false, false);  // a pseudo-terminal has no modem lines
    serial_line_set_modem_control(true, true);
    const termios t = pty.slave_settings();
    EXPECT_EQ(cfgetispeed(&t), speed_t(B57600));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B57600));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

// The whole way from the registers to the device: the panel's set-up writes, a request out
// and a reply in.
TEST_F(TermiosLine, UartRegistersDriveTheDevice) {
    serial_line_select(pty.slave_path());
    outport(0x3FB, 0x0083);
    outport(0x3F8, 0x0002);
    outport(0x3F9, 0x0000);
    outport(0x3FB, 0x0003);
    const termios t = pty.slave_settings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B57600));
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), tcflag_t(CS8));
    EXPECT_EQ(t.c_lflag & ICANON, 0u);

    outportb(0x3F8, 'w');
    EXPECT_EQ(pty.receive(1), bytes{'w'});
    EXPECT_EQ(inportb(0x3FD) & 0x01, 0);
    pty.send({95});
    std::uint8_t status = 0;
    for (int polls = 0; polls < 400 && !(status & 0x01); ++polls) status = inportb(0x3FD);
    EXPECT_EQ(status & 0x01, 0x01);
    EXPECT_EQ(inportb(0x3F8), 95);
}

struct format_case {
    const char* name;
    protocol::line_settings settings;
    speed_t speed;
    bool two_stop_bits;
};
void PrintTo(const format_case& c, std::ostream* out) { *out << c.name; }

class TermiosFormats : public TermiosLine, public ::testing::WithParamInterface<format_case> {};

// A pseudo-terminal keeps speed and stop bits but always has 8 data bits and no parity.
TEST_P(TermiosFormats, SpeedAndStopBitsReachTheDevice) {
    open_and_configure(GetParam().settings);
    const termios t = pty.slave_settings();
    EXPECT_EQ(cfgetispeed(&t), GetParam().speed);
    EXPECT_EQ(cfgetospeed(&t), GetParam().speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, GetParam().two_stop_bits);
}

INSTANTIATE_TEST_SUITE_P(Table, TermiosFormats,
                         ::testing::Values(format_case{"9600_8N2", {9600, 8, 'N', 2}, B9600, true},
                                           format_case{"115200_8N1", {115200, 8, 'N', 1}, B115200, false},
                                           format_case{"50_8N2", {50, 8, 'N', 2}, B50, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that wait in the line when it is set up: left in the pseudo-terminal from before the
// open, or sent at the old speed before the line's settings came. The first reply is never taken
// from them.
enum class stray_bytes_come {
    before_the_open,
    before_the_line_settings,
    before_the_line_settings_looked_at,  // and the line asked for a byte, which takes one ahead
};

class TermiosStrayBytes : public TermiosLine, public ::testing::WithParamInterface<stray_bytes_come> {
protected:
    // Until the bytes sent are in the line's input queue, as another descriptor of it sees.
    void send_and_let_arrive(const bytes& stray) {
        const int queued_before = queued();
        pty.send(stray);
        e2e::wait_until([&] { return queued() >= queued_before + static_cast<int>(stray.size()); }, 2s, 1ms);
    }
    int queued() const {
        int n = -1;
        return ioctl(watcher_, FIONREAD, &n) == 0 ? n : -1;
    }
    void TearDown() override { close(watcher_); }
    int watcher_ = open(pty.slave_path(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
};

TEST_P(TermiosStrayBytes, AreDroppedBeforeTheFirstReply) {
    ASSERT_GE(watcher_, 0);
    // Raw at another speed, as a line that another program used.
    termios old = pty.slave_settings();
    cfmakeraw(&old);
    cfsetspeed(&old, B9600);
    pty.set_slave_settings(old);
    const bytes stray{0xF0, 0x00, 0x5F, 'r'};
    if (GetParam() == stray_bytes_come::before_the_open) send_and_let_arrive(stray);
    open_line();
    if (GetParam() != stray_bytes_come::before_the_open) send_and_let_arrive(stray);
    if (GetParam() == stray_bytes_come::before_the_line_settings_looked_at) {
        ASSERT_TRUE(serial_line_wait_readable(0));
    }
    serial_line_configure(line_57600_8n1);
    pty.send({42});
    ASSERT_TRUE(serial_line_wait_readable(2000));
    EXPECT_EQ(serial_line_read(), 42);
}

INSTANTIATE_TEST_SUITE_P(When, TermiosStrayBytes,
                         ::testing::Values(stray_bytes_come::before_the_open,
                                           stray_bytes_come::before_the_line_settings,
                                           stray_bytes_come::before_the_line_settings_looked_at),
                         [](const auto& info) {
                             switch (info.param) {
                             case stray_bytes_come::before_the_open: return "BeforeTheOpen";
                             case stray_bytes_come::before_the_line_settings: return "BeforeTheLineSettings";
                             default: return "BeforeTheLineSettingsLookedAt";
                             }
                         });

// What the driver does not take is found by reading the settings back.
TEST_F(TermiosLine, SettingsTheDeviceDropsEndTheProgram) {
    open_line();
    EXPECT_EXIT(serial_line_configure({9600, 7, 'E', 1}), ::testing::ExitedWithCode(2),
                std::string("^") + pty.slave_path() + ": does not take the line settings 9600 baud 7E1\n$");
}

// Bytes that a terminal would otherwise take as line ends, XON/XOFF or a signal.
const bytes awkward_bytes{3, 10, 13, 17, 19, 0, 255};

TEST_F(TermiosLine, BytesPassUnchangedBothWays) {
    open_and_configure();
    for (std::uint8_t byte : awkward_bytes) serial_line_write(byte);
    EXPECT_EQ(pty.receive(awkward_bytes.size()), awkward_bytes);

    pty.send(awkward_bytes);
    bytes got;
    for (std::size_t i = 0; i < awkward_bytes.size(); ++i) {
        ASSERT_TRUE(serial_line_wait_readable(2000)) << "byte " << i;
        EXPECT_TRUE(serial_line_wait_readable(0)) << "the byte is held until it is read";
        got.push_back(serial_line_read());
    }
    EXPECT_EQ(got, awkward_bytes);
    EXPECT_FALSE(serial_line_wait_readable(0));
    EXPECT_EQ(serial_line_read(), 255) << "with nothing waiting the last byte reads again";
}

TEST_F(TermiosLine, ReadTakesAByteThatArrivedWithoutAWait) {
    open_and_configure();
    pty.send({0x42});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(serial_line_read(), 0x42);
}

TEST_F(TermiosLine, WaitEndsWhenAByteArrives) {
    open_and_configure();
    std::thread peer([this] {
        std::this_thread::sleep_for(50ms);
        pty.send({0x77});
    });
    const auto start = std::chrono::steady_clock::now();
    const bool readable = serial_line_wait_readable(20'000);
    const auto waited = std::chrono::steady_clock::now() - start;
    peer.join();
    EXPECT_TRUE(readable);
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(serial_line_read(), 0x77);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST_F(TermiosLine, HungUpLineHasNoByteAndItsWaitsSleep) {
    open_and_configure();
    pty.hang_up();
    constexpr int waits = 10;
    constexpr int wait_ms = 20;
    const double cpu_before = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < waits; ++i) EXPECT_FALSE(serial_line_wait_readable(wait_ms));
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const double cpu = thread_cpu_seconds() - cpu_before;
    EXPECT_GE(wall, std::chrono::milliseconds(waits * wait_ms));
    EXPECT_LT(cpu, wall.count() / 2) << "the waits spun instead of sleeping";
    serial_line_write('w');  // dropped without harm
    serial_line_set_modem_control(false, false);
    EXPECT_EQ(serial_line_read(), 0);
}

// The holder is a process of its own that opens the device and keeps it until the pipe closes.
class held_device {
public:
    explicit held_device(const char* path) {
        int ready[2];
        if (pipe(ready) != 0) std::abort();
        holder_ = fork();
        if (holder_ == 0) {
            close(ready[0]);
            serial_line_select(path);
            serial_line_open();
            char go = 'x';
            if (write(ready[1], &go, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char go = 0;
        if (read(ready[0], &go, 1) != 1) std::abort();
        close(ready[0]);
    }
    ~held_device() {
        kill(holder_, SIGTERM);
        waitpid(holder_, nullptr, 0);
    }
    held_device(const held_device&) = delete;
    held_device& operator=(const held_device&) = delete;
    pid_t pid() const { return holder_; }

private:
    pid_t holder_ = -1;
};

// The holder is this test's own program, in a process of its own: its lock file names it.
TEST_F(TermiosLine, DeviceHeldByAnotherProgramIsRefusedNamingIt) {
    e2e::fake_root root;
    root.file("/run/lock/.keep", "");
    serial_line_select_system_root(root.path().c_str());
    const std::string lock_file = tty_lock_file_path(pty.slave_path(), root.path().c_str());
    held_device holder(pty.slave_path());
    EXPECT_EXIT(open_line(), ::testing::ExitedWithCode(2),
                std::string("^") + pty.slave_path() + ": in use by [a-z_]+ \\(pid " + std::to_string(holder.pid()) +
                    ", lock file " + lock_file + "\\)\n$");
    serial_line_select_system_root("");
}

// Run as root, the check drops to an ordinary user first, since root may open anything.
void open_as_ordinary_user(const std::string& path) {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(99);
    serial_line_select(path.c_str());
    serial_line_open();
}

TEST(TermiosLineOpen, MissingDeviceEndsTheProgramNamingIt) {
    serial_line_select("/dev/ttyKARUSSELL-missing");
    EXPECT_EXIT(serial_line_open(), ::testing::ExitedWithCode(2),
                "^/dev/ttyKARUSSELL-missing: No such file or directory\n(no serial ports found|serial ports found:)");
}

// The check before the open names the ports there are, in the line's own sysfs: none, or one.
TEST(TermiosLineCheck, UnusableDeviceIsToldWithThePortsFound) {
    e2e::fake_root without_ports;
    without_ports.file("/sys/class/tty/.keep", "");
    e2e::fake_root with_a_port;
    const std::string uarts = "/sys/devices/platform/serial8250";
    with_a_port.file(with_a_port.tty("ttyS0", uarts) + "/type", "4\n");
    with_a_port.driver(uarts, "platform", "serial8250");
    const std::pair<const e2e::fake_root*, std::string> cases[] = {
        {&without_ports, "no serial ports found"},
        {&with_a_port, "serial ports found:\n  /dev/ttyS0  serial8250  uart 16550A"},
    };
    for (const auto& [root, ports] : cases) {
        serial_line_select_system_root(root->path().c_str());
        serial_line_select("/dev/ttyKARUSSELL-missing");
        EXPECT_EXIT(serial_line_check_device(), ::testing::ExitedWithCode(2),
                    "^/dev/ttyKARUSSELL-missing: No such file or directory\n" + ports + "\n$");
    }
}

TEST_F(TermiosLine, CheckLetsAUsableDevicePassWithoutOpeningIt) {
    serial_line_select(pty.slave_path());
    serial_line_check_device();
    EXPECT_FALSE(serial_line_is_open());
}

// sysfs tells /dev/null for a memory device before anything opens it; a terminal that sysfs does
// not know (a pseudo-terminal) passes the check.
TEST(TermiosLineCheck, CharacterDeviceOfAnotherKindIsNotASerialDevice) {
    serial_line_select("/dev/null");
    EXPECT_EXIT(serial_line_check_device(), ::testing::ExitedWithCode(2), "^/dev/null: not a serial device\n");
    EXPECT_EXIT(serial_line_open(), ::testing::ExitedWithCode(2), "^/dev/null: not a serial device\n");
}

// root's alone: the mode and owners, and that a udev rule must give it a group.
TEST(TermiosLineOpen, PermissionErrorNamesModeOwnersAndWhatToDo) {
    if (geteuid() != 0) GTEST_SKIP() << "a device of root's own and an ordinary user to open it need root";
    pseudo_terminal pty;
    ASSERT_EQ(chmod(pty.slave_path(), 0600), 0);
    EXPECT_EXIT(open_as_ordinary_user(pty.slave_path()), ::testing::ExitedWithCode(2),
                std::string("^") + pty.slave_path() + ": Permission denied \\(crw------- root [a-z]+\\)\n" +
                    "only root may use " + pty.slave_path() + ": a udev rule must give it a group, as the example " +
                    tty_example_udev_rule + " does\n");
}

TEST_F(TermiosLine, SpeedTheDeviceCannotTakeEndsTheProgram) {
    open_line();
    EXPECT_EXIT(serial_line_configure({12345, 8, 'N', 1}), ::testing::ExitedWithCode(2),
                std::string("^") + pty.slave_path() + ": cannot be set to 12345 baud 8N1\n$");
}

// The program's ways out: its normal end, and an error after the line was set up.
TEST_F(TermiosLine, OriginalSettingsComeBackAtExit) {
    const termios original = pty.slave_settings();
    for (int exit_status : {0, 2}) {
        const pid_t program = fork();
        if (program == 0) {
            open_and_configure();
            if (exit_status == 2) serial_line_configure({12345, 8, 'N', 1});
            std::exit(0);
        }
        int status = 0;
        waitpid(program, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), exit_status);
        reliability::expect_terminal_restored(pty.slave_settings(), original, "exit " + std::to_string(exit_status));
    }
    EXPECT_TRUE(pty.slave_settings().c_lflag & ICANON) << "the pseudo-terminal started cooked";
}

struct way_out {
    const char* name;
    void (*leave)();
    bool by_signal;
    int status;  // the exit status, or the signal
};

// With a sysfs of the test's own, in which the slave's device number leads to an 8250 port with a
// receive FIFO trigger of 8: the line lowers it to 1 while it is open and puts it back on each
// way out, the crash's included.
TEST_F(TermiosLine, FifoTriggerIsOneWhileTheLineIsOpenAndComesBackOnEveryWayOut) {
    const way_out ways[] = {
        {"the end", [] { std::exit(0); }, false, 0},
        {"a fatal error",
         [] {
             serial_line_configure({12345, 8, 'N', 1});
         },
         false, 2},
        {"a crash", [] { raise(SIGSEGV); }, true, SIGSEGV},
    };
    for (const way_out& way : ways) {
        SCOPED_TRACE(way.name);
        e2e::fake_root root;
        struct stat device {};
        ASSERT_EQ(stat(pty.slave_path(), &device), 0);
        const std::string trigger =
            root.tty("ttyS9", "/sys/devices/platform/serial8250", device.st_rdev) + "/rx_trig_bytes";
        root.file(trigger, "8\n");
        int ready[2];
        int go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t program = fork();
        if (program == 0) {
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            lifecycle_install_signal_handlers();
            serial_line_select_system_root(root.path().c_str());
            open_and_configure();
            char signal = 'x';
            if (write(ready[1], &signal, 1) != 1 || read(go[0], &signal, 1) != 1) _exit(99);
            way.leave();
            _exit(98);
        }
        close(ready[1]);
        close(go[0]);
        char signal = 0;
        ASSERT_EQ(read(ready[0], &signal, 1), 1);
        EXPECT_EQ(root.read(trigger), "1\n") << "while the line is open";
        ASSERT_EQ(write(go[1], &signal, 1), 1);
        int status = 0;
        waitpid(program, &status, 0);
        close(ready[0]);
        close(go[1]);
        if (way.by_signal) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), way.status);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), way.status);
        }
        EXPECT_EQ(root.read(trigger), "8\n") << "put back";
    }
}

}  // namespace
