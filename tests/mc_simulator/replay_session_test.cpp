// SPDX-License-Identifier: GPL-2.0-or-later
// A run of the panel against the model, recorded, then replayed into a fresh panel driven by the
// same keys at the same times: from the panel's trace and from the simulator's log. The replayed
// panel sends the same commands at about the same times, receives the recorded slots at each
// time, and its plot follows the recorded one; a recorded silence makes it time out again.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "trace/reader.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The keys of a session and when they are typed: the carousel turns, stops at slot 0, and the
// panel quits.
std::string start_keys() {
    std::string keys = "j";
    keys += e2e::turning_keys(30);
    return keys;
}

void drive(e2e::process& panel) {
    panel.type(start_keys());
    std::this_thread::sleep_for(2s);
    panel.type("s");
    std::this_thread::sleep_for(2s);
    panel.type("q");
}

std::vector<std::string> traced_panel(const std::string& device, const std::string& trace) {
    std::vector<std::string> args = e2e::panel_args(device);
    args.insert(args.end(), {"--trace", trace});
    return args;
}

// The slot replies a panel received, each at the time of its request since the panel's first
// byte: the time the MC's slot counter was read.
struct timed_slot {
    std::int64_t at_us;
    int slot;
};

std::vector<timed_slot> slots_received(const std::string& trace_path) {
    const std::vector<trace::run> runs = trace::read_file(trace_path);
    std::vector<timed_slot> slots;
    std::optional<std::int64_t> start;
    std::int64_t asked_us = 0;
    for (const trace::event& e : runs.at(0).events) {
        if (e.what != trace::event::kind::byte) continue;
        if (!start && e.from == trace::source::pc) start = e.at_us;
        if (e.from == trace::source::pc && e.byte_role == trace::role::request) asked_us = e.at_us - *start;
        if (e.from == trace::source::mc && e.byte_role == trace::role::reply && e.command == 'w')
            slots.push_back({asked_us, e.value});
    }
    return slots;
}

// The recorded slot at the time: the last one received at or before it.
int slot_at(const std::vector<timed_slot>& recorded, std::int64_t at_us) {
    int slot = recorded.front().slot;
    for (const timed_slot& s : recorded) {
        if (s.at_us > at_us) break;
        slot = s.slot;
    }
    return slot;
}

int slots_apart(int a, int b) {
    const int d = std::abs(a - b) % 96;
    return std::min(d, 96 - d);
}

struct csv_row {
    double t;
    int slot;
    double speed;
    std::string event;
};

std::vector<csv_row> plot_rows(const std::string& trace_path, const e2e::temp_dir& dir) {
    const std::string csv = trace_path + ".csv";
    e2e::process plot({e2e::program("karussell-plot"), trace_path, "-o", trace_path + ".png", "--csv", csv}, dir);
    EXPECT_EQ(plot.wait(30s), 0) << plot.errors();
    std::istringstream in(e2e::read_file(csv));
    std::string line;
    std::getline(in, line);
    std::vector<csv_row> rows;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field[7];
        for (std::string& f : field) std::getline(fields, f, ',');
        rows.push_back({std::stod(field[0]), std::atoi(field[1].c_str()), std::stod(field[2]), field[6]});
    }
    return rows;
}

std::vector<std::string> events_of(const std::vector<csv_row>& rows) {
    std::vector<std::string> events;
    for (const csv_row& r : rows)
        if (!r.event.empty()) events.push_back(r.event);
    return events;
}

// A replayed row agrees with the recorded state at its time (the last recorded row at or before
// it) or with a recorded row within a slot's time or two: a slot step seen a little earlier or
// later moves a row's figures from one of them to the next.
constexpr double NEAR_S = 0.03;

bool follows(const csv_row& replayed, const std::vector<csv_row>& recorded) {
    const auto agrees = [&replayed](const csv_row& r) {
        return slots_apart(r.slot, replayed.slot) <= 1 && std::abs(r.speed - replayed.speed) <= 0.01 + 0.05 * r.speed;
    };
    const csv_row* state = &recorded.front();
    for (const csv_row& r : recorded) {
        if (r.t <= replayed.t) state = &r;
        if (std::abs(r.t - replayed.t) <= NEAR_S && agrees(r)) return true;
    }
    return agrees(*state);
}

