// SPDX-License-Identifier: GPL-2.0-or-later
// What GET /state answers, on the view's port and on the control port: what the picture shows,
// for scripts and pages that want it as figures.
#pragma once

#include <mutex>
#include <string>

struct panel_state {
    int slot = -1;       // -1 while no slot of the disc is known
    char direction = 0;  // the direction sensed: 'r', 'l', or 0 while undefined
    int energy = 0;      // in percent, as commanded
    bool emergency_stop = false;
    std::string controller;  // the address of the station that drives, "" for none
    bool ended = false;      // the panel has ended
};

// {"slot": 74, "direction": "r", "energy": 30, "emergency_stop": false, "controller": null,
// "ended": false}, with null for what is not known.
std::string panel_state_json(const panel_state& state);

// The state as the program's thread last copied it, for a server's thread to read.
class shared_panel_state {
public:
    void set(const panel_state& state);
    panel_state get() const;

private:
    mutable std::mutex lock_;
    panel_state state_;
};
