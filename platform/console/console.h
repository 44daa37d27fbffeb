// SPDX-License-Identifier: GPL-2.0-or-later
// The console as a line-oriented stream, as the PC's C library gives it to a console program:
// text and numbers written to standard output, and whole lines read from standard input.
//
// Output collects in a buffer of 64 KiB, so that a long session piped through costs one write
// per 64 KiB. It is written out when the buffer is full, before every read that
// may wait for input (everything written is on the screen while the program waits for the next
// line), and when the program exits.
//
// A failed read or write ends the program with exit status 1 and a message on standard error
// that names the program, the stream and the reason. A reader that went away (a broken pipe) is
// the normal end of a pipeline: it ends the program with status 1 as well, without a message.
#pragma once

#include <cstddef>

// Names the program in the messages above. Call it before anything else of the console.
void console_start(const char* program_name);

void console_put_char(char c);
void console_write(const char* text);
// value as printf writes it for "%<width>l<type>", type one of d i u x X o (dos_append_integer).
void console_write_number(long value, char type, int width);

// Reads one line into line, which holds size characters with the terminating NUL: at most
// size - 1 characters, up to and including the line end, which is taken from the input but not
// stored. The rest of a longer line stays in the input for the next read. Returns false when
// the input ended before a single character; once it has ended, no read waits for more.
bool console_read_line(char* line, std::size_t size);
