// SPDX-License-Identifier: GPL-2.0-or-later
// The front-end contract: everything a front-end (the window, the view in the terminal, the web
// view, a test's recorder) gets from the platform and gives to it. Several front-ends may show the
// screen at once; none knows of the others or of the panel.
//
// What a front-end gives:
//   a presenter        open (from initgraph) and close (from closegraph), added before initgraph
//   an event pump      while it is open; it shows frames and may take the keys: several may,
//                      and the one started last is the one that waits (see frontend_pump_start)
//   a clean-up         lifecycle_at_leave(leave_stage::graphics_screen, ...): what it must put back
//                      at every way out, after the motor is off and the line is given back; a
//                      stage holds those of LEAVE_STAGE_PARTS (4) parts, and one more aborts
//
// What a front-end gets, all of it on the program's own thread and only inside its pump or its
// presenter:
//   framebuffer(), framebuffer_version()   graphics.h   the 640x480 colour indices, and a count
//                                                        that moves on with every change
//   tile_version(column, row)              graphics.h   the same count for each 8x16 tile
//   palette_rgb(colour)                    graphics.h   the 16 colours
//   paneltext_character_at(column, row)    paneltext.h  the character each text cell was given
//   keyboard_put(code)                     textscreen.h a key code into the key buffer
//   keyboard_take_terminal_input(),
//   keyboard_input_ended()                 textscreen.h the terminal's keys, for a front-end
//                                                        that shows the screen in the terminal
//   request_leave(status), leave_requested() lifecycle.h the user closed the view; the program
//                                                        ends its turn, switches the motor off
//                                                        and leaves with the status
//
// Rules:
//   - Frames are pulled, not pushed: the program never tells a front-end that it drew. A pump
//     looks at framebuffer_version() and copies or shows what changed when a frame is due.
//   - The pumps run only inside kbhit and getch, never while the program waits for the MC's
//     reply, so that a front-end can never delay the line.
//   - A pump never blocks the program, except the pump that takes keys and was started last,
//     which may wait for a key when asked to. Anything it writes to (a terminal, a socket) has a bounded
//     buffer; a reader that stalls is dropped.
//   - A front-end with a thread of its own lets that thread touch only a frame copied in its
//     pump, under its own lock; the program's state stays single-threaded.
#pragma once

#include <string>

// What shows the screen: opened by initgraph, closed by closegraph. close must do nothing when
// the front-end is not open.
struct presenter {
    void (*open)();
    void (*close)();
};
// Adds a front-end's presenter; initgraph opens them in the order added, closegraph closes them
// in the reverse order. Adding one that is there already changes nothing.
void graphics_add_presenter(const presenter* p);
// For tests: no presenter, as at program start.
void graphics_remove_presenters();

// What a pump does with the keys.
enum class pump_role {
    shows_only,  // never takes keys and never waits: wait only says that the program is about
                 // to wait for a key, so the pump brings out what it holds back now
    takes_keys,  // puts the keys into the key buffer and, with wait set, may wait until a key
                 // arrives, the input ends or the program is asked to leave
    adds_keys,   // puts a second station's keys into the key buffer beside those of the key
                 // source, which stays as it is; never waits
};
// The event pump of an open front-end, called as pump(wait) from kbhit (wait false) and from
// getch while no key code is buffered (wait true). Every pump runs on each call, in the order
// started, the one that waits last: the pump that takes keys and was started last. Another pump
// that takes keys is called with wait false; while none takes keys, they come from the terminal.
void frontend_pump_start(void (*pump)(bool wait), pump_role role);
// The pump stops with its front-end; with the last one gone kbhit and getch read the terminal
// directly again.
void frontend_pump_stop(void (*pump)(bool wait));
// For tests: no pumps.
void frontend_pumps_reset();

// ---- a second station ----
// A front-end through which a station drives the panel from afar gives its keys with
// keyboard_put, as the operator's; what no key can do it asks of the program through these,
// called on the program's thread from its pump. The program registers them.
struct panel_reading {
    int slot;              // -1 while no slot of the disc is known
    char direction;        // the direction sensed: 'r', 'l', or 0 while undefined
    int energy;            // in percent, as commanded
    bool emergency_stop;
};
struct station_hooks {
    void (*motor_off)();  // energy 0 on the line and on the panel; not the emergency stop
    void (*station_shown)(const char* address);  // a station drives from there; nullptr: none
    panel_reading (*reading)();
};
void frontend_set_station_hooks(const station_hooks* hooks);
// nullptr while the program has registered none.
const station_hooks* frontend_station_hooks();
// The address of the station that drives the panel now, "" for none: set by the front-end that
// lets it drive, read by those that show the panel, on the program's thread.
void frontend_set_driving_station(const std::string& address);
const std::string& frontend_driving_station();
