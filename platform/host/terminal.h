// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal behind the text screen: raw byte input and output on standard input and output.
//
// terminal_start puts a terminal into raw mode (no echo, no line editing, no signal from any key
// but Ctrl-C and the quit key, output unchanged so that LF and CR act on their own); the original
// settings come back at every way out: normal exit, exit(), and the signals that end the program.
// Before a message the settings come back too, and raw mode is set again at the next read or write.
#pragma once

#include <cstddef>

void terminal_start();
void terminal_restore();
bool terminal_output_is_tty();
// Writes everything, waiting for room as long as the terminal takes some now and then; once it is lost the rest
// is dropped.
void terminal_write(const char* bytes, std::size_t n);
// Writes what the terminal takes now, without waiting, and returns how many bytes that was; a terminal that has
// gone (hung up) takes everything and drops it.
std::size_t terminal_write_what_fits(const char* bytes, std::size_t n);
// For a crash: writes what the terminal takes now, once, without waiting; async-signal-safe.
void terminal_write_at_once(const char* bytes, std::size_t n);
// How long a terminal may take none of the output waiting for it before it counts as lost: 5 s for one that tells
// its output queue (a console), longer for one that tells none and has room only in chunks (a pseudo-terminal).
int terminal_lost_after_ms();
// True once output has waited terminal_lost_after_ms() with nothing taken. From then on no write waits for the
// terminal, its settings come back without waiting for the output, and messages on standard error do not wait for it
// either where it is standard error too.
bool terminal_output_lost();
// On a lost terminal, drops what was written and not taken yet, so that what comes now finds room: the bytes that
// give the terminal its own screen back. Async-signal-safe.
void terminal_drop_output_not_taken();
// Reads up to n bytes; with wait false it returns 0 at once when nothing is there. Returns -1
// at the end of the input.
long terminal_read(char* bytes, std::size_t n, bool wait);
// Waits up to timeout_ms for input; true when some is there (or the input has ended).
bool terminal_wait_input(int timeout_ms);

// The output terminal's size in character cells; false when it tells none.
bool terminal_size(int* columns, int* rows);
// From the first call on, a resize of the terminal (SIGWINCH) is noted; true once after each.
bool terminal_resized();
