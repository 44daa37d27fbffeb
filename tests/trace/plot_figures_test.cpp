// SPDX-License-Identifier: GPL-2.0-or-later
// The figures of karussell-plot from runs made up here: the speed from the slot steps in both
// directions and across the wrap, the pause and the standstill, and the marks with their slots.

#include "karussell_plot/figures.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

using trace::source;

// A run of the panel's turns: each turn asks for the slot and the direction and gets them.
class made_up_run {
public:
    made_up_run& turn(std::int64_t at_us, int slot, char direction) {
        byte(at_us, source::pc, 'w', trace::role::request, 'w');
        byte(at_us, source::mc, static_cast<std::uint8_t>(slot), trace::role::reply, 'w');
        byte(at_us, source::pc, 'l', trace::role::request, 'l');
        byte(at_us, source::mc, static_cast<std::uint8_t>(direction), trace::role::reply, 'l');
        return *this;
    }
    made_up_run& command(std::int64_t at_us, char command, int argument = -1) {
        byte(at_us, source::pc, static_cast<std::uint8_t>(command), trace::role::command, command);
        if (argument >= 0) byte(at_us, source::pc, static_cast<std::uint8_t>(argument), trace::role::argument, command);
        return *this;
    }
    made_up_run& mark(std::int64_t at_us, const std::string& name) {
        run_.events.push_back({.what = trace::event::kind::mark, .at_us = at_us, .text = name});
        return *this;
    }
    const trace::run& run() const { return run_; }

private:
    void byte(std::int64_t at_us, source from, std::uint8_t value, trace::role r, char command) {
        run_.events.push_back({.what = trace::event::kind::byte,
                               .at_us = at_us,
                               .from = from,
                               .value = value,
                               .byte_role = r,
                               .command = command,
                               .text = {}});
    }
    trace::run run_;
};

// The speed in the row of the turn at at_us.
double speed_at(const plot::figures& f, double at_s) {
    for (const plot::row& r : f.rows)
        if (std::abs(r.t - at_s) < 1e-9) return r.speed;
    ADD_FAILURE() << "no row at " << at_s;
    return 0;
}

struct speed_case {
    const char* name;
    int slots[5];  // reported 10 ms apart
    char direction;
    double speed;  // at the last of them, in rev/s
};

// clang-format off
const speed_case speeds[] = {
    {"RightAcrossTheWrap", {93, 94, 95, 0, 1},  'r', 4.0 / 0.04 / 96},
    {"LeftAcrossTheWrap",  {2, 1, 0, 95, 94},   'l', -4.0 / 0.04 / 96},
    {"RightTwoSlotsAStep", {90, 92, 94, 0, 2},  'r', 8.0 / 0.04 / 96},
    {"UndefinedShorterWay", {2, 1, 0, 95, 94},  0x00, -4.0 / 0.04 / 96},
    {"LeftReportedCounts", {10, 12, 14, 16, 18}, 'l', -(4.0 * 94) / 0.04 / 96},
};
// clang-format on

class Speed : public ::testing::TestWithParam<speed_case> {};

