// SPDX-License-Identifier: GPL-2.0-or-later
// The order of the way out on the line, seen from inside the program: every change of the line's
// settings and every byte written to it are noted as they happen (the test wraps tcsetattr and
// write at link time), in a record that the crashing child shares with the test. On every way out
// the last energy 0 goes out while the line is still at 57600 baud 8N1, and only then does the
// line get its earlier settings back; at those the MC would take it as garbage.

#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/core/serial_port.h"
#include "platform/host/serial_line.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern "C" {
int __real_tcsetattr(int fd, int when, const termios* t);
ssize_t __real_write(int fd, const void* bytes, size_t n);
}

namespace {

// What happened on the line's descriptor, in order.
struct noted_event {
    enum { settings, byte } kind;
    int fd;
    speed_t speed;       // for settings
    tcflag_t cflag;      // for settings
    std::uint8_t value;  // for a byte
};

struct shared_record {
    int line_fd;  // -1 while every descriptor is noted
    int count;
    noted_event events[4096];
};

shared_record* record = nullptr;

void note(const noted_event& e) {
    if (record == nullptr || record->count >= static_cast<int>(std::size(record->events))) return;
    record->events[record->count++] = e;
}

}  // namespace

extern "C" int __wrap_tcsetattr(int fd, int when, const termios* t) {
    const int result = __real_tcsetattr(fd, when, t);
    if (isatty(fd) && fd > STDERR_FILENO) note({noted_event::settings, fd, cfgetospeed(t), t->c_cflag, 0});
    return result;
}

extern "C" ssize_t __wrap_write(int fd, const void* bytes, size_t n) {
    const ssize_t written = __real_write(fd, bytes, n);
    if (fd > STDERR_FILENO && isatty(fd)) {
        for (ssize_t i = 0; i < written; ++i) {
            note({noted_event::byte, fd, 0, 0, static_cast<const std::uint8_t*>(bytes)[i]});
        }
    }
    return written;
}

namespace {

// 57600 baud 8N1, as the panel programs the UART.
void set_up_line() {
    outportb(COM1_BASE + 3, 0x83);
    outportb(COM1_BASE + 0, 0x02);
    outportb(COM1_BASE + 1, 0x00);
    outportb(COM1_BASE + 3, 0x03);
}

// The program's last step, as the panel's: energy 0 through the UART.
void energy_0() {
    outportb(COM1_BASE, 'e');
    outportb(COM1_BASE, 0);
}

struct way_out {
    const char* name;
    void (*leave)();
    int status;  // exit status, or 128 + signal
};

void PrintTo(const way_out& w, std::ostream* os) { *os << w.name; }

class LineOrder : public ::testing::TestWithParam<way_out> {};

bool is_panel_line(const noted_event& e) {
    return e.speed == B57600 && (e.cflag & CSIZE) == CS8 && (e.cflag & (PARENB | CSTOPB)) == 0;
}

TEST_P(LineOrder, LastEnergy0GoesOutAt57600_8N1BeforeTheSettingsComeBack) {
    const way_out& w = GetParam();
    e2e::pty_master line;
    termios earlier = line.slave_settings();  // as found: 9600 baud 7E1
    cfsetispeed(&earlier, B9600);
    cfsetospeed(&earlier, B9600);
    earlier.c_cflag = (earlier.c_cflag & ~(CSIZE | PARODD)) | CS7 | PARENB;
    line.set_slave_settings(earlier);

    void* shared = mmap(nullptr, sizeof(shared_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    record = static_cast<shared_record*>(shared);
    record->count = 0;
    const pid_t program = fork();
    if (program == 0) {
        messages_set_program_name("test");
        lifecycle_install_signal_handlers();
        serial_line_select(line.slave_path());
        set_up_line();
        lifecycle_at_leave(leave_stage::program, energy_0);
        uart_send_on_crash(protocol::way_out_after);
        outportb(COM1_BASE, 'e');
        outportb(COM1_BASE, 30);
        w.leave();
        std::_Exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), w.status);

    // The line's descriptor is the one that took the panel's settings.
    int fd = -1;
    for (int i = 0; i < record->count && fd < 0; ++i) {
        if (record->events[i].kind == noted_event::settings && is_panel_line(record->events[i]))
            fd = record->events[i].fd;
    }
    ASSERT_GE(fd, 0) << "the line was set to 57600 baud 8N1";
    std::vector<std::uint8_t> bytes;
    bool at_panel_settings = false;
    int last_byte_at = -1;
    int last_settings_at = -1;
    bool last_bytes_at_panel_settings = false;
    for (int i = 0; i < record->count; ++i) {
        const noted_event& e = record->events[i];
        if (e.fd != fd) continue;
        if (e.kind == noted_event::settings) {
            at_panel_settings = is_panel_line(e);
            last_settings_at = i;
        } else {
            bytes.push_back(e.value);
            last_byte_at = i;
            last_bytes_at_panel_settings = at_panel_settings;
        }
    }
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 2, bytes.end()), (std::vector<std::uint8_t>{'e', 0}));
    EXPECT_TRUE(last_bytes_at_panel_settings) << "energy 0 went out at the line's earlier settings";
    EXPECT_GT(last_settings_at, last_byte_at) << "the earlier settings come back after energy 0";
    EXPECT_FALSE(at_panel_settings) << "the line ends at its earlier settings";
    munmap(shared, sizeof(shared_record));
    record = nullptr;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, LineOrder, ::testing::Values(
    way_out{"End",         [] { std::exit(0); },                                 0},
    way_out{"FatalError",  [] { fatal(2, "given up"); },                         2},
    way_out{"Sigterm",     [] { raise(SIGTERM); std::exit(leave_status()); },    128 + SIGTERM},
    way_out{"Crash",       [] { raise(SIGSEGV); },                               128 + SIGSEGV}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
