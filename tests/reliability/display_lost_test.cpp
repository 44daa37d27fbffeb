// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's window goes while the motor turns: the X server ends, or the window is killed
// instead of closed, and the window system's library ends the program through exit() with status
// 1; or the operator presses Ctrl-C in it, which leaves as SIGINT does. Every such way out
// switches the motor off and gives terminal and line their settings back.

#include "tests/support/child_process.h"
#include "tests/support/mc_stand_in.h"
#include "tests/support/terminal_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

bool has_command(e2e::mc_stand_in& mc, const std::vector<std::uint8_t>& command) {
    const auto commands = mc.commands();
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

// A virtual X server and a window under a sanitizer start slowly when many tests run at once.
constexpr auto slow_start = 30s;

struct display_loss {
    const char* name;
    void (*take_away)(e2e::virtual_display& x, const std::string& window);
    int status;  // the exit status this way out gives
};

class DisplayLost : public ::testing::TestWithParam<display_loss> {};

TEST_P(DisplayLost, WhileTheMotorTurnsSwitchesItOff) {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    }
    e2e::virtual_display x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    const termios line_before = mc.slave_settings();
    reliability::terminal_process panel({"/usr/bin/env", x.env(), e2e::program("leitpult"), "--port", mc.device()},
                                        dir.file("panel.err"));
    ASSERT_TRUE(panel.wait_until_raw(slow_start)) << e2e::read_file(dir.file("panel.err"));
    panel.type("j");

    const std::string window = x.wait_for_window("leitpult", slow_start);
    ASSERT_FALSE(window.empty()) << e2e::read_file(dir.file("panel.err"));
    ASSERT_EQ(x.xdotool({"windowfocus", "--sync", window}), 0);
    std::vector<std::string> keys = {"key", "--delay", "10", "Right"};
    for (int i = 0; i < 10; ++i) keys.push_back("Up");
    ASSERT_EQ(x.xdotool(keys), 0);
    ASSERT_TRUE(mc.wait_until(
        [&] {
            return has_command(mc, {'e', 10});
        },
        slow_start))
        << e2e::read_file(dir.file("panel.err"));

    GetParam().take_away(x, window);
    const auto status = panel.wait(10s);
    ASSERT_TRUE(status.has_value()) << "the panel ends; " << e2e::read_file(dir.file("panel.err"));
    EXPECT_EQ(*status, GetParam().status);
    ASSERT_FALSE(mc.commands().empty());
    EXPECT_EQ(mc.commands().back(), (std::vector<std::uint8_t>{'e', 0})) << "energy 0 is the last command";
    reliability::expect_terminal_restored(panel);
    reliability::expect_terminal_restored(mc.slave_settings(), line_before, "the line");
    EXPECT_LT(panel.cpu_seconds(), 5.0);
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, DisplayLost,
    ::testing::Values(display_loss{"ServerEnds", [](e2e::virtual_display& x, const std::string&) { x.stop(); }, 1},
                      display_loss{"WindowKilled",
                                   [](e2e::virtual_display& x, const std::string& window) {
                                       x.xdotool({"windowkill", window});
                                   },
                                   1},
                      display_loss{"CtrlCInTheWindow",
                                   [](e2e::virtual_display& x, const std::string& window) {
                                       x.xdotool({"key", "--window", window, "ctrl+c"});
                                   },
                                   128 + SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
