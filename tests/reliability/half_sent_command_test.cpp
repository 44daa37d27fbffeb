// SPDX-License-Identifier: GPL-2.0-or-later
// A crash while a command's argument bytes are still to go out: the UART's line on a
// pseudo-terminal, set up as the panel sets it, with energy 0 as the last command for a crash.
// Whatever was half sent is completed with harmless arguments first, so that the MC takes the
// crash's 'e' 0 as a command and not as the argument of the command before.

#include "platform/base/lifecycle.h"
#include "platform/core/serial_port.h"
#include "platform/host/serial_line.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// 57600 baud 8N1, as the panel programs the UART.
void set_up_line() {
    outportb(COM1_BASE + 3, 0x83);
    outportb(COM1_BASE + 0, 0x02);
    outportb(COM1_BASE + 1, 0x00);
    outportb(COM1_BASE + 3, 0x03);
}

struct half_sent {
    const char* name;
    bytes sent;     // by the program before it crashes
    bytes on_line;  // everything the MC gets
};

void PrintTo(const half_sent& c, std::ostream* os) { *os << c.name; }

class CrashAfter : public ::testing::TestWithParam<half_sent> {};

TEST_P(CrashAfter, CompletesTheCommandThenSendsEnergy0) {
    const half_sent& c = GetParam();
    e2e::pty_master line;
    const pid_t program = fork();
    if (program == 0) {
        static const std::uint8_t energy_0[] = {'e', 0};
        lifecycle_install_signal_handlers();
        serial_line_select(line.slave_path());
        set_up_line();
        uart_send_on_crash(energy_0, sizeof energy_0);
        for (const std::uint8_t b : c.sent) outportb(COM1_BASE, b);
        raise(SIGSEGV);
        std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the crash ends the program by its signal";
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(line.receive(c.on_line.size() + 1), c.on_line);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Commands, CrashAfter, ::testing::Values(
    half_sent{"EnergyCommandByte",     {'e'},                {'e', 0, 'e', 0}},
    half_sent{"WholeEnergyCommand",    {'e', 30},            {'e', 30, 'e', 0}},
    half_sent{"DirectionCommandByte",  {'m', 'l', 'm'},      {'m', 'l', 'm', 'l', 'e', 0}},
    half_sent{"FirstDirectionByte",    {'m'},                {'m', 'r', 'e', 0}},
    half_sent{"TimeAfterItsSecond",    {'u', 12},            {'u', 12, 0, 0, 'e', 0}},
    half_sent{"TimeCommandByte",       {'u'},                {'u', 0, 0, 0, 'e', 0}},
    half_sent{"Request",               {'w'},                {'w', 'e', 0}},
    half_sent{"EnergyAfterRequests",   {'w', 'l', 'e'},      {'w', 'l', 'e', 0, 'e', 0}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
