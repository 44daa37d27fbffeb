// SPDX-License-Identifier: GPL-2.0-or-later
// The termios helper on pseudo-terminals: raw mode at a table of line settings, the read-back
// check, exclusive use. The helper opens the slave; the test reads and sets the slave's settings
// through the master, a way to them that does not go through the helper.
#include "platform/host/tty.h"
#include "platform/host/tty_access.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_root.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sys/sysmacros.h>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using pseudo_terminal = e2e::pty_master;

// A descriptor from tty_open, closed at the end of the scope.
class opened_line {
public:
    explicit opened_line(const char* path) : fd_(tty_open(path)) {}
    ~opened_line() {
        if (fd_ >= 0) close(fd_);
    }
    opened_line(const opened_line&) = delete;
    opened_line& operator=(const opened_line&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

constexpr protocol::line_settings line_57600_8n1{57600, 8, 'N', 1};

constexpr tcflag_t raw_input_off =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY | INPCK | IMAXBEL;
constexpr tcflag_t raw_local_off = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

// Everything raw mode has to undo, on top of a new pseudo-terminal's cooked settings: flow
// control both ways, breaks and parity errors marked in the data, 7-bit input, two stop bits,
// the modem lines watched.
termios everything_raw_mode_undoes(termios t) {
    t.c_iflag |= raw_input_off;
    t.c_oflag |= OPOST;
    t.c_lflag |= raw_local_off;
    t.c_cflag |= CRTSCTS | CSTOPB;
    t.c_cflag &= ~tcflag_t(CLOCAL);
    return t;
}

struct raw_case {
    const char* name;
    protocol::line_settings settings;
    tty_read_wait read_wait;
    speed_t speed;
};
void PrintTo(const raw_case& c, std::ostream* out) { *out << c.name; }

class TtyRawMode : public ::testing::TestWithParam<raw_case> {};

TEST_P(TtyRawMode, LineReadsBackAsAskedFromAnyStart) {
    const raw_case& c = GetParam();
    pseudo_terminal pty;
    pty.set_slave_settings(everything_raw_mode_undoes(pty.slave_settings()));
    opened_line line(pty.slave_path());
    ASSERT_GE(line.fd(), 0);
    ASSERT_EQ(tty_set_raw(line.fd(), c.settings, c.read_wait).outcome, tty_outcome::done);

    const termios t = pty.slave_settings();
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    const tcflag_t stop_bits = c.settings.stop_bits == 2 ? CSTOPB : 0;
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD), CS8 | stop_bits | CLOCAL | CREAD);
    EXPECT_EQ(t.c_iflag & raw_input_off, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & raw_local_off, 0u);
    EXPECT_EQ(t.c_cc[VMIN], c.read_wait.min_bytes);
    EXPECT_EQ(t.c_cc[VTIME], c.read_wait.tenths);
}

// A pseudo-terminal keeps speed, stop bits and the read's wait, but always has 8 data bits and
// no parity.
INSTANTIATE_TEST_SUITE_P(Table, TtyRawMode,
                         ::testing::Values(raw_case{"57600_8N1_a_byte_at_least", line_57600_8n1, {1, 0}, B57600},
                                           raw_case{"115200_8N1_at_once", {115200, 8, 'N', 1}, {0, 0}, B115200},
                                           raw_case{"1200_8N2_half_a_second", {1200, 8, 'N', 2}, {0, 5}, B1200},
                                           raw_case{"50_8N2_four_bytes_or_a_pause", {50, 8, 'N', 2}, {4, 2}, B50}),
                         [](const auto& info) { return std::string(info.param.name); });

// The far end of a line passes bytes unchanged but leaves the line's settings to the near end.
// The speed read back is the one set, in bits per second; one outside the table reads as 0.
TEST(TtyLineSpeed, IsTheSpeedSetOrZeroOutsideTheTable) {
    pseudo_terminal pty;
    opened_line line(pty.slave_path());
    ASSERT_GE(line.fd(), 0);
    for (const unsigned baud : {1200u, 19200u, 57600u, 115200u}) {
        ASSERT_EQ(tty_set_raw(line.fd(), {baud, 8, 'N', 1}, {1, 0}).outcome, tty_outcome::done);
        EXPECT_EQ(tty_line_speed(line.fd()), baud);
    }
    termios t = pty.slave_settings();
    cfsetospeed(&t, B230400);
    pty.set_slave_settings(t);
    EXPECT_EQ(tty_line_speed(line.fd()), 0u);
    EXPECT_EQ(tty_line_speed(-1), 0u) << "no settings to read";
}

