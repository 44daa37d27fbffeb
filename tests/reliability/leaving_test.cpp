// SPDX-License-Identifier: GPL-2.0-or-later
// Ways out that are not the operator's 'q' while the motor turns, and a second panel on a line
// that is in use: the motor is switched off, the terminal comes back as it was, and the first
// panel is not disturbed.

#include "tests/support/child_process.h"
#include "tests/support/mc_stand_in.h"
#include "tests/support/panel_program.h"
#include "tests/support/terminal_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

bool has_command(e2e::mc_stand_in& mc, const std::vector<std::uint8_t>& command) {
    const auto commands = mc.commands();
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

// Answers the question on the panel's terminal and sets the motor turning right at energy 20.
void set_turning(reliability::terminal_process& panel, e2e::mc_stand_in& mc, const e2e::temp_dir& dir) {
    ASSERT_TRUE(panel.wait_until_raw(10s));
    panel.type("j" + e2e::turning_keys(20));
    ASSERT_TRUE(mc.wait_until(
        [&] {
            return has_command(mc, {'e', 20});
        },
        10s))
        << e2e::read_file(dir.file("panel.err"));
}

std::string signal_name(int sig) {
    if (sig == SIGRTMIN) return "RTMIN";
    if (sig == SIGRTMAX) return "RTMAX";
    const char* name = sigabbrev_np(sig);
    return name != nullptr ? name : "SIG" + std::to_string(sig);
}

// No core files from the crash cases in the test's folder.
void no_core_dumps() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// A signal sent while the motor turns, from outside: each way out switches the motor off, gives
// terminal and line their settings back and ends with the signal's status, without spinning.
// The crash signals take the shortest way: energy 0 written straight to the line.
class LeaveSignal : public ::testing::TestWithParam<int> {};

TEST_P(LeaveSignal, SwitchesTheMotorOffRestoresTerminalAndLineAndTellsTheSignal) {
    const int sig = GetParam();
    no_core_dumps();
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({.slot = [](int n) { return static_cast<std::uint8_t>(n / 4 % 96); }});
    const termios line_before = mc.slave_settings();
    reliability::terminal_process panel(e2e::panel_args(mc.device()), dir.file("panel.err"));
    ASSERT_NO_FATAL_FAILURE(set_turning(panel, mc, dir));
    const int requests_before = mc.requests();
    ASSERT_TRUE(mc.wait_until([&] { return mc.requests() > requests_before + 20; }, 10s)) << "the panel runs on";

    panel.signal(sig);
    EXPECT_EQ(panel.wait(10s), 128 + sig);
    EXPECT_LT(panel.cpu_seconds(), 2.0);
    ASSERT_TRUE(mc.wait_until(
        [&] {
            return !mc.commands().empty() && mc.commands().back() == std::vector<std::uint8_t>{'e', 0};
        },
        2s))
        << "energy 0 is the last command";
    reliability::expect_terminal_restored(panel);
    reliability::expect_terminal_restored(mc.slave_settings(), line_before, "the line");
    EXPECT_EQ(panel.output().find("FEHLER"), std::string::npos);
    EXPECT_EQ(e2e::read_file(dir.file("panel.err")), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, LeaveSignal,
                         ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                           SIGSTKFLT, SIGIO, SIGPROF, SIGVTALRM, SIGPWR, SIGXCPU, SIGXFSZ, SIGRTMIN,
                                           SIGRTMAX),
                         [](const auto& info) { return signal_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Crashes, LeaveSignal,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS),
                         [](const auto& info) { return signal_name(info.param); });

// Ctrl-C on the operator's terminal is the way out that every operator knows: it leaves as
// SIGINT does, the motor switched off.
TEST(CtrlC, OnTheTerminalLeavesAsSigintDoes) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    const termios line_before = mc.slave_settings();
    reliability::terminal_process panel(e2e::panel_args(mc.device()), dir.file("panel.err"));
    ASSERT_NO_FATAL_FAILURE(set_turning(panel, mc, dir));
    panel.type("\x03");
    EXPECT_EQ(panel.wait(10s), 128 + SIGINT);
    EXPECT_EQ(mc.commands().back(), (std::vector<std::uint8_t>{'e', 0}));
    reliability::expect_terminal_restored(panel);
    reliability::expect_terminal_restored(mc.slave_settings(), line_before, "the line");
}