TEST_P(Speed, IsTheSlotsCountedOverTheirTime) {
    made_up_run run;
    for (int i = 0; i < 5; ++i) run.turn(1'000'000 + i * 10'000, GetParam().slots[i], GetParam().direction);
    const plot::figures f = plot::figures_of(run.run());
    EXPECT_NEAR(speed_at(f, 1.04), GetParam().speed, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Steps, Speed, ::testing::ValuesIn(speeds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Speed, CountsTheQuarterSecondBeforeAStep) {
    made_up_run run;
    // Steps 50 ms apart for half a second, then 10 ms apart: at the end only the quarter second
    // of fast steps counts (and the step that begins it).
    int slot = 0;
    std::int64_t at = 0;
    for (; at <= 500'000; at += 50'000) run.turn(at, slot++, 'r');
    for (int i = 0; i < 30; ++i, at += 10'000) run.turn(at, slot++ % 96, 'r');
    const plot::figures f = plot::figures_of(run.run());
    EXPECT_NEAR(f.rows.back().speed, 1.0 / 0.01 / 96, 1e-6);
}

struct pause_case {
    const char* name;
    char direction;
    int step;  // of the slots before the pause
};

class SpeedInAPause : public ::testing::TestWithParam<pause_case> {};

// In both directions the bound of one slot over the pause's time takes over from the speed
// before it, with the sign of the direction.
TEST_P(SpeedInAPause, FallsAndIsZeroAfterASecondWithoutAStep) {
    const double sign = GetParam().direction == 'r' ? 1 : -1;
    made_up_run run;
    for (int i = 0; i < 10; ++i) run.turn(i * 10'000, (50 + GetParam().step * i) % 96, GetParam().direction);
    const int last = (50 + GetParam().step * 9) % 96;
    for (std::int64_t at = 100'000; at <= 2'000'000; at += 1000) run.turn(at, last, GetParam().direction);
    const plot::figures f = plot::figures_of(run.run());
    const double running = sign / 0.01 / 96;
    EXPECT_NEAR(speed_at(f, 0.09), running, 1e-6);
    EXPECT_NEAR(speed_at(f, 0.09 + 0.1), sign / 0.1 / 96, 1e-6) << "at most one slot in the pause";
    EXPECT_NEAR(speed_at(f, 0.09 + 0.5), sign / 0.5 / 96, 1e-6);
    EXPECT_EQ(speed_at(f, 0.09 + 1.1), 0) << "standing";
}

INSTANTIATE_TEST_SUITE_P(Directions, SpeedInAPause,
                         ::testing::Values(pause_case{"Right", 'r', 1}, pause_case{"Left", 'l', 95}),
                         [](const auto& info) { return std::string(info.param.name); });

// A pause of any length adds a row each tenth of a second only until the carousel stands: a
// time far out (here 20 days) costs no memory.
TEST(Pause, AddsNoRowsOnceTheCarouselStands) {
    made_up_run run;
    run.turn(0, 5, 'r').turn(10'000, 6, 'r').mark(20LL * 24 * 3600 * 1'000'000, "timeout");
    const plot::figures f = plot::figures_of(run.run());
    ASSERT_LE(f.rows.size(), 15u);
    EXPECT_EQ(f.rows[f.rows.size() - 2].speed, 0) << "the last row of the pause shows the standstill";
    EXPECT_EQ(f.rows.back().event, "timeout");
    EXPECT_EQ(f.rows.back().t, 20.0 * 24 * 3600);
}

TEST(Pause, RowsShowTheStateBeforeTheEventThatEndsIt) {
    made_up_run run;
    run.turn(0, 5, 'r').turn(10'000, 6, 'r').command(350'000, 'e', 30);
    const plot::figures f = plot::figures_of(run.run());
    std::vector<std::string> rows;
    for (const plot::row& r : f.rows) rows.push_back(std::to_string(r.t).substr(0, 4) + " " + std::to_string(r.energy));
    EXPECT_EQ(rows, (std::vector<std::string>{"0.00 0", "0.01 0", "0.11 0", "0.21 0", "0.31 0", "0.35 30"}));
}

TEST(Marks, StandAtTheSlotReportedLastBeforeThem) {
    made_up_run run;
    run.command(0, 'e', 40).turn(100, 80, 'r').command(200, 's').turn(300, 85, 'r').command(400, 'e', 30);
    run.turn(500, 92, 'r').command(600, 'e', 25).turn(700, 94, 'r').command(800, 'e', 20);
    run.turn(900, 0, 'r').mark(900, "stop_arrived").command(1000, 'e', 0).mark(2000, "emergency_stop");
    run.command(2000, 'e', 0).mark(3000, "timeout");
    const plot::figures f = plot::figures_of(run.run());
    std::vector<std::string> marks;
    for (const plot::mark& m : f.marks)
        marks.push_back(m.what + (m.what == "ramp" ? " " + std::to_string(m.value) : "") + " at " +
                        std::to_string(m.slot));
    EXPECT_EQ(marks,
              (std::vector<std::string>{"stop_requested at 80", "ramp 30 at 85", "ramp 25 at 92", "ramp 20 at 94",
                                        "stop_arrived at 0", "emergency_stop at 0", "timeout at 0"}))
        << "the energy 0 at the arrival and after 'n' is no ramp step";
    std::vector<std::string> events;
    for (const plot::row& r : f.rows)
        if (!r.event.empty()) events.push_back(r.event + " " + std::to_string(r.energy));
    EXPECT_EQ(events, (std::vector<std::string>{"energy 40 40", "stop_requested 40", "ramp 30 30", "ramp 25 25",
                                                "ramp 20 20", "stop_arrived 20", "energy 0 0", "emergency_stop 0",
                                                "energy 0 0", "timeout 0"}));
}

// Energy 0 on the way to slot 0 is no step of the ramp: the motor was stopped ('n' or 'q'), and
// the simulator's log shows it without a mark.
TEST(Marks, EnergyZeroDuringTheRampIsNoRampStep) {
    made_up_run run;
    run.command(0, 'e', 40).turn(100, 80, 'r').command(200, 's').turn(300, 85, 'r').command(400, 'e', 30);
    run.command(500, 'e', 0).turn(600, 86, 'r').command(700, 'e', 30);
    const plot::figures f = plot::figures_of(run.run());
    std::vector<std::string> events;
    for (const plot::row& r : f.rows)
        if (!r.event.empty()) events.push_back(r.event);
    EXPECT_EQ(events, (std::vector<std::string>{"energy 40", "stop_requested", "ramp 30", "energy 0", "energy 30"}));
    ASSERT_EQ(f.marks.size(), 2u);
    EXPECT_EQ(f.marks.back().what, "ramp");
    EXPECT_EQ(f.marks.back().value, 30);
}

// An out-of-range slot is no step: the speed falls as in a pause.
TEST(Csv, HasItsHeaderAndOneLinePerRow) {
    made_up_run run;
    run.turn(0, 5, 'r').turn(10'000, 6, 'r').command(20'000, 'm', 'l').turn(30'000, 200, 'x');
    const std::string csv = plot::csv_of(plot::figures_of(run.run()));
    EXPECT_EQ(csv,
              "time_s,slot,speed_rps,energy_percent,direction_commanded,direction_reported,event\n"
              "0.000000,5,0.0000,0,,,\n"
              "0.010000,6,1.0417,0,,r,\n"
              "0.020000,6,1.0417,0,l,r,direction l\n"
              "0.030000,??,0.5208,0,l,r,\n");
}

}  // namespace
