// SPDX-License-Identifier: GPL-2.0-or-later
// Messages on standard error, each on a line of its own, and the fatal way out.
//
// A message may come while the text screen is half-way through a line, in colour, with the
// terminal raw: the screen's clean-up stages make room first (the line ended, the colours reset,
// the terminal's own settings back), so the message reads as it would from any other program.
#pragma once

// The program's name, which then starts every message ("leitpult: ..."), as other programs'
// messages do; without one a message stands alone.
void messages_set_program_name(const char* name);
// The name given, or nullptr.
const char* messages_program_name();
// Writes the message and a line end to standard error.
[[gnu::format(printf, 1, 2)]] void message(const char* format, ...);
// A line that goes on from the message before it, without the program's name in front.
[[gnu::format(printf, 1, 2)]] void message_continued(const char* format, ...);
// Writes the message, then ends the program with the exit status through every clean-up stage.
[[noreturn, gnu::format(printf, 2, 3)]] void fatal(int exit_status, const char* format, ...);
