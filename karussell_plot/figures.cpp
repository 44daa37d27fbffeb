// SPDX-License-Identifier: GPL-2.0-or-later
#include "karussell_plot/figures.h"

#include "protocol/protocol.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace plot {

namespace {

constexpr double speed_window_s = 0.25;
constexpr double pause_sample_s = 0.1;
// A second without a slot step is less than a hundredth of a revolution per second: standstill.
constexpr double standstill_after_s = 1.0;

double seconds(std::int64_t us) { return static_cast<double>(us) / 1e6; }

// The letter a figure gives a direction that is neither of the two.
constexpr char UNDEFINED_DIRECTION = 'u';

char direction_letter(std::uint8_t byte) {
    return protocol::is_direction(byte) ? static_cast<char>(byte) : UNDEFINED_DIRECTION;
}

// Signed slots from one reported slot to the next.
int steps_between(int from, int to, char direction) {
    const int forward = (to - from + trace::SLOTS) % trace::SLOTS;
    const int backward = (from - to + trace::SLOTS) % trace::SLOTS;
    if (direction == protocol::RIGHT) return forward;
    if (direction == protocol::LEFT) return -backward;
    return forward <= backward ? forward : -backward;
}

std::string direction_field(char d) {
    if (d == 0) return "";
    if (d == UNDEFINED_DIRECTION) return "undefined";
    return std::string(1, d);
}

std::string slot_field(int slot) {
    if (slot < 0) return "";
    if (slot >= trace::SLOTS) return "??";
    return std::to_string(slot);
}

}  // namespace

figures_maker::figures_maker(const trace::header& facts) { f_.wall_clock_ms = facts.wall_clock_ms; }

void figures_maker::take(const trace::event& e) {
    const double t = seconds(e.at_us);
    if (!saw_bytes_ && e.what == trace::event::kind::byte) {
        f_.start = t;
        saw_bytes_ = true;
    }
    f_.end = std::max(f_.end, t);
    // The rows of a pause before the event show the state before it.
    add_pause_rows_until(t);
    if (e.what == trace::event::kind::mark) return take_mark(e.text, t);
    if (e.what == trace::event::kind::byte) take_byte(e, t);
}

figures figures_maker::finish() {
    add_pause_rows_until(f_.end);
    return std::move(f_);
}

void figures_maker::take_byte(const trace::event& e, double t) {
    if (e.from == trace::source::mc && e.byte_role == trace::role::reply) return take_reply(e, t);
    if (e.from != trace::source::pc) return;
    if (e.byte_role == trace::role::command && e.command == protocol::STOP_AT_SLOT_0) {
        stop_on_its_way_ = true;
        add_mark(t, "stop_requested", 0, "stop_requested");
    } else if (e.byte_role == trace::role::argument && e.command == protocol::ENERGY) {
        take_energy(e.value, t);
    } else if (e.byte_role == trace::role::argument && e.command == protocol::DIRECTION) {
        state_.commanded_direction = direction_letter(e.value);
        add_row(t, std::string("direction ") + state_.commanded_direction);
    }
}

// The marks that the picture shows of those the trace sets; the others (the end, a crash) only
// end the run.
void figures_maker::take_mark(const std::string& name, double t) {
    using protocol::mark;
    const std::optional<mark> m = protocol::mark_named(name);
    if (m == mark::stop_arrived || m == mark::emergency_stop) stop_on_its_way_ = false;
    if (m == mark::stop_arrived || m == mark::timeout || m == mark::emergency_stop) add_mark(t, name, 0, name);
}

// Energy 0 is no step of the ramp but its end, or the motor stopped before the ramp ended (an
// emergency stop that only the line's bytes show, as in the simulator's log).
void figures_maker::take_energy(std::uint8_t value, double t) {
    state_.energy = value;
    if (value == 0) stop_on_its_way_ = false;
    if (stop_on_its_way_)
        add_mark(t, "ramp", value, "ramp " + std::to_string(value));
    else
        add_row(t, "energy " + std::to_string(value));
}

void figures_maker::take_reply(const trace::event& e, double t) {
    if (e.command == protocol::DIRECTION_REQUEST) {
        state_.reported_direction = direction_letter(e.value);
        return;
    }
    const int slot = e.value;
    if (slot == state_.slot) return;
    state_.slot = slot;
    if (slot >= trace::SLOTS) return add_row(t, "");
    count_slot_change(slot, t);
    add_row(t, "");
}

// Out-of-range slots count as no position: the count goes on from the last valid one.
void figures_maker::count_slot_change(int slot, double t) {
    if (!last_valid_slot_) {
        last_valid_slot_ = slot;
        changes_.push_back({t, 0, 0});
        return;
    }
    const long count = changes_.back().count + steps_between(*last_valid_slot_, slot, state_.reported_direction);
    last_valid_slot_ = slot;
    std::size_t j = changes_.size() - 1;
    while (j > 0 && t - changes_[j - 1].t <= speed_window_s) --j;
    const double span = t - changes_[j].t;
    const double speed = span > 0 ? static_cast<double>(count - changes_[j].count) / span / trace::SLOTS : 0;
    changes_.push_back({t, count, speed});
    // A later change counts back a quarter second at most, and at least to this one.
    while (t - changes_.front().t > speed_window_s) changes_.pop_front();
}

double figures_maker::speed_at(double t) const {
    if (changes_.empty()) return 0;
    const slot_change& last = changes_.back();
    if (t <= last.t) return last.speed;
    if (t - last.t > standstill_after_s) return 0;
    const double most = 1.0 / ((t - last.t) * trace::SLOTS);
    return last.speed < 0 ? -std::min(-last.speed, most) : std::min(last.speed, most);
}

// In a pause of the slot count, rows a tenth of a second apart show the speed's bound fall, up
// to the first that shows the carousel standing; a longer pause adds no more.
void figures_maker::add_pause_rows_until(double t) {
    if (changes_.empty()) return;
    const double standing_from = changes_.back().t + standstill_after_s + 1.5 * pause_sample_s;
    for (double s = std::max(changes_.back().t, rows_end_) + pause_sample_s; s < t && s < standing_from;
         s += pause_sample_s)
        push_row(s, "");
}

void figures_maker::add_row(double t, const std::string& event) {
    add_pause_rows_until(t);
    push_row(t, event);
}

void figures_maker::push_row(double t, const std::string& event) {
    row r = state_;
    r.t = t;
    r.speed = speed_at(t);
    r.event = event;
    f_.rows.push_back(r);
    rows_end_ = t;
}

void figures_maker::add_mark(double t, const std::string& what, int value, const std::string& event) {
    f_.marks.push_back({t, what, value, state_.slot});
    add_row(t, event);
}

figures figures_of(const trace::run& run) {
    figures_maker maker(run.facts);
    for (const trace::event& e : run.events) maker.take(e);
    return maker.finish();
}

std::string csv_of(const figures& f) {
    std::string out = "time_s,slot,speed_rps,energy_percent,direction_commanded,direction_reported,event\n";
    char number[64];
    for (const row& r : f.rows) {
        std::snprintf(number, sizeof number, "%.6f,", r.t);
        out += number;
        out += slot_field(r.slot) + ",";
        std::snprintf(number, sizeof number, "%.4f,%d,", r.speed, r.energy);
        out += number;
        out +=
            direction_field(r.commanded_direction) + "," + direction_field(r.reported_direction) + "," + r.event + "\n";
    }
    return out;
}

}  // namespace plot
