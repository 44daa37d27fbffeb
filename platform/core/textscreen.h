// SPDX-License-Identifier: GPL-2.0-or-later
// Text screen and keyboard: the terminal as the PC's text screen, the keyboard as its key buffer.
//
// cprintf writes at the terminal's cursor; LF moves one row down in the same column, CR to column 1.
// Key codes are those of the PC: an ordinary key gives its character code, an extended key two
// codes in turn, 0 and then its scan code (cursor up 72, down 80, right 77, left 75).
// Keys come from the terminal, or from the window while one is open.
#pragma once

enum text_modes { C80 = 3 };

int cprintf(const char* format, ...);
void textcolor(int color);  // 0..15, plus 128 to blink
void textmode(int mode);

int kbhit();   // nonzero when a key code is waiting
int getch();   // waits for the next key code, without echo
int getche();  // the same, with echo on the text screen

// PC scan codes of the extended keys, which come as the codes 0 and then the scan code.
namespace scan_code {
enum : int {
    ctrl_at = 3,
    shift_tab = 15,
    f1 = 59,
    f6 = 64,
    home = 71,
    up = 72,
    page_up = 73,
    left = 75,
    right = 77,
    end = 79,
    down = 80,
    page_down = 81,
    insert = 82,
    del = 83,
    f11 = 133,
    f12 = 134,
};
}  // namespace scan_code

// For key sources: put one key code into the key buffer.
void keyboard_put(int code);
// The window's event pump, the key source in the terminal's place while the window is open:
// kbhit calls it every time and getch while no key code is buffered. It fetches the window's
// events, putting their keys into the key buffer, and presents a frame when one is due; with wait
// set it may block until a key arrives. nullptr gives the terminal back.
void keyboard_set_event_pump(void (*pump_events_and_present)(bool wait));
// For an event pump that shows the screen in the terminal itself, so that the keys still come
// from the terminal: takes what the terminal has, without waiting. True when a key code is
// waiting in the buffer.
bool keyboard_take_terminal_input();
// True once the terminal's input has ended (standard input closed).
bool keyboard_input_ended();

// For tests: an empty key buffer and no key source, the input not ended, the text screen as at
// program start.
void textscreen_reset();
