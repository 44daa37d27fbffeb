// SPDX-License-Identifier: GPL-2.0-or-later
// The record of the line's traffic: every byte the program sends and takes through the serial
// port, with its time and meaning, and the marks of the program's events, in a file in the
// trace format that the simulated MC's log shares (trace/format.h); gzip-compressed where the
// file's name ends in ".gz".
//
// The record costs the program's loop an append to memory per byte and never waits for the
// file: a thread of the trace's own gives the file its lines at least once a second, and at the
// end on every way out; a crash hands over what is buffered. A file that stops taking it (the
// disk full, or the file system frozen for as long as the trace's buffer lasts) stops the record,
// never the program: at the end a message tells where the record stops.
#pragma once

#include "protocol/protocol.h"

#include <cstdint>

// Opens (or makes) the file for the record, which writer (the program's name) heads; the record
// starts when the line opens, and empties the file then. The file is locked for the run, so that
// a second program cannot record into it too. False after a message naming the file and the
// reason, when it cannot be used: no regular file, not writable, in use. A file made here goes
// again when the line never opened.
bool line_trace_to(const char* path, const char* writer);
// Whether path names the record's file, for an output that must go to a file of its own.
bool line_trace_is_file(const char* path);

// For the serial port: the line's opening, its bytes, and a chance to write out what is due.
bool line_trace_recording();
void line_trace_line_opened();
void line_trace_sent(std::uint8_t byte);
void line_trace_received(std::uint8_t byte);
void line_trace_keep_up();
// The program's events among the bytes (timeout, emergency_stop, line_gone, line_back).
void line_trace_mark(protocol::mark m);
