// The terminal's screen as a grid of coloured character cells, written through the escape
// sequences that the terminal's terminfo entry (TERM) gives for moving the cursor, colours, the
// alternate screen and the cursor's visibility.
//
// What is put is collected and goes to the terminal in one write on screen_flush.
#pragma once

#include <string>

// Reads the terminfo entry of the terminal on standard output. False, with the reason, when
// TERM is not set, names no known terminal, or names one that cannot place characters.
bool screen_setup(std::string* why_not);

// The alternate screen, where the terminal has one, cleared black, the cursor hidden.
void screen_enter();
// The normal screen back as it was before screen_enter, with the terminal's own colours and the
// cursor shown; a terminal without an alternate screen is cleared.
void screen_leave();
// For a crash: writes at once what screen_leave would, async-signal-safe.
void screen_leave_at_once();

void screen_clear();
// One character at column and row (from 1) in a colour of the palette (0..15).
void screen_put(int column, int row, char32_t character, int colour);
void screen_flush();

// True when writing the screen's bottom right cell would scroll the screen (a terminal that
// wraps at once, rather than at the next character).
bool screen_scrolls_at_last_cell();
