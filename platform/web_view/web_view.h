// SPDX-License-Identifier: GPL-2.0-or-later
// The panel in every browser that opens http://ADDRESS:PORT/: a front-end beside the window or
// the terminal view, view-only, serving the panel's frames (panel_frames.h), whose threads never
// touch the program's state. At every way out, once the motor is off and the viewers got the end
// event, the port is closed.
#pragma once

#include <string>
#include <vector>

struct web_view_settings {
    const char* address = nullptr;  // [ADDRESS:]PORT
    int max_viewers = 250;
    int max_per_address = 32;
    std::vector<std::string> names;  // under which the PC is asked for, beside its own
};

// Opens the port of "[ADDRESS:]PORT" now, so that a port that cannot be used is told before the
// question; false and why not, in a few words. The descriptor limit is raised as far as it may
// be, and the viewers are lowered to what fits beside the program's own files.
bool web_view_listen(const web_view_settings& settings, std::string* why_not);
// Starts serving on the port opened, says where and for how many viewers on standard error, and
// makes initgraph show the screen to the viewers and closegraph end it.
void web_view_install();
