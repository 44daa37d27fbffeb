// SPDX-License-Identifier: GPL-2.0-or-later
// The real leitpult against the real mc_simulator: headless on the terminal, and in its window
// under a virtual X server with real key events.

#include "platform/core/graphics.h"
#include "tests/support/child_process.h"
#include "tests/support/panel_images.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/panel_reader.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Both tests run the panel and the simulator as separate processes joined by a device, and judge
// the session from two sides: the simulator's line log and the panel's picture. While the
// processes run, the log is read again and again until a condition holds; the keys that follow
// depend on it. The panel has to end before its snapshot is read, and the simulator is stopped
// before the last reading of the log. An energy command is the byte 'e' followed by the value as
// one byte, and commands are compared as whole byte strings.
std::vector<std::uint8_t> energy(int value) { return {'e', static_cast<std::uint8_t>(value)}; }

// The commands of the traffic that set this energy.
std::vector<e2e::line_traffic::command> energy_commands(const e2e::line_traffic& t, int value) {
    // The matches are copied in the order of the log, each with the slot that goes with it, so the
    // first element is the earliest command and the size tells how often the energy was set.
    std::vector<e2e::line_traffic::command> found;
    for (const auto& c : t.commands) {
        if (c.bytes == energy(value)) found.push_back(c);
    }
    return found;
}

// The conditions waited for parse the log or ask the X server, so they are looked at less often.
constexpr auto CONDITION_POLL = 20ms;

TEST(PanelWithSimulator, StopAtSlot0RampsDownAndComesToRestAtSlot0) {
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    const std::string snapshot = dir.file("panel.png");
    e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
    e2e::process panel(e2e::panel_args(sim.device, snapshot), dir);
    panel.type("j" + e2e::turning_keys(40));

    // The carousel gets going: the reported slot moves on.
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            // The size is tested before the subtraction, which would wrap around in unsigned
            // arithmetic for a short list. With 101 slots, entry 100 is compared with entry 1; a
            // carousel at rest would give the same slot in both.
            const auto t = e2e::read_traffic(log);
            return !energy_commands(t, 40).empty() && t.slots.size() > 100 &&
                   t.slots.back() != t.slots[t.slots.size() - 100];
        },
        15s, CONDITION_POLL))
        << panel.errors();
    panel.type("s");
    // The start's energy 0, then the stop's.
    ASSERT_TRUE(
        e2e::wait_until([&] { return energy_commands(e2e::read_traffic(log), 0).size() >= 2; }, 15s, CONDITION_POLL))
        << "the stop never arrived at slot 0";
    std::this_thread::sleep_for(1500ms);  // at rest: the slot stays 0
    panel.type("q");
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
    sim.stop();

    e2e::line_traffic t = e2e::read_traffic(log);
    const auto stop = std::find_if(t.commands.begin(), t.commands.end(),
                                   [](const auto& c) { return c.bytes == std::vector<std::uint8_t>{'s'}; });
    ASSERT_NE(stop, t.commands.end());
    // The stop itself stays as the first command. The start's energy 0 goes with the rest, so two
    // commands of energy 0 remain to be counted below. The list of slots is not cut.
    t.commands.erase(t.commands.begin(), stop);  // the ramp: what came after the stop command
    const auto step30 = energy_commands(t, 30), step25 = energy_commands(t, 25), step20 = energy_commands(t, 20);
    ASSERT_EQ(step30.size(), 1u);
    ASSERT_EQ(step25.size(), 1u);
    ASSERT_EQ(step20.size(), 1u);
    // The ranges follow each other without overlap, so they also fix the order of the steps: 30 %
    // at slots 85 to 91, 25 % at 92 or 93, 20 % at 94 or 95, then 0 at slot 0.
    EXPECT_GE(step30[0].last_slot, 85);
    EXPECT_LE(step30[0].last_slot, 91);
    EXPECT_GE(step25[0].last_slot, 92);
    EXPECT_LE(step25[0].last_slot, 93);
    EXPECT_GE(step20[0].last_slot, 94);
    EXPECT_LE(step20[0].last_slot, 95);
    const auto arrivals = energy_commands(t, 0);
    ASSERT_EQ(arrivals.size(), 2u) << "the arrival at slot 0, then the key 'q'";
    EXPECT_EQ(arrivals[0].last_slot, 0);
    for (std::size_t i = t.slots.size() - 200; i < t.slots.size(); ++i) {
        ASSERT_EQ(t.slots[i], 0) << "the carousel rests at slot 0";
    }

    const auto image = e2e::read_snapshot(snapshot);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(panel_reader::cell_text(image->pixels.data(), 23, 7, 2), "00");
    EXPECT_EQ(panel_reader::cell_text(image->pixels.data(), 25, 12, 3), "  0");
    // At energy 0 no light red may remain to the right of the bar's end, up to x 608, where a bar
    // of 100 % would end (30 + 100 * 5.78).
    const int bar_end = panel_reader::energy_bar_end(0);
    EXPECT_EQ(panel_reader::count_colour(image->pixels.data(), light_red, bar_end + 1, 400, 608, 430), 0)
        << "the bar is at 0";
}