TEST(TtyPassBytesUnchanged, ClearsTheRawFlagsAndKeepsSpeedAndWordFormat) {
    pseudo_terminal pty;
    termios before = everything_raw_mode_undoes(pty.slave_settings());
    cfsetispeed(&before, B1200);
    cfsetospeed(&before, B1200);
    pty.set_slave_settings(before);
    opened_line line(pty.slave_path());
    ASSERT_GE(line.fd(), 0);
    ASSERT_EQ(tty_pass_bytes_unchanged(line.fd()).outcome, tty_outcome::done);

    const termios t = pty.slave_settings();
    EXPECT_EQ(t.c_iflag & raw_input_off, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & raw_local_off, 0u);
    EXPECT_EQ(cfgetospeed(&t), B1200);
    EXPECT_EQ(t.c_cflag, before.c_cflag) << "word format, handshake and modem lines as they were";
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

TEST(TtyRawModeRefused, WhatTheDeviceDoesNotTakeIsReported) {
    struct refused_case {
        const char* name;
        protocol::line_settings settings;
        tty_outcome outcome;
    };
    for (const refused_case& c : std::vector<refused_case>{
             {"7 data bits", {9600, 7, 'N', 1}, tty_outcome::not_taken},
             {"mark parity", {9600, 8, 'M', 1}, tty_outcome::not_taken},
             {"a speed termios does not name", {12345, 8, 'N', 1}, tty_outcome::unknown_speed},
             {"0 baud, which would hang up", {0, 8, 'N', 1}, tty_outcome::unknown_speed}}) {
        SCOPED_TRACE(c.name);
        pseudo_terminal pty;
        const termios before = pty.slave_settings();
        opened_line line(pty.slave_path());
        ASSERT_GE(line.fd(), 0);
        EXPECT_EQ(tty_set_raw(line.fd(), c.settings, TTY_READ_AT_ONCE).outcome, c.outcome);
        if (c.outcome == tty_outcome::unknown_speed) {
            EXPECT_TRUE(same_settings(pty.slave_settings(), before)) << "left as it was";
        }
    }
}

struct change {
    const char* name;
    std::function<void(termios&)> apply;
};

change flag_set(const char* name, tcflag_t termios::*field, tcflag_t flag) {
    return {name, [=](termios& t) { t.*field |= flag; }};
}
change flag_cleared(const char* name, tcflag_t termios::*field, tcflag_t flag) {
    return {name, [=](termios& t) { t.*field &= ~flag; }};
}

// A driver may keep other settings than those asked for and still report success: each one it
// could keep is compared with a line that really is raw 57600 8N1.
TEST(TtyReadBack, EverySettingThatDidNotTakeIsCaught) {
    pseudo_terminal pty;
    opened_line line(pty.slave_path());
    ASSERT_GE(line.fd(), 0);
    ASSERT_EQ(tty_set_raw(line.fd(), line_57600_8n1, TTY_READ_A_BYTE).outcome, tty_outcome::done);
    const termios wanted = pty.slave_settings();
    EXPECT_TRUE(tty_took_settings(wanted, wanted));

    const std::vector<change> not_taken{
        {"input speed", [](termios& t) { cfsetispeed(&t, B9600); }},
        {"output speed", [](termios& t) { cfsetospeed(&t, B9600); }},
        {"7 data bits", [](termios& t) { t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE)) | CS7; }},
        flag_set("parity", &termios::c_cflag, PARENB),
        flag_set("odd parity", &termios::c_cflag, PARODD),
        flag_set("stick parity", &termios::c_cflag, CMSPAR),
        flag_set("two stop bits", &termios::c_cflag, CSTOPB),
        flag_set("RTS/CTS handshake", &termios::c_cflag, CRTSCTS),
        flag_cleared("modem lines watched", &termios::c_cflag, CLOCAL),
        flag_cleared("receiver off", &termios::c_cflag, CREAD),
        flag_set("XON/XOFF on output", &termios::c_iflag, IXON),
        flag_set("XON/XOFF on input", &termios::c_iflag, IXOFF),
        flag_set("CR read as LF", &termios::c_iflag, ICRNL),
        flag_set("input stripped to 7 bits", &termios::c_iflag, ISTRIP),
        flag_set("parity errors marked", &termios::c_iflag, PARMRK),
        flag_set("break as interrupt", &termios::c_iflag, BRKINT),
        flag_set("output processing", &termios::c_oflag, OPOST),
        flag_set("line editing", &termios::c_lflag, ICANON),
        flag_set("echo", &termios::c_lflag, ECHO),
        flag_set("signals from characters", &termios::c_lflag, ISIG),
        flag_set("extended input processing", &termios::c_lflag, IEXTEN),
        {"VMIN", [](termios& t) { t.c_cc[VMIN] = 0; }},
        {"VTIME", [](termios& t) { t.c_cc[VTIME] = 3; }},
    };
    for (const change& c : not_taken) {
        termios got = wanted;
        c.apply(got);
        EXPECT_FALSE(tty_took_settings(wanted, got)) << c.name;
    }

    // Raw mode leaves these as the device had them, so a driver that changes them took it.
    const std::vector<change> not_asked_for{
        flag_set("hang up on last close", &termios::c_cflag, HUPCL),
        {"interrupt character", [](termios& t) { t.c_cc[VINTR] = 'x'; }},
    };
    for (const change& c : not_asked_for) {
        termios got = wanted;
        c.apply(got);
        EXPECT_TRUE(tty_took_settings(wanted, got)) << c.name;
    }
}

