// SPDX-License-Identifier: GPL-2.0-or-later
// A crash in the middle of a command, on both paths that send commands: the panel's, through the
// UART model, and mc_check's own line. The program runs in a child on a pseudo-terminal; write()
// is wrapped at link time so that the child crashes (SIGSEGV) in the write of a chosen byte, just
// before or just after the kernel took it. Whatever was cut is completed with harmless arguments
// first, so that the MC takes the crash's energy 0 as a command and never as an argument: never
// 'e' 'e' (the energy 101 %), never an 'e' behind a cut 'm' or 'u'.

#include "mc_check/line.h"
#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/core/serial_port.h"
#include "platform/host/serial_line.h"
#include "protocol/protocol.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" ssize_t __real_write(int fd, const void* bytes, size_t n);

namespace {

// The child's line writes left until the one that crashes; 0: none crashes.
int line_writes_left = 0;
bool crash_after_the_kernel_took_it = true;

void raise_segv() { raise(SIGSEGV); }

// A real fault, a store to a page without access: unlike a raised signal it cannot wait while
// the program holds signals back, and kills a program that does so without any way out.
void fault_at_a_page_without_access() {
    auto* const nowhere =
        static_cast<volatile char*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    *nowhere = 1;
}

void (*crash)() = raise_segv;

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* bytes, size_t n) {
    const bool line_byte = fd > STDERR_FILENO && n == 1 && isatty(fd);
    if (!line_byte || line_writes_left == 0 || --line_writes_left > 0) return __real_write(fd, bytes, n);
    if (!crash_after_the_kernel_took_it) crash();
    const ssize_t written = __real_write(fd, bytes, n);
    crash();
    return written;  // a crash handler that returned: the program goes on
}

