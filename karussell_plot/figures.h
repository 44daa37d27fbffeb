// SPDX-License-Identifier: GPL-2.0-or-later
// What a picture of a run shows, worked out from its trace: the slot over time, the speed, the
// commanded energy, the commanded and the reported direction, and the marks of the stop at slot
// 0, the ramp's steps, timeouts and the emergency stop. Times are seconds since time 0 of the run.
#pragma once

#include "trace/reader.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace plot {

// The times that a run can have: within 30 days of its time 0, in microseconds.
constexpr std::int64_t LATEST_TIME_US = 30LL * 24 * 3600 * 1'000'000;

// One row of the run's table: the state at a moment where something happened, or in a pause
// of the slot count, a tenth of a second apart until the carousel stands.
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
    // The wall-clock time of time 0, in milliseconds since 1970 UTC, where the header has it.
    std::optional<std::int64_t> wall_clock_ms = std::nullopt;
};

// The speed at a slot change is the slots counted over the changes of the quarter second before
// it (at least the one change before) divided by their time, each step counted in the reported
// direction across the wrap from 95 to 0; an undefined direction takes the shorter way. In a
// pause the speed is at most one slot over the time since the last change, and after a second
// without a change (less than a hundredth of a revolution per second) the carousel stands.
//
// The figures are worked out event by event as the trace is read: what is kept is the run's
// rows and marks, never its events.
class figures_maker {
public:
    figures_maker() = default;
    // For the run that the header starts.
    explicit figures_maker(const trace::header& facts);
    // The run's next event; times are within LATEST_TIME_US of time 0.
    void take(const trace::event& e);
    // Whether a byte of the line was among the events.
    bool saw_bytes() const { return saw_bytes_; }
    // The figures of the events taken; the maker is used up.
    figures finish();

private:
    struct slot_change {
        double t;
        long count;  // slots counted since the first report, signed
        double speed;
    };

    void take_byte(const trace::event& e, double t);
    void take_mark(const std::string& name, double t);
    void take_energy(std::uint8_t value, double t);
    void take_reply(const trace::event& e, double t);
    void count_slot_change(int slot, double t);
    double speed_at(double t) const;
    void add_pause_rows_until(double t);
    void add_row(double t, const std::string& event);
    void push_row(double t, const std::string& event);
    void add_mark(double t, const std::string& what, int value, const std::string& event);

    figures f_;
    row state_;
    std::deque<slot_change> changes_;  // the last and those of the quarter second before it
    std::optional<int> last_valid_slot_;
    bool saw_bytes_ = false;
    bool stop_on_its_way_ = false;
    double rows_end_ = 0;
};

// The figures of a whole run at once.
figures figures_of(const trace::run& run);

// The rows as CSV, with a header line: time_s, slot, speed_rps, energy_percent,
// direction_commanded, direction_reported, event.
std::string csv_of(const figures& f);

}  // namespace plot
