// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal's screen as a grid of coloured character cells, written through the escape
// sequences that the terminal's terminfo entry (TERM) gives for moving the cursor, colours, the
// alternate screen and the cursor's visibility. Padding (delays after a sequence) is left out.
//
// What is put is collected and goes to the terminal on screen_flush, without waiting: what the terminal does not
// take at once waits for the next screen_ready_for_frame. Put nothing while the frame before is still waiting.
#pragma once

#include <string>

// Reads the terminfo entry of the terminal on standard output. False, with the reason, when
// TERM is not set, names no known terminal, or names one that cannot place characters.
bool screen_setup(std::string* why_not);

// The alternate screen, where the terminal has one, cleared black, the cursor hidden.
void screen_enter();
// The normal screen back as it was before screen_enter, with the terminal's own colours and the
// cursor shown; a terminal without an alternate screen is cleared. Waits for the frame before as long as the
// terminal takes some of it; on a lost terminal the frame is dropped, also from the terminal's queue, and the bytes
// that leave the screen are tried once.
void screen_leave();
// For a crash: writes at once what screen_leave would, async-signal-safe.
void screen_leave_at_once();

void screen_clear();
// One character at column and row (from 1) in a colour of the palette (0..15).
void screen_put(int column, int row, char32_t character, int colour);
void screen_flush();
// Sends what the terminal has not taken yet of the frame before, without waiting; true when nothing is left.
bool screen_ready_for_frame();

// True when writing the screen's bottom right cell would scroll the screen (a terminal that
// wraps at once, rather than at the next character).
bool screen_scrolls_at_last_cell();