namespace {

using bytes = std::vector<std::uint8_t>;

struct cut_command {
    const char* name;
    std::vector<bytes> before;  // whole commands and requests sent first
    bytes command;              // the command the crash cuts
    int cut_in;                 // the crash is in the write of this byte of it, 1..size
    bool taken;                 // after the kernel took that byte, or before
    bytes after_the_command;    // what the MC gets behind what went out of the command
};

// 57600 baud 8N1, as the panel programs the UART.
void set_up_uart() {
    outportb(COM1_BASE + 3, 0x83);
    outportb(COM1_BASE + 0, 0x02);
    outportb(COM1_BASE + 1, 0x00);
    outportb(COM1_BASE + 3, 0x03);
}

void send_through_the_uart(const bytes& command) {
    for (const std::uint8_t b : command) outportb(COM1_BASE, b);
}

void send_as_mc_check(const bytes& command) {
    if (command.size() == 1 && protocol::is_request(command[0])) {
        mc_check::send_request(command[0]);
        return;
    }
    switch (command.size()) {
    case 1: mc_check::send_paced({command[0]}); break;
    case 2: mc_check::send_paced({command[0], command[1]}); break;
    default: mc_check::send_paced({command[0], command[1], command[2], command[3]}); break;
    }
}

struct sending_path {
    const char* name;
    void (*open)(const char* device);
    void (*send)(const bytes& command);
};

const sending_path panel{"Panel",
                         [](const char* device) {
                             serial_line_select(device);
                             set_up_uart();
                             uart_send_on_crash(protocol::way_out_after);
                         },
                         send_through_the_uart};
const sending_path check{"McCheck", mc_check::open_line, send_as_mc_check};

void PrintTo(const sending_path& p, std::ostream* os) { *os << p.name; }
void PrintTo(const cut_command& c, std::ostream* os) { *os << c.name; }

bytes line_bytes_expected(const cut_command& c) {
    bytes expected;
    for (const bytes& command : c.before) expected.insert(expected.end(), command.begin(), command.end());
    const int went_out = c.taken ? c.cut_in : c.cut_in - 1;
    expected.insert(expected.end(), c.command.begin(), c.command.begin() + went_out);
    expected.insert(expected.end(), c.after_the_command.begin(), c.after_the_command.end());
    return expected;
}

// Runs the path in a child that crashes as the case says, and checks what the MC got.
void expect_way_out_after_crash(const sending_path& path, const cut_command& c, void (*how)()) {
    e2e::pty_master line;
    const pid_t program = fork();
    if (program == 0) {
        messages_set_program_name("test");
        lifecycle_install_signal_handlers();
        path.open(line.slave_path());
        for (const bytes& command : c.before) path.send(command);
        crash = how;
        crash_after_the_kernel_took_it = c.taken;
        line_writes_left = c.cut_in;
        path.send(c.command);
        std::_Exit(99);  // the crash did not come
    }
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the crash ends the program by its signal, status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const bytes expected = line_bytes_expected(c);
    EXPECT_EQ(line.receive(expected.size() + 1), expected);
}

class CrashInACommand : public ::testing::TestWithParam<std::tuple<sending_path, cut_command>> {};

TEST_P(CrashInACommand, CompletesItHarmlesslyThenSendsEnergy0) {
    const auto& [path, c] = GetParam();
    expect_way_out_after_crash(path, c, raise_segv);
}

class RealFaultInAWrite : public ::testing::TestWithParam<sending_path> {};

// A program that held every signal back while it wrote a byte would be killed here at once.
TEST_P(RealFaultInAWrite, StillCompletesTheCommandThenSendsEnergy0) {
    const cut_command energy_cut{"EnergyByteTaken", {}, {'e', 30}, 1, true, {0, 'e', 0}};
    expect_way_out_after_crash(GetParam(), energy_cut, fault_at_a_page_without_access);
}

INSTANTIATE_TEST_SUITE_P(Paths, RealFaultInAWrite, ::testing::Values(panel, check),
                         [](const auto& info) { return std::string(info.param.name); });

// Every command cut at every byte, with the kernel having taken that byte or not. Where the crash
// cut the write, one more harmless byte goes out than the command needed: behind a command byte
// that did not go out, or behind an argument that did. A 0 or zeros are no command, the direction
// in force is a request or none.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Commands, CrashInACommand, ::testing::Combine(::testing::Values(panel, check), ::testing::Values(
    cut_command{"EnergyByteTaken",          {},             {'e', 30},       1, true,  {0, 'e', 0}},
    cut_command{"EnergyByteNotTaken",       {},             {'e', 30},       1, false, {0, 'e', 0}},
    cut_command{"EnergyArgumentTaken",      {},             {'e', 30},       2, true,  {0, 'e', 0}},
    cut_command{"EnergyArgumentNotTaken",   {},             {'e', 30},       2, false, {0, 'e', 0}},
    cut_command{"DirectionByteTaken",       {{'m', 'l'}},   {'m', 'r'},      1, true,  {'l', 'e', 0}},
    cut_command{"DirectionByteNotTaken",    {{'m', 'l'}},   {'m', 'r'},      1, false, {'l', 'e', 0}},
    cut_command{"FirstDirectionByteTaken",  {},             {'m', 'l'},      1, true,  {'r', 'e', 0}},
    cut_command{"DirectionArgumentTaken",   {},             {'m', 'l'},      2, true,  {'r', 'e', 0}},
    cut_command{"TimeByteTaken",            {},             {'u', 5, 6, 7},  1, true,  {0, 0, 0, 'e', 0}},
    cut_command{"TimeByteNotTaken",         {},             {'u', 5, 6, 7},  1, false, {0, 0, 0, 'e', 0}},
    cut_command{"TimeSecondTaken",          {},             {'u', 5, 6, 7},  2, true,  {0, 0, 0, 'e', 0}},
    cut_command{"TimeMinuteNotTaken",       {},             {'u', 5, 6, 7},  3, false, {0, 0, 'e', 0}},
    cut_command{"TimeHourTaken",            {},             {'u', 5, 6, 7},  4, true,  {0, 'e', 0}},
    cut_command{"TimeHourNotTaken",         {},             {'u', 5, 6, 7},  4, false, {0, 'e', 0}},
    cut_command{"StopTaken",                {},             {'s'},           1, true,  {'e', 0}},
    cut_command{"RequestTaken",             {},             {'w'},           1, true,  {'e', 0}},
    cut_command{"EnergyAfterRequests",      {{'w'}, {'l'}}, {'e', 30},       1, true,  {0, 'e', 0}})),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });
// clang-format on

}  // namespace