// The error of a second open and lock of the device; 0 when both succeed.
int second_lock_error(const char* path) {
    opened_line other(path);
    if (other.fd() < 0) return errno;
    return tty_lock(other.fd()).error;
}

TEST(TtyExclusiveUse, LockKeepsOutOtherLockersUntilClosed) {
    pseudo_terminal pty;
    {
        opened_line holder(pty.slave_path());
        ASSERT_GE(holder.fd(), 0);
        ASSERT_EQ(tty_lock(holder.fd()).outcome, tty_outcome::done);
        EXPECT_EQ(second_lock_error(pty.slave_path()), EWOULDBLOCK);
    }
    EXPECT_EQ(second_lock_error(pty.slave_path()), 0);
}

// The holder keeps the device open after giving it back: exclusive mode has to be lifted, not
// merely ended by a close.
TEST(TtyExclusiveUse, ExclusiveModeKeepsOutOrdinaryOpensUntilGivenBack) {
    for (tty_give_back_when when : {tty_give_back_when::at_once, tty_give_back_when::after_queued_output_drained}) {
        SCOPED_TRACE(when == tty_give_back_when::at_once ? "at once" : "after the output");
        pseudo_terminal pty;
        const termios found = pty.slave_settings();
        opened_line holder(pty.slave_path());
        ASSERT_GE(holder.fd(), 0);
        termios saved{};
        ASSERT_EQ(tty_save_settings(holder.fd(), saved).outcome, tty_outcome::done);
        ASSERT_EQ(tty_refuse_other_opens(holder.fd()).outcome, tty_outcome::done);
        ASSERT_EQ(tty_set_raw(holder.fd(), line_57600_8n1, TTY_READ_A_BYTE).outcome, tty_outcome::done);
        EXPECT_EQ(e2e::open_error_for_ordinary_user(pty.slave_path()), EBUSY);

        tty_give_back(holder.fd(), saved, when);
        EXPECT_EQ(e2e::open_error_for_ordinary_user(pty.slave_path()), 0);
        EXPECT_TRUE(same_settings(pty.slave_settings(), found)) << "the settings as found";
    }
}

// Callers tolerate a driver without exclusive mode, since the lock still holds, but not a
// failure.
TEST(TtyExclusiveUse, DriverWithoutExclusiveModeIsToldApartFromAFailure) {
    opened_line no_terminal("/dev/null");
    ASSERT_GE(no_terminal.fd(), 0);
    const tty_result without = tty_refuse_other_opens(no_terminal.fd());
    EXPECT_EQ(without.outcome, tty_outcome::not_offered);
    EXPECT_EQ(without.error, ENOTTY);

    const tty_result failure = tty_refuse_other_opens(-1);
    EXPECT_EQ(failure.outcome, tty_outcome::failed);
    EXPECT_EQ(failure.error, EBADF);
}

