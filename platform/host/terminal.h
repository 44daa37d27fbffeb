// The terminal behind the text screen: raw byte input and output on standard input and output.
//
// terminal_start puts a terminal into raw mode (no echo, no line editing, no signal from any key
// but Ctrl-C and the quit key, output unchanged so that LF and CR act on their own); the original
// settings come back at every way out: normal exit, exit(), and the signals that end the program.
#pragma once

#include <cstddef>

void terminal_start();
void terminal_restore();
bool terminal_output_is_tty();
void terminal_write(const char* bytes, std::size_t n);
// Reads up to n bytes; with wait false it returns 0 at once when nothing is there. Returns -1
// at the end of the input.
long terminal_read(char* bytes, std::size_t n, bool wait);
// Waits up to timeout_ms for input; true when some is there (or the input has ended).
bool terminal_wait_input(int timeout_ms);

// The output terminal's size in character cells; false when it tells none.
bool terminal_size(int* columns, int* rows);
// From the first call on, a resize of the terminal (SIGWINCH) is noted; true once after each.
bool terminal_resized();
