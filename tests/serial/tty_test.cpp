// The termios helper on pseudo-terminals: raw mode at a table of line settings, the read-back
// check, exclusive use. The helper opens the slave; the test reads and sets the slave's settings
// through the master, a way to them that does not go through the helper.
#include "platform/host/tty.h"
#include "tests/support/child_process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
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

constexpr tty_line_settings line_57600_8n1{57600, 8, 'N', 1, 1, 0};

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
    tty_line_settings settings;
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
    ASSERT_EQ(tty_set_raw(line.fd(), c.settings).outcome, tty_outcome::done);

    const termios t = pty.slave_settings();
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    const tcflag_t stop_bits = c.settings.stop_bits == 2 ? CSTOPB : 0;
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD), CS8 | stop_bits | CLOCAL | CREAD);
    EXPECT_EQ(t.c_iflag & raw_input_off, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & raw_local_off, 0u);
    EXPECT_EQ(t.c_cc[VMIN], c.settings.read_min_bytes);
    EXPECT_EQ(t.c_cc[VTIME], c.settings.read_wait_tenths);
}

// A pseudo-terminal keeps speed, stop bits and the read's wait, but always has 8 data bits and
// no parity.
INSTANTIATE_TEST_SUITE_P(Table, TtyRawMode,
                         ::testing::Values(raw_case{"57600_8N1_a_byte_at_least", line_57600_8n1, B57600},
                                           raw_case{"115200_8N1_at_once", {115200, 8, 'N', 1, 0, 0}, B115200},
                                           raw_case{"1200_8N2_half_a_second", {1200, 8, 'N', 2, 0, 5}, B1200},
                                           raw_case{"50_8N2_four_bytes_or_a_pause", {50, 8, 'N', 2, 4, 2}, B50}),
                         [](const auto& info) { return std::string(info.param.name); });

// The far end of a line passes bytes unchanged but leaves the line's settings to the near end.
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
        tty_line_settings settings;
        tty_outcome outcome;
    };
    for (const refused_case& c : std::vector<refused_case>{
             {"7 data bits", {9600, 7, 'N', 1, 0, 0}, tty_outcome::not_taken},
             {"mark parity", {9600, 8, 'M', 1, 0, 0}, tty_outcome::not_taken},
             {"a speed termios does not name", {12345, 8, 'N', 1, 0, 0}, tty_outcome::unknown_speed},
             {"0 baud, which would hang up", {0, 8, 'N', 1, 0, 0}, tty_outcome::unknown_speed}}) {
        SCOPED_TRACE(c.name);
        pseudo_terminal pty;
        const termios before = pty.slave_settings();
        opened_line line(pty.slave_path());
        ASSERT_GE(line.fd(), 0);
        EXPECT_EQ(tty_set_raw(line.fd(), c.settings).outcome, c.outcome);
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
    ASSERT_EQ(tty_set_raw(line.fd(), line_57600_8n1).outcome, tty_outcome::done);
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
        ASSERT_EQ(tty_set_raw(holder.fd(), line_57600_8n1).outcome, tty_outcome::done);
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

}  // namespace
