// The record of the line's traffic: every byte the program sends and takes through the serial
// port, with its time and meaning, and the marks of the program's events, in a file in the
// trace format that the simulated MC's log shares (trace/format.h).
//
// The record costs the program's loop an append to memory per byte: the file gets it at least
// once a second, at the end on every way out, and what is buffered on a crash. A file that stops
// taking it (the disk full) stops the record, never the program: at the end a message tells
// where the record stops.
#pragma once

#include <cstdint>

// Opens (or makes) the file for the record; the record starts when the line opens, and empties
// the file then. False after a message naming the file and the reason, when it cannot be used:
// no regular file, not writable. A file made here goes again when the line never opened.
bool line_trace_to(const char* path);

// For the serial port: the line's opening, its bytes, and a chance to write out what is due.
bool line_trace_recording();
void line_trace_line_opened();
void line_trace_sent(std::uint8_t byte);
void line_trace_received(std::uint8_t byte);
void line_trace_keep_up();
// A mark of the trace's fixed words (timeout, emergency_stop).
void line_trace_mark(const char* name);
