// What a picture of a run shows, worked out from its trace: the slot over time, the speed, the
// commanded energy, the commanded and the reported direction, and the marks of the stop at slot
// 0, the ramp's steps, timeouts and the emergency stop. Times are seconds since time 0 of the run.
#pragma once

#include "trace/reader.h"

#include <string>
#include <vector>

namespace plot {

// One row of the run's table: the state at a moment where something happened, or in a pause
// of the slot count, a tenth of a second apart.
struct row {
    double t = 0;
    int slot = -1;                 // the slot last reported, -1 before any, 96.. out of range
    double speed = 0;              // revolutions per second, positive in right rotation
    int energy = 0;                // percent, as last commanded
    char commanded_direction = 0;  // 'r', 'l', 'u' (undefined) or 0 before any command
    char reported_direction = 0;   // the same for the MC's replies
    std::string event;             // "", "energy 40", "direction r", "stop_requested", "ramp 30",
                                   // "stop_arrived", "timeout", "emergency_stop"
};

struct mark {
    double t = 0;
    std::string what;  // stop_requested, ramp, stop_arrived, timeout, emergency_stop
    int value = 0;     // a ramp step's energy
    int slot = -1;     // the slot last reported before it
};

struct figures {
    std::vector<row> rows;
    std::vector<mark> marks;
    double start = 0;  // the first byte's time
    double end = 0;    // the last event's time
};

// The speed at a slot change is the slots counted over the changes of the quarter second before
// it (at least the one change before) divided by their time, each step counted in the reported
// direction across the wrap from 95 to 0; an undefined direction takes the shorter way. In a
// pause the speed is at most one slot over the time since the last change, and after a second
// without a change (less than a hundredth of a revolution per second) the carousel stands.
figures figures_of(const trace::run& run);

// The rows as CSV, with a header line: time_s, slot, speed_rps, energy_percent,
// direction_commanded, direction_reported, event.
std::string csv_of(const figures& f);

}  // namespace plot