// The connection to the operator's terminal drops: the kernel sends SIGHUP, and the terminal takes
// nothing any more. Which the panel notices first decides its status; the motor goes off either way.
TEST(TerminalGone, WhileTheMotorTurnsSwitchesItOff) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    reliability::terminal_process panel(e2e::panel_args(mc.device()), dir.file("panel.err"));
    ASSERT_NO_FATAL_FAILURE(set_turning(panel, mc, dir));

    panel.hang_up();
    const auto status = panel.wait(10s);
    ASSERT_TRUE(status.has_value()) << "the panel ends";
    EXPECT_TRUE(*status == 128 + SIGHUP || *status == 0) << "status " << *status;
    const auto commands = mc.commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), (std::vector<std::uint8_t>{'e', 0})) << "energy 0 is the last command";
}

TEST(SecondPanel, IsRefusedWithAClearMessageAndTheFirstRunsOn) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    e2e::process first(e2e::panel_args(mc.device()), dir);
    first.type("j" + e2e::turning_keys(3));
    ASSERT_TRUE(mc.wait_until([&] { return has_command(mc, {'e', 3}) && mc.requests() >= 20; }, 10s)) << first.errors();
    const termios line_before = mc.slave_settings();

    // The second one is started from a terminal, which must come back as it was. The first
    // one's lock file names it, so the second is refused before its question.
    reliability::terminal_process second(e2e::panel_args(mc.device()), dir.file("second.err"));
    EXPECT_EQ(second.wait(10s), 2);
    const std::string message = e2e::read_file(dir.file("second.err"));
    const std::string holder =
        mc.device() + ": in use by leitpult (pid " + std::to_string(first.pid()) + ", lock file ";
    EXPECT_NE(message.find(holder), std::string::npos) << message;
    EXPECT_EQ(second.output().find("(j/n)"), std::string::npos) << "asked first:\n" << second.output();
    reliability::expect_terminal_restored(second);

    const int requests_after = mc.requests();
    ASSERT_TRUE(mc.wait_until([&] { return mc.requests() > requests_after + 20; }, 10s)) << "the first runs on";
    EXPECT_TRUE(reliability::same_settings(mc.slave_settings(), line_before)) << "the line's settings are untouched";
    first.type("q");
    ASSERT_EQ(first.wait(10s), 0) << first.errors();
    const std::size_t named = message.find(", lock file ");
    ASSERT_NE(named, std::string::npos) << message;
    const std::string lock_file = message.substr(named + 12, message.find(')', named) - named - 12);
    EXPECT_NE(access(lock_file.c_str(), F_OK), 0) << lock_file << " is left behind";

    const std::vector<std::uint8_t> bytes = mc.received();
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(bytes[0], 'u');
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 6), (std::vector<std::uint8_t>{'e', 0}));
    std::vector<std::uint8_t> commands_seen;
    for (std::size_t i = 6; i < bytes.size(); ++i) {
        if (bytes[i] == 'w') {
            ASSERT_LT(i + 1, bytes.size());
            ASSERT_EQ(bytes[i + 1], 'l') << "request pair broken at byte " << i;
            ++i;
        } else {
            commands_seen.push_back(bytes[i]);
        }
    }
    const std::vector<std::uint8_t> expected = {'m', 'r', 'e', 1, 'e', 2, 'e', 3, 'e', 0};
    EXPECT_EQ(commands_seen, expected) << "nothing from the second panel: no time of day, no command";
}

}  // namespace
