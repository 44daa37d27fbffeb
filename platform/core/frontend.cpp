// SPDX-License-Identifier: GPL-2.0-or-later
// The pumps of the open front-ends, run as the keyboard's one event pump.
//
// The keyboard knows a single pump; while any front-end is open it is the one below, which runs
// every front-end's pump in turn and lets only the key source wait.
#include "platform/core/frontend.h"

#include "platform/base/lifecycle.h"
#include "platform/core/textscreen.h"
#include "platform/host/terminal.h"

#include <algorithm>
#include <vector>

namespace {

// A wait for a terminal key looks at requests to leave this often.
constexpr int idle_wait_ms = 100;

struct started_pump {
    void (*pump)(bool wait);
    pump_role role;
};

std::vector<started_pump> pumps;
const station_hooks* program_station_hooks = nullptr;
std::string driving_station;

// The pump that may wait for a key: the last started one that takes keys.
void (*key_source())(bool) {
    const auto last = std::find_if(pumps.rbegin(), pumps.rend(),
                                   [](const started_pump& p) { return p.role == pump_role::takes_keys; });
    return last != pumps.rend() ? last->pump : nullptr;
}

// As kbhit and getch do without a pump: the terminal's keys, waiting for one when asked to.
void take_terminal_keys(bool wait) {
    bool key_waiting = keyboard_take_terminal_input();
    while (wait && !key_waiting && !leave_requested() && !keyboard_input_ended()) {
        terminal_wait_input(idle_wait_ms);
        key_waiting = keyboard_take_terminal_input();
    }
}

void run_pumps(bool wait) {
    void (*const waiting)(bool) = key_source();
    // A copy: a pump may stop itself (a window that could not go on).
    const std::vector<started_pump> running = pumps;
    for (const started_pump& p : running) {
        if (p.pump != waiting) p.pump(p.role == pump_role::shows_only && wait);
    }
    if (waiting != nullptr) {
        waiting(wait);
    } else {
        take_terminal_keys(wait);
    }
}

}  // namespace

void frontend_pump_start(void (*pump)(bool wait), pump_role role) {
    frontend_pump_stop(pump);
    pumps.push_back({pump, role});
    keyboard_set_event_pump(run_pumps);
}

void frontend_pump_stop(void (*pump)(bool wait)) {
    std::erase_if(pumps, [pump](const started_pump& p) { return p.pump == pump; });
    if (pumps.empty()) keyboard_set_event_pump(nullptr);
}

void frontend_pumps_reset() {
    pumps.clear();
    keyboard_set_event_pump(nullptr);
}

void frontend_set_station_hooks(const station_hooks* hooks) { program_station_hooks = hooks; }

const station_hooks* frontend_station_hooks() { return program_station_hooks; }

void frontend_set_driving_station(const std::string& address) { driving_station = address; }

const std::string& frontend_driving_station() { return driving_station; }