TEST(PanelWithSimulator, RealWindowTakesRealKeys) {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    }
    e2e::virtual_display x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    const std::string snapshot = dir.file("panel.png");
    e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
    e2e::process panel({e2e::program("leitpult"), "--port", sim.device, "--snapshot", snapshot}, dir, {x.env()});
    panel.type("j");

    const std::string window = x.wait_for_window("leitpult", 10s);
    ASSERT_FALSE(window.empty()) << panel.errors();
    // xdotool sends its keys to the window that has the focus, so the focus is set, and waited
    // for, before the first key.
    ASSERT_EQ(x.xdotool({"windowfocus", "--sync", window}), 0);
    ASSERT_EQ(x.xdotool({"key", "--delay", "20", "Right"}), 0);
    std::vector<std::string> ups = {"key", "--delay", "20"};
    for (int i = 0; i < 30; ++i) ups.push_back("Up");
    ASSERT_EQ(x.xdotool(ups), 0);

    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const auto t = e2e::read_traffic(log);
            return !energy_commands(t, 30).empty() && t.slots.size() > 100 &&
                   t.slots.back() != t.slots[t.slots.size() - 100];
        },
        15s, CONDITION_POLL))
        << "energy 30 and the carousel turning reach the simulator; " << panel.errors();
    std::vector<std::vector<std::uint8_t>> commands;
    for (const auto& c : e2e::read_traffic(log).commands) commands.push_back(c.bytes);
    EXPECT_TRUE(e2e::begins_with_start_up(commands)) << "the time of day, then energy 0";
    std::this_thread::sleep_for(500ms);
    // The window is captured before 'q' is sent, because 'q' sets the energy to 0 and ends the
    // panel. The snapshot read at the end shows that later state instead.
    const std::string capture = dir.file("window.xwd");
    ASSERT_EQ(x.run({"/usr/bin/xwd", "-silent", "-id", window, "-out", capture}), 0);
    ASSERT_EQ(x.xdotool({"key", "q"}), 0);
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
    sim.stop();

    const e2e::line_traffic t = e2e::read_traffic(log);
    ASSERT_FALSE(t.commands.empty());
    EXPECT_EQ(t.commands.back().bytes, energy(0)) << "the key 'q' switches the motor off";
    EXPECT_EQ(energy_commands(t, 31).size(), 0u) << "each key arrived once";

    const auto image = e2e::read_window_capture(capture);
    ASSERT_TRUE(image.has_value()) << "the window shows the panel in its 16 colours";
    const std::string shown = panel_reader::cell_text(image->pixels.data(), 23, 7, 2);
    EXPECT_NE(shown, "00") << "the pointer has moved away from slot 0";
    // The rectangle is the dial's centre (459, 199) with 99 pixels to each side: x 360 to 558, y
    // 100 to 298.
    EXPECT_GT(panel_reader::count_colour(image->pixels.data(), yellow, 360, 100, 558, 298), 50) << "a yellow pointer";
    EXPECT_EQ(panel_reader::cell_text(image->pixels.data(), 25, 12, 3), " 30");
    // 30 + 30 * 5.78 is 203.4, so the last red pixel is at x 203 and the next one is black. Row
    // 415 is the middle of the bar's rows 400 to 430.
    EXPECT_EQ(image->at(panel_reader::energy_bar_end(30), 415), light_red) << "the bar ends at 30 %";
    EXPECT_EQ(image->at(panel_reader::energy_bar_end(30) + 1, 415), black);

    const auto last = e2e::read_snapshot(snapshot);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(panel_reader::cell_text(last->pixels.data(), 25, 12, 3), "  0") << "after 'q'";
}

}  // namespace
