// SPDX-License-Identifier: GPL-2.0-or-later
// The simulator's status line on a real terminal (tmux) under a shell with job control: written
// while the simulator is the foreground job, and not while it runs in the background, where it
// would write over the program in the foreground; asked again each time, as bg and fg move it.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/tmux_session.h"

namespace {

using namespace std::chrono_literals;

bool shows_status(const std::string& screen) { return screen.find("req/s") != std::string::npos; }

// Longer than a few of the status line's periods.
constexpr auto QUIET_TIME = 1500ms;

TEST(SimulatorStatusLine, IsWrittenOnlyWhileTheSimulatorIsTheForegroundJob) {
    e2e::temp_dir dir;
    e2e::tmux_session terminal(dir, 120, 30, "env PS1='$ ' bash --norc --noprofile -i");
    ASSERT_TRUE(terminal.wait_for_text([](const std::string& s) { return s.find('$') != std::string::npos; }, 10s));
    terminal.send_keys({e2e::program("mc_simulator") + " > " + dir.file("device") + " &", "Enter"});
    ASSERT_TRUE(e2e::wait_until([&] { return !e2e::read_file(dir.file("device")).empty(); }, 10s));
    std::this_thread::sleep_for(QUIET_TIME);
    EXPECT_FALSE(shows_status(terminal.text())) << "started in the background";

    terminal.send_keys({"fg", "Enter"});
    EXPECT_TRUE(terminal.wait_for_text(shows_status, 10s)) << "brought to the foreground";

    terminal.send_keys({"C-z"});
    ASSERT_TRUE(
        terminal.wait_for_text([](const std::string& s) { return s.find("Stopped") != std::string::npos; }, 10s));
    terminal.send_keys({"clear; bg", "Enter"});
    ASSERT_TRUE(terminal.wait_for_text([](const std::string& s) { return !shows_status(s); }, 10s));
    std::this_thread::sleep_for(QUIET_TIME);
    EXPECT_FALSE(shows_status(terminal.text())) << "moved to the background with bg";

    terminal.send_keys({"kill %1", "Enter"});
    EXPECT_TRUE(terminal.wait_for_text(
        [](const std::string& s) { return s.find("requests answered") != std::string::npos; }, 10s));
}

}  // namespace
