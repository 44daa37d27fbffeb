// SPDX-License-Identifier: GPL-2.0-or-later
// Serial port: the registers of the PC's first UART (8250/16550 at I/O base 0x3F8) as I/O ports.
//
// Register writes program the line behind the port (divisor, data bits, parity, stop bits, modem
// control); LSR bit 0 reads "a byte is waiting", RBR reads that byte, THR sends one byte.
// A 16-bit access is two byte accesses: the low byte at the port, the high byte at the next one.
// While no byte is waiting, an LSR read may wait a few milliseconds for one instead of returning
// at once, so that a program polling it does not burn a core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"

constexpr unsigned COM1_BASE = 0x3F8;
// The UART's clock divided by 16: the speed that divisor 1 gives.
constexpr unsigned UART_BAUD_AT_DIVISOR_1 = 115200;

void outportb(unsigned port, std::uint8_t value);
void outport(unsigned port, std::uint16_t value);
std::uint8_t inportb(unsigned port);
std::uint16_t inport(unsigned port);

// What goes out on the line, straight to the device, should the program crash (SIGSEGV and the
// like) while nothing else of it can be trusted: the program's way out behind the line's last
// command as far as it went out, which completes a command cut short and leaves the machinery at
// rest. Asked again whenever that command gets further, never in the crash itself.
using crash_way_out_for = protocol::way_out (*)(const protocol::command_progress& progress);
void uart_send_on_crash(crash_way_out_for way_out);

// ---- a line that goes away (the adapter pulled out) ----
// Whether the line behind the port went away. Known at once, without a reply wait.
bool uart_line_gone();
// What the program does while its line is away, and when it is back.
struct line_loss_hooks {
    void (*gone)();          // the wait begins: tell the operator
    bool (*keep_waiting)();  // asked often while waiting: false ends the wait (the program leaves)
    void (*back)();          // the line is set up again as at the start: what the program sends first
};
// Waits for the line to come back, where the program's settings ask for it: true once it is
// back and back() has run; false when it is not waited for, did not come back in time, or
// keep_waiting() said no.
bool uart_wait_for_line(const line_loss_hooks& hooks);