// Which end's record is replayed.
enum class recorded_by { panel, simulator };

class ReplayedSession : public ::testing::TestWithParam<recorded_by> {};

TEST_P(ReplayedSession, SendsTheRecordedCommandsAndGetsTheRecordedSlotsAtTheirTimes) {
    e2e::temp_dir dir;
    const std::string recorded_trace = dir.file("recorded.trace"), recorded_log = dir.file("recorded.log");
    {
        e2e::running_simulator sim = e2e::start_simulator({"--log", recorded_log}, dir);
        e2e::process panel(traced_panel(sim.device, recorded_trace), dir);
        drive(panel);
        ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
        ASSERT_EQ(sim.stop().status, 0);
    }

    const std::string replayed_trace = dir.file("replayed.trace");
    const std::string played = GetParam() == recorded_by::panel ? recorded_trace : recorded_log;
    // The test types the keys after its own sleeps, which a busy machine stretches by a few
    // hundred milliseconds in either run: the tolerance allows for that (the replay's own
    // tests judge the tolerance itself).
    e2e::running_simulator sim = e2e::start_simulator({"--replay", played, "--replay-tolerance", "1000"}, dir);
    e2e::process panel(traced_panel(sim.device, replayed_trace), dir);
    drive(panel);
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
    EXPECT_EQ(sim.program->wait(5s), 0) << "ends by itself once the panel has left";
    EXPECT_TRUE(sim.program->errors().ends_with(
        "mc_simulator: replay: the panel's commands match the recording: 38 of 38 within 1000 ms\n"))
        << sim.program->errors();

    const std::vector<timed_slot> recorded = slots_received(recorded_trace);
    const std::vector<timed_slot> replayed = slots_received(replayed_trace);
    // About 1500 at full pace; a panel held up on a busy machine asks less often (600 seen).
    ASSERT_GT(replayed.size(), 200u);
    // A simulator held up on a busy machine reads a request late, and may answer a later slot.
    std::size_t off = 0;
    for (const timed_slot& s : replayed) off += slots_apart(s.slot, slot_at(recorded, s.at_us)) > 1;
    EXPECT_LE(off, replayed.size() / 200) << "of " << replayed.size() << " slots received";

    const std::vector<csv_row> recorded_rows = plot_rows(recorded_trace, dir);
    const std::vector<csv_row> replayed_rows = plot_rows(replayed_trace, dir);
    EXPECT_EQ(events_of(replayed_rows), events_of(recorded_rows));
    // A panel held up on a busy machine sees a slot step late, which moves a row or two.
    std::string astray;
    for (const csv_row& r : replayed_rows)
        if (!follows(r, recorded_rows))
            astray += "slot " + std::to_string(r.slot) + ", " + std::to_string(r.speed) + " rps at " +
                      std::to_string(r.t) + " s\n";
    EXPECT_LE(std::count(astray.begin(), astray.end(), '\n'), 2) << astray;
}

INSTANTIATE_TEST_SUITE_P(Traces, ReplayedSession, ::testing::Values(recorded_by::panel, recorded_by::simulator),
                         [](const auto& info) {
                             return info.param == recorded_by::panel ? "PanelsTrace" : "SimulatorsLog";
                         });

// The requests a panel made before it gave up, each at its time since the panel's first byte
// and whether the MC replied to it, and when it gave up.
struct timed_request {
    std::int64_t at_us;
    bool answered;
};

struct run_to_timeout {
    std::vector<timed_request> requests;
    std::optional<std::int64_t> timeout_us;
};

run_to_timeout requests_until_timeout(const std::string& trace_path) {
    const std::vector<trace::run> runs = trace::read_file(trace_path);
    run_to_timeout run;
    std::optional<std::int64_t> start;
    for (const trace::event& e : runs.at(0).events) {
        if (e.what == trace::event::kind::mark && e.text == "timeout" && start) {
            run.timeout_us = e.at_us - *start;
            break;
        }
        if (e.what != trace::event::kind::byte) continue;
        if (!start && e.from == trace::source::pc) start = e.at_us;
        if (!start) continue;
        if (e.from == trace::source::pc && e.byte_role == trace::role::request)
            run.requests.push_back({e.at_us - *start, false});
        if (e.from == trace::source::mc && e.byte_role == trace::role::reply && !run.requests.empty())
            run.requests.back().answered = true;
    }
    return run;
}

