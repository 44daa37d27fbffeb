// SPDX-License-Identifier: GPL-2.0-or-later
// The check's end of the line to the MC: the panel's serial line (the same device checks, line
// settings, low latency and exclusive use), with the design's 1 ms pause behind each command byte,
// timed bytes, and energy 0 sent on every way out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace mc_check {

// Seconds since the check began, on the monotonic clock, without the time mc_check was stopped.
double now();
// How often mc_check was stopped (Ctrl-Z, kill -TSTP, kill -STOP) and went on since it began. A
// kill -STOP cannot be caught: the motor runs on through it.
int stops_so_far();

// Checks and opens the device, sets it to the panel's line settings, and from then on sends
// energy 0 on every way out, a crash included; a command cut short by it is finished harmlessly
// first. A device that cannot be used ends the program with status 2 and the reason.
void open_line(const char* device);
// Sets the line to another speed, in the panel's word format.
void set_speed(unsigned baud);
// After the line was open: what the user could do about its receive latency, "" for nothing.
const char* latency_note();

// A command byte and its arguments, each followed by the MC's 1 ms pause.
void send_paced(std::initializer_list<std::uint8_t> bytes);
// A request byte, without a pause: its reply is awaited at once.
void send_request(std::uint8_t byte);
// The direction the MC reported last: a way out that finishes a cut 'm' command gives it this.
void note_direction(std::uint8_t direction);
// The line has gone away (hung up, the adapter pulled): nothing comes any more.
bool line_gone();

struct timed_byte {
    std::uint8_t byte;
    double at;
};
// The next byte from the MC, waiting up to wait_s for it; none when the wait ended without one,
// when a request to leave came (looked at before each byte, so that a stream of bytes cannot
// hold the check), or when the line has gone away.
std::optional<timed_byte> next_byte(double wait_s);

}  // namespace mc_check
