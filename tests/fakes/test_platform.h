// SPDX-License-Identifier: GPL-2.0-or-later
// The test platform: stands in for the clock, the serial device and the terminal, so that the
// programs' functions run in a test with a settable clock, a scripted serial peer that logs every
// byte, and a terminal whose input is typed by the test and whose output is captured.
// Graphics and panel text are the real in-memory framebuffer.
#pragma once

#include "platform/host/serial_line.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_platform {

// Puts everything back as at program start: clock at 12:00:00.00, line closed and unconfigured,
// no peer, empty logs, empty terminal input and output. The framebuffer is not touched.
void reset();

// ---- clock ----
void set_time(int hour, int minute, int second, int hsecond = 0);
void advance_ms(unsigned ms);
// Milliseconds since midnight of the test clock.
unsigned long long now_ms();

// ---- serial line ----
// What happened on the line, in order: bytes the PC sent and the delays between them.
struct line_event {
    enum kind_t { sent, delay, gone, back } kind;  // gone, back: the line hung up, and came back
    std::uint8_t byte;  // for sent
    unsigned ms;        // for delay
    bool operator==(const line_event&) const = default;
};
std::vector<line_event> line_log();
// Just the bytes the PC sent, in order.
std::vector<std::uint8_t> sent_bytes();
void clear_line_log();
// A byte from the peer: waits for the PC to read it.
void peer_sends(std::uint8_t byte);
// Called with every byte the PC sends (after it is logged); may call peer_sends.
void set_peer(std::function<void(std::uint8_t)> on_byte);
// Called on every wait for a byte that finds none, with the wait's longest time. By default it
// advances the clock by that time, so a silent peer times out without real waiting.
void set_idle_wait(std::function<void(int max_wait_ms)> on_idle);
int reads_of_receive_buffer();
bool line_opened();
protocol::line_settings configured_settings();
int configure_calls();
bool dtr();
bool rts();
// What the program asked to go out on the line should it crash.
std::vector<std::uint8_t> bytes_sent_on_crash();
// The line hangs up now, as a pulled adapter: bytes written are dropped (not logged), none
// arrive, until a wait for its return brings it back.
void hang_up();
// Called with every byte the PC sends, after it is logged and before the peer gets it, which it
// does not when the watch hung the line up.
void set_sent_watch(std::function<void(std::uint8_t)> on_byte);
// What a wait for the line's return does: called with the program's keep_waiting; back sets the
// line up again. By default the line does not come back (not_back, at once).
void set_line_return(std::function<serial_line_return(bool (*keep_waiting)())> on_wait);
// How often the program waited for the line, and how often it was set up again.
int return_waits();
int line_set_up_again();
unsigned return_wait_seconds();

// ---- terminal ----
// Bytes arriving on the terminal's input. Each call is one arrival: a read takes bytes of one
// arrival at most, so a key's escape sequence typed in two calls comes in two reads.
void type(const std::string& bytes);
void end_input();               // the terminal's input ends after what was typed
std::string terminal_output();  // everything written to the terminal
void clear_terminal_output();
void set_output_is_tty(bool tty);  // false by default: no colour sequences are written

}  // namespace test_platform