// Runs the function as an ordinary user, who is bound by files' modes: in a child that drops to
// nobody when the test runs as root. Returns what the function returned.
std::string as_ordinary_user(const std::function<std::string()>& run) {
    int results[2];
    if (pipe(results) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
        close(results[0]);
        constexpr uid_t nobody = 65534;
        if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(1);
        _exit(e2e::write_all(results[1], run()) ? 0 : 1);
    }
    close(results[1]);
    std::string got;
    char buffer[256];
    for (ssize_t n; (n = read(results[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "(the child failed)";
}

// A driver without modem lines is told apart from a failure, as with exclusive mode.
TEST(TtyModemLines, DriverWithoutModemLinesIsToldApartFromAFailure) {
    pseudo_terminal pty;
    opened_line line(pty.slave_path());
    ASSERT_GE(line.fd(), 0);
    for (const bool raised : {false, true}) {
        const tty_result without = tty_set_modem_lines(line.fd(), raised, raised);
        EXPECT_EQ(without.outcome, tty_outcome::not_offered) << "raised " << raised;
        EXPECT_EQ(without.error, ENOTTY);
    }
    const tty_result failure = tty_set_modem_lines(-1, false, false);
    EXPECT_EQ(failure.outcome, tty_outcome::failed);
    EXPECT_EQ(failure.error, EBADF);
}

std::string check_text(const tty_result& r) {
    return std::to_string(static_cast<int>(r.outcome)) + " " + std::to_string(r.error);
}

// The check before the open, on the kinds of path a user may name, as an ordinary user.
TEST(TtyCheckDevice, TellsMissingNoDeviceAndNoAccessWithoutOpening) {
    e2e::fake_root root;
    root.file("/plain-file", "", 0666);
    pseudo_terminal usable;
    ASSERT_EQ(chmod(usable.slave_path(), 0666), 0);
    pseudo_terminal locked_away;
    ASSERT_EQ(chmod(locked_away.slave_path(), 0), 0);
    struct check_case {
        const char* name;
        std::string path;
        tty_result result;
    };
    const std::vector<check_case> cases{
        {"a terminal", usable.slave_path(), {tty_outcome::done, 0}},
        {"a missing path", root.path_of("/ttyMISSING"), {tty_outcome::failed, ENOENT}},
        {"a regular file", root.path_of("/plain-file"), {tty_outcome::not_a_device, 0}},
        {"a folder", root.path(), {tty_outcome::not_a_device, 0}},
        {"a device this user may not use", locked_away.slave_path(), {tty_outcome::failed, EACCES}},
    };
    for (const check_case& c : cases) {
        EXPECT_EQ(as_ordinary_user([&] { return check_text(tty_check_device(c.path.c_str())); }), check_text(c.result))
            << c.name;
    }
}

// ---- the lowest receive latency, on a sysfs of the test's own ----

// The pseudo-terminal's slave stands for an 8250 port or a USB adapter: sysfs finds a tty through
// its device number, and the test's sysfs has one for the slave's number.
class port_in_sysfs {
public:
    static constexpr const char* tty_name = "ttyS9";
    port_in_sysfs() : line_(pty_.slave_path()) {
        struct stat status {};
        if (line_.fd() < 0 || fstat(line_.fd(), &status) != 0) std::abort();
        folder_ = root_.tty(tty_name, "/sys/devices/platform/serial8250", status.st_rdev);
    }
    const e2e::fake_root& root() const { return root_; }
    int fd() const { return line_.fd(); }
    // An attribute of the tty's folder, or with "device/" in front, of its device's.
    void attribute(const std::string& name, const std::string& text, mode_t mode) const {
        root_.file(folder_ + "/" + name, text, mode);
    }
    std::string attribute(const std::string& name) const { return root_.read(folder_ + "/" + name); }
    std::string class_folder() const { return root_.path_of(std::string("/sys/class/tty/") + tty_name); }

private:
    e2e::fake_root root_;
    pseudo_terminal pty_;
    opened_line line_;
    std::string folder_;
};

struct latency_case {
    const char* name;
    const char* trigger;  // rx_trig_bytes; nullptr: none (no 8250, or no FIFO)
    mode_t trigger_mode;
    const char* timer;  // device/latency_timer; nullptr: none (no USB adapter)
    const char* trigger_while_asked;
    const char* note;  // up to the attribute's path; "" for no note
};
void PrintTo(const latency_case& c, std::ostream* out) { *out << c.name; }

class TtyLowestLatency : public ::testing::TestWithParam<latency_case> {};

// Asked for by an ordinary user: the trigger is read while the lowest latency is in force, then
// everything is given back.
TEST_P(TtyLowestLatency, TriggerAndNoteAsThePortAllowsAndTheTriggerPutBack) {
    const latency_case& c = GetParam();
    port_in_sysfs port;
    if (c.trigger != nullptr) port.attribute("rx_trig_bytes", c.trigger, c.trigger_mode);
    if (c.timer != nullptr) port.attribute("device/latency_timer", c.timer, 0444);

    const std::string run = as_ordinary_user([&] {
        tty_latency_found found;
        const tty_latency_state state = tty_ask_lowest_latency(port.fd(), found, port.root().path().c_str());
        char note[512];
        tty_latency_note(state, note, sizeof note);
        const std::string trigger = c.trigger != nullptr ? port.attribute("rx_trig_bytes") : "";
        tty_give_back_latency(port.fd(), found);
        return trigger + '|' + note;
    });
    const std::string attribute_path =
        port.class_folder() + (c.timer != nullptr ? "/device/latency_timer)" : "/rx_trig_bytes)");
    const std::string note = *c.note == '\0' ? "" : c.note + attribute_path;
    EXPECT_EQ(run, c.trigger_while_asked + ('|' + note));
    if (c.trigger != nullptr) {
        EXPECT_EQ(port.attribute("rx_trig_bytes"), c.trigger) << "put back";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TtyLowestLatency,
    ::testing::Values(latency_case{"WritableTriggerIsLowered", "8\n", 0666, nullptr, "1\n", ""},
                      latency_case{"ReadOnlyTriggerIsLeftAloneAndTold", "8\n", 0444, nullptr, "8\n",
                                   "receive FIFO trigger 8 bytes; set it to 1 for quicker replies (as root: echo 1 > "},
                      latency_case{"TriggerOfOneIsLeftAsItIs", "1\n", 0666, nullptr, "1\n", ""},
                      latency_case{"ReadOnlyTriggerOfOneIsNotTold", "1\n", 0444, nullptr, "1\n", ""},
                      latency_case{"SlowLatencyTimerIsTold", nullptr, 0, "16\n", "",
                                   "latency timer 16 ms; set it to 1 ms for quicker replies (as root: echo 1 > "},
                      latency_case{"LatencyTimerOfOneMillisecondIsNotTold", nullptr, 0, "1\n", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A trigger already at 1 is neither written on the way in nor on the way back: every write of
// rx_trig_bytes empties the UART's FIFOs. The file's time of change shows a write.
TEST(TtyLowestLatencyTrigger, AtOneIsNotWrittenAgain) {
    port_in_sysfs port;
    port.attribute("rx_trig_bytes", "1\n", 0666);
    const std::string trigger = port.class_folder() + "/rx_trig_bytes";
    const timespec long_ago[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, trigger.c_str(), long_ago, 0), 0);
    tty_latency_found found;
    const tty_latency_state state = tty_ask_lowest_latency(port.fd(), found, port.root().path().c_str());
    EXPECT_EQ(state.fifo_trigger_bytes, 1);
    tty_give_back_latency(port.fd(), found);
    struct stat status {};
    ASSERT_EQ(stat(trigger.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 0) << "the trigger was written";
}

// A pseudo-terminal has neither the port flag nor a sysfs folder: it is used as it is, untold.
TEST(TtyLowestLatencyUnoffered, PortWithNeitherIsUsedAsItIs) {
    pseudo_terminal pty;
    opened_line line(pty.slave_path());
    ASSERT_GE(line.fd(), 0);
    const termios before = pty.slave_settings();
    tty_latency_found found;
    const tty_latency_state state = tty_ask_lowest_latency(line.fd(), found);
    EXPECT_EQ(state.low_latency.outcome, tty_outcome::not_offered);
    EXPECT_EQ(state.low_latency.error, ENOTTY);
    EXPECT_EQ(state.fifo_trigger_bytes, -1);
    EXPECT_EQ(state.latency_timer_ms, -1);
    char note[512] = "x";
    EXPECT_FALSE(tty_latency_note(state, note, sizeof note));
    EXPECT_STREQ(note, "");
    tty_give_back_latency(line.fd(), found);
    EXPECT_TRUE(same_settings(pty.slave_settings(), before));
}

// ---- the whole opening: the lock file, the holder named, the steps undone ----

// A process that holds the device until the test ends: its flock only, as a program without
// a lock file would.
class flock_holder {
public:
    explicit flock_holder(const char* path) {
        int ready[2];
        if (pipe(ready) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            const int fd = tty_open(path);
            if (fd < 0 || tty_lock(fd).outcome != tty_outcome::done) _exit(1);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char go = 0;
        if (read(ready[0], &go, 1) != 1) std::abort();
        close(ready[0]);
    }
    ~flock_holder() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    flock_holder(const flock_holder&) = delete;
    flock_holder& operator=(const flock_holder&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A pid that no process has: a child that has ended and been reaped.
pid_t pid_of_an_ended_process() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

std::string this_programs_name() {
    std::string name = e2e::read_file("/proc/self/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::string lock_text(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// A lock folder of the test's own, and the lock file's name there for a pseudo-terminal.
struct lock_folder_case {
    const char* name;
    // What the lock file holds before the open; "" for no lock file.
    std::function<std::string(pid_t live)> before;
    bool refused;
};

TEST(TtyOpenLine, LockFileOfALiveProgramRefusesAStaleOneDoesNot) {
    e2e::temp_dir dir;
    e2e::process sleeper({"/bin/sleep", "30"}, dir);
    const pid_t live = sleeper.pid();
    const pid_t ended = pid_of_an_ended_process();
    const std::vector<lock_folder_case> cases{
        {"no lock file", [](pid_t) { return std::string(); }, false},
        {"a stale one", [&](pid_t) { return lock_text(ended); }, false},
        {"a live program's", [](pid_t pid) { return lock_text(pid); }, true},
        {"a live program's, unpadded", [](pid_t pid) { return std::to_string(pid) + "\n"; }, true},
        {"a live program's, in binary",
         [](pid_t pid) {
             const std::int32_t binary = pid;
             return std::string(reinterpret_cast<const char*>(&binary), sizeof binary);
         },
         true},
    };
    for (const lock_folder_case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::fake_root root;
        root.file("/run/lock/.keep", "");
        pseudo_terminal pty;
        const std::string lock_file = tty_lock_file_path(pty.slave_path(), root.path().c_str());
        ASSERT_EQ(lock_file, root.path_of("/run/lock/LCK..") + std::string(pty.slave_path() + 5).replace(3, 1, "_"));
        const std::string link = root.path_of("/karussell");
        ASSERT_EQ(symlink(pty.slave_path(), link.c_str()), 0);
        ASSERT_EQ(tty_lock_file_path(link.c_str(), root.path().c_str()), lock_file) << "a link locks its device";
        const std::string before = c.before(live);
        if (!before.empty()) root.file(lock_file.substr(root.path().size()), before);

        const tty_opening checked = tty_check_line(pty.slave_path(), root.path().c_str());
        tty_open_request request;
        request.root = root.path().c_str();
        tty_line line;
        const tty_opening opened = tty_open_line(pty.slave_path(), request, line);
        EXPECT_EQ(checked.ok(), !c.refused);
        EXPECT_EQ(opened.ok(), !c.refused);
        if (c.refused) {
            EXPECT_EQ(opened.step, tty_step::lock_file);
            EXPECT_EQ(tty_unusable_text(pty.slave_path(), opened, root.path().c_str()),
                      std::string(pty.slave_path()) + ": in use by sleep (pid " + std::to_string(live) +
                          ", lock file " + lock_file + ")");
            EXPECT_EQ(e2e::read_file(lock_file), before) << "another program's lock file is left alone";
            EXPECT_EQ(line.fd, -1);
            continue;
        }
        EXPECT_EQ(e2e::read_file(lock_file), lock_text(getpid())) << "ten digits and a line end";
        tty_close_line(line, tty_give_back_when::at_once);
        EXPECT_FALSE(std::filesystem::exists(lock_file)) << "ours goes at the end";
    }
}

// A program that opens the line when the start pipe closes, says how it went ('1' or '0') and,
// where it took the line, holds it until its own pipe closes.
class racing_opener {
public:
    racing_opener(const char* path, const char* root, const int start[2]) {
        int told[2], release[2];
        if (pipe(told) != 0 || pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(told[0]);
            close(release[1]);
            close(start[1]);
            char go = 0;
            if (read(start[0], &go, 1) != 0) _exit(2);
            tty_open_request request;
            request.root = root;
            tty_line line;
            const bool took = tty_open_line(path, request, line).ok();
            if (write(told[1], took ? "1" : "0", 1) != 1) _exit(2);
            if (took && read(release[0], &go, 1) < 0) _exit(2);
            tty_close_line(line, tty_give_back_when::at_once);
            _exit(0);
        }
        close(told[1]);
        close(release[0]);
        told_ = told[0];
        release_ = release[1];
    }
    ~racing_opener() {
        close(told_);
        close(release_);
        waitpid(pid_, nullptr, 0);
    }
    racing_opener(const racing_opener&) = delete;
    racing_opener& operator=(const racing_opener&) = delete;

    pid_t pid() const { return pid_; }
    bool took_the_line() const {
        char told = 0;
        return read(told_, &told, 1) == 1 && told == '1';
    }

private:
    pid_t pid_ = -1;
    int told_ = -1;
    int release_ = -1;
};

// Two programs started together on a line with a stale lock file both judge it stale. Only the
// file that was judged goes: the one that takes the line is always the one its lock file names.
TEST(TtyOpenLine, StaleLockFileRacedByTwoOpenersNamesTheOneThatRuns) {
    e2e::fake_root root;
    root.file("/run/lock/.keep", "");
    pseudo_terminal pty;
    const std::string lock_file = tty_lock_file_path(pty.slave_path(), root.path().c_str());
    const std::string stale = lock_text(pid_of_an_ended_process());
    for (int pair = 0; pair < 60; ++pair) {
        SCOPED_TRACE(pair);
        root.file(lock_file.substr(root.path().size()), stale);
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        racing_opener first(pty.slave_path(), root.path().c_str(), start);
        racing_opener second(pty.slave_path(), root.path().c_str(), start);
        close(start[0]);
        close(start[1]);
        const bool first_took = first.took_the_line();
        const bool second_took = second.took_the_line();
        ASSERT_NE(first_took, second_took) << "one of them takes the line";
        EXPECT_EQ(e2e::read_file(lock_file), lock_text(first_took ? first.pid() : second.pid()));
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(root.path_of("/run/lock")))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{".keep", lock_file.substr(lock_file.rfind('/') + 1)}))
            << "no draft and no stale file left";
    }
}

// A lock file that another program put in the place of ours while the line was open is theirs.
TEST(TtyOpenLine, LockFileThatNoLongerNamesThisProgramStays) {
    e2e::fake_root root;
    root.file("/run/lock/.keep", "");
    pseudo_terminal pty;
    tty_open_request request;
    request.root = root.path().c_str();
    tty_line line;
    ASSERT_TRUE(tty_open_line(pty.slave_path(), request, line).ok());
    const std::string lock_file = tty_lock_file_path(pty.slave_path(), root.path().c_str());
    const std::string theirs = lock_text(getpid() + 1);
    root.file(lock_file.substr(root.path().size()), theirs);
    tty_close_line(line, tty_give_back_when::at_once);
    EXPECT_EQ(e2e::read_file(lock_file), theirs);
}

// Without a lock file the flock's holder is found in /proc/locks, and named by its program.
TEST(TtyOpenLine, HolderOfTheFlockIsNamed) {
    e2e::fake_root root;  // no lock folder
    pseudo_terminal pty;
    flock_holder holder(pty.slave_path());
    tty_open_request request;
    request.root = root.path().c_str();
    tty_line line;
    const tty_opening opened = tty_open_line(pty.slave_path(), request, line);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.step, tty_step::lock);
    EXPECT_TRUE(opened.in_use());
    EXPECT_EQ(tty_unusable_text(pty.slave_path(), opened),
              std::string(pty.slave_path()) + ": in use by " + this_programs_name() + " (pid " +
                  std::to_string(holder.pid()) + ")");
}

// Exclusive mode keeps out every open but root's: the holder is found among the processes whose
// descriptors this user may see, its own. The lock file, made before the open was refused, goes.
TEST(TtyOpenLine, HolderOfExclusiveModeIsNamedAndTheLockFileMadeGoes) {
    e2e::fake_root root;
    root.file("/run/lock/.keep", "");
    ASSERT_EQ(chmod(root.path_of("/run/lock").c_str(), 01777), 0);
    pseudo_terminal pty;
    ASSERT_EQ(chmod(pty.slave_path(), 0666), 0);
    const std::string lock_file = tty_lock_file_path(pty.slave_path(), root.path().c_str());
    const std::string expected_start = std::string(pty.slave_path()) + ": in use by " + this_programs_name() + " (pid ";
    const std::string told = as_ordinary_user([&] {
        // A process that changed its user is kept from others' view of /proc; one started by
        // the user, as the holder would be, is not.
        prctl(PR_SET_DUMPABLE, 1);
        int ready[2];
        if (pipe(ready) != 0) return std::string("pipe");
        const pid_t holder = fork();
        if (holder == 0) {
            const int fd = tty_open(pty.slave_path());
            if (fd < 0 || tty_refuse_other_opens(fd).outcome != tty_outcome::done) _exit(1);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char go = 0;
        if (read(ready[0], &go, 1) != 1) return std::string("no holder");
        tty_open_request request;
        request.root = root.path().c_str();
        tty_line line;
        const tty_opening opened = tty_open_line(pty.slave_path(), request, line);
        kill(holder, SIGTERM);
        waitpid(holder, nullptr, 0);
        const std::string left = access(lock_file.c_str(), F_OK) == 0 ? "lock file left " : "";
        return std::to_string(holder) + " " + left + std::to_string(static_cast<int>(opened.step)) + " " +
               tty_unusable_text(pty.slave_path(), opened);
    });
    const std::size_t space = told.find(' ');
    ASSERT_NE(space, std::string::npos) << told;
    const std::string pid = told.substr(0, space);
    EXPECT_EQ(told.substr(space + 1),
              std::to_string(static_cast<int>(tty_step::open)) + " " + expected_start + pid + ")");
}

// The whole sequence on a pseudo-terminal: raw at the settings asked for and held for this
// program alone; a step that fails (a speed termios does not name) undoes what came before it.
TEST(TtyOpenLine, LeavesTheLineSetUpOrAsItWasFound) {
    e2e::fake_root root;
    root.file("/run/lock/.keep", "");
    pseudo_terminal pty;
    const termios found = pty.slave_settings();
    const protocol::line_settings odd_speed{12345, 8, 'N', 1};
    for (const protocol::line_settings* settings : {&line_57600_8n1, &odd_speed}) {
        SCOPED_TRACE(settings->baud);
        tty_open_request request;
        request.settings = settings;
        request.root = root.path().c_str();
        tty_line line;
        const tty_opening opened = tty_open_line(pty.slave_path(), request, line);
        const std::string lock_file = tty_lock_file_path(pty.slave_path(), root.path().c_str());
        if (settings == &odd_speed) {
            EXPECT_EQ(opened.step, tty_step::line_settings);
            EXPECT_EQ(tty_unusable_text(pty.slave_path(), opened),
                      std::string(pty.slave_path()) + ": cannot be set to 12345 baud 8N1");
            EXPECT_EQ(line.fd, -1);
        } else {
            ASSERT_TRUE(opened.ok());
            const termios t = pty.slave_settings();
            EXPECT_EQ(cfgetospeed(&t), B57600);
            EXPECT_EQ(t.c_lflag & ICANON, 0u);
            EXPECT_EQ(e2e::open_error_for_ordinary_user(pty.slave_path()), EBUSY);
            tty_close_line(line, tty_give_back_when::at_once);
        }
        EXPECT_EQ(e2e::open_error_for_ordinary_user(pty.slave_path()), 0) << "exclusive mode lifted";
        EXPECT_TRUE(same_settings(pty.slave_settings(), found)) << "the settings as found";
        EXPECT_FALSE(std::filesystem::exists(lock_file));
    }
}

// sysfs places each character device in its subsystem by number: one outside "tty" is no line,
// told before anything opens it; a device sysfs does not know is left to the open.
TEST(TtyCheckLine, CharacterDeviceOutsideTheTtySubsystemIsNoLine) {
    pseudo_terminal pty;
    struct stat status {};
    ASSERT_EQ(stat(pty.slave_path(), &status), 0);
    const std::string number = std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
    const std::pair<const char*, bool> cases[] = {{"", true}, {"tty", true}, {"mem", false}, {"misc", false}};
    for (const auto& [subsystem, line] : cases) {
        SCOPED_TRACE(subsystem);
        e2e::fake_root root;
        root.file("/sys/class/tty/.keep", "");
        if (*subsystem != '\0') {
            root.file("/sys/devices/virtual/" + std::string(subsystem) + "/x/dev", number + "\n");
            root.link("/sys/devices/virtual/" + std::string(subsystem) + "/x/subsystem",
                      "../../../../class/" + std::string(subsystem));
            root.link("/sys/dev/char/" + number, "../../devices/virtual/" + std::string(subsystem) + "/x");
        }
        const tty_opening checked = tty_check_line(pty.slave_path(), root.path().c_str());
        EXPECT_EQ(checked.ok(), line);
        if (!line) {
            EXPECT_EQ(checked.result.outcome, tty_outcome::not_a_device);
            EXPECT_EQ(tty_unusable_text(pty.slave_path(), checked, root.path().c_str()),
                      std::string(pty.slave_path()) + ": not a serial device\nno serial ports found");
        }
    }
}

// What a user who may not open the device is told, from its mode and owners and the user's
// groups.
TEST(TtyAccessText, SaysWhatThisUserCanDo) {
    struct access_case {
        const char* name;
        tty_access_facts facts;
        std::string hint;  // the line after "PATH: Permission denied (...)"; "" for none
    };
    const std::vector<access_case> cases{
        {"root's alone",
         {"crw-------", "root", "root", false, false, false},
         "\nonly root may use /dev/ttyS0: a udev rule must give it a group, as the example "
         "/usr/share/doc/karussell/examples/99-karussell-serial.rules does"},
        {"a group that may not write",
         {"crw-r-----", "root", "dialout", false, false, true},
         "\nonly root may use /dev/ttyS0: a udev rule must give it a group, as the example "
         "/usr/share/doc/karussell/examples/99-karussell-serial.rules does"},
        {"in the group, not yet in the session",
         {"crw-rw----", "root", "dialout", true, true, false},
         "\nyou are in the group dialout, but this session is not yet: log out and in again, or run 'newgrp "
         "dialout'"},
        {"not in the group",
         {"crw-rw----", "root", "uucp", true, false, false},
         "\nthe group uucp may use it: 'sudo usermod -aG uucp $USER', then log out and in again"},
        {"the session has the group", {"crw-rw----", "root", "dialout", true, true, true}, ""},
    };
    for (const access_case& c : cases) {
        EXPECT_EQ(tty_access_text("/dev/ttyS0", "Permission denied", c.facts),
                  "/dev/ttyS0: Permission denied (" + c.facts.mode + " " + c.facts.owner + " " + c.facts.group +
                      ")" + c.hint)
            << c.name;
    }
}

// The facts as this system gives them: a device of the group of nobody's own, and one that
// only root may use.
TEST(TtyAccessText, FactsAreReadFromTheDeviceAndTheUsersGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "giving the device to root (chown) needs root";
    pseudo_terminal pty;
    ASSERT_EQ(chown(pty.slave_path(), 0, 0), 0);
    ASSERT_EQ(chmod(pty.slave_path(), 0600), 0);
    const std::string facts = as_ordinary_user([&] {
        tty_access_facts f;
        if (!tty_access_facts_of(pty.slave_path(), f)) return std::string("unreadable");
        return f.mode + " " + f.owner + " " + f.group + " " + std::to_string(f.group_may_use) +
               std::to_string(f.session_has_group);
    });
    EXPECT_EQ(facts, "crw------- root root 00");
}

}  // namespace