// Where the line fell quiet: the first request the MC left unanswered.
std::optional<std::int64_t> quiet_from_us(const run_to_timeout& run) {
    for (const timed_request& q : run.requests)
        if (!q.answered) return q.at_us;
    return std::nullopt;
}

std::string seconds(std::int64_t us) { return std::to_string(static_cast<double>(us) / 1e6) + " s"; }

// The replayed requests that were answered though made after the recorded silence began, or
// left unanswered though made before it, beyond the allowance either side: how many, and the first.
std::string requests_astray(const std::vector<timed_request>& replayed, std::int64_t quiet_us, std::int64_t near_us) {
    std::size_t astray = 0;
    std::string first;
    for (const timed_request& q : replayed) {
        const bool wrong = q.answered ? q.at_us > quiet_us + near_us : q.at_us < quiet_us - near_us;
        if (!wrong) continue;
        if (astray++ == 0) first = std::string(q.answered ? "answered" : "unanswered") + " at " + seconds(q.at_us);
    }
    if (astray == 0) return "";
    return std::to_string(astray) + " requests astray of the silence recorded from " + seconds(quiet_us) +
           ", the first " + first;
}

std::optional<int> run_until_it_ends(const std::string& device, const std::string& trace, const e2e::temp_dir& dir) {
    e2e::process panel(traced_panel(device, trace), dir);
    panel.type(start_keys());
    return panel.wait(30s);
}

// The MC fell silent after about a second of turning: the panel timed out. Replayed, the line
// falls quiet at the recorded time, though the panel sends its requests at another pace, and the
// panel times out again. When it gives up is not compared: the panel's wait ends when the time
// of day's seconds count reads three past the one the wait began in, 2 to 3 s into the silence
// after where in its second the silence fell, so two panels meeting the same silence give up up
// to a second apart. A replay that answered on past the silence, for as long as it still answers
// a panel behind the recorded one (200 ms), answers requests made after the allowance here.
TEST(ReplayedSilence, MakesThePanelTimeOutAtAboutTheSameTime) {
    constexpr std::int64_t QUIET_NEAR_US = 100'000;  // the simulator reads the first byte late on a busy machine
    constexpr std::int64_t PANELS_LEAST_WAIT_US = 2'000'000;
    e2e::temp_dir dir;
    const std::string recorded_trace = dir.file("recorded.trace");
    {
        e2e::running_simulator sim = e2e::start_simulator({"--silent-after", "2000"}, dir);
        ASSERT_EQ(run_until_it_ends(sim.device, recorded_trace, dir), 1);
        sim.stop();
    }
    const std::optional<std::int64_t> recorded_quiet_us = quiet_from_us(requests_until_timeout(recorded_trace));
    ASSERT_TRUE(recorded_quiet_us) << recorded_trace << ": no request went unanswered";

    e2e::running_simulator sim = e2e::start_simulator({"--replay", recorded_trace}, dir);
    const std::string replayed_trace = dir.file("replayed.trace");
    EXPECT_EQ(run_until_it_ends(sim.device, replayed_trace, dir), 1);
    // The panels' way out after the timeout may come up to a second apart: so may their last
    // commands. The replay ends with the panel, its status its verdict on them.
    const std::optional<int> status = sim.program->wait(5s);
    const bool matched = sim.program->errors().find("replay: the panel's commands match") != std::string::npos;
    EXPECT_EQ(status, matched ? 0 : 1) << sim.program->errors();
    const run_to_timeout replayed = requests_until_timeout(replayed_trace);
    ASSERT_TRUE(replayed.timeout_us) << replayed_trace << ": no timeout mark";
    EXPECT_EQ(requests_astray(replayed.requests, *recorded_quiet_us, QUIET_NEAR_US), "");
    // The line stayed quiet for the panel's whole wait.
    const std::optional<std::int64_t> replayed_quiet_us = quiet_from_us(replayed);
    ASSERT_TRUE(replayed_quiet_us) << replayed_trace << ": no request went unanswered";
    EXPECT_GT(*replayed.timeout_us - *replayed_quiet_us, PANELS_LEAST_WAIT_US);
}

}  // namespace
