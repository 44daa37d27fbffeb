// SPDX-License-Identifier: GPL-2.0-or-later
// The serial device behind the modelled UART: what the port's registers need from the outside.
//
// The real implementation is a POSIX serial device through termios; tests put a scripted peer
// in its place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"

// The name the example udev rule gives the carousel's adapter, and the PC's first port.
#define SERIAL_LINE_CAROUSEL_DEVICE "/dev/karussell"
#define SERIAL_LINE_FIRST_DEVICE "/dev/ttyS0"
// The device when none is named: the carousel's adapter where the udev rule has given it its
// name, else the PC's first port.
const char* serial_line_default_device();
// Names the device to use; it is opened on the first access to the port.
void serial_line_select(const char* device);
// For tests: the folder that stands for the file system's root where the port's sysfs is looked
// up and the ports are found ("" for the real one), so that a test's own sysfs can show what the
// line changes there.
void serial_line_select_system_root(const char* root);
// Checks the device without opening it, which would raise its modem lines: a path that is
// missing, no character device, or that this user may not read and write ends the program with
// status 2 and a message naming the device and the reason, the dialout group where permissions
// are the cause, and the serial ports that were found ("no serial ports found" when none were).
void serial_line_check_device();
// Opens the device if it is not open yet, with DTR and RTS off and the lowest receive latency
// the port offers. A device that cannot be opened ends the program with a message naming the
// device and the reason (exit status 2).
void serial_line_open();
bool serial_line_is_open();
// Sets the line's speed and word format; what was received before them is dropped.
void serial_line_configure(const protocol::line_settings& settings);
// DTR and RTS as asked; they stay so through every later change of the line's settings.
void serial_line_set_modem_control(bool dtr, bool rts);
void serial_line_write(std::uint8_t byte);
// True when a byte can be read; waits up to max_wait_ms for one. A line that has gone away
// (hung up) never has a byte, and the wait still takes its time rather than returning at once.
// Bytes written to it are dropped.
bool serial_line_wait_readable(int max_wait_ms);
// Takes the byte that is waiting; when none is, gives the last byte taken once more, as a UART's
// receive buffer does.
std::uint8_t serial_line_read();
// Bytes written straight to the device should the program crash while the line is open; at most
// eight are kept. It may be given anew at any time, also inside the crash handler.
void serial_line_send_on_crash(const std::uint8_t* bytes, std::size_t count);
// After the line was open: what the user could do about a receive latency higher than the port
// offers ("latency timer 16 ms; ..."), for a note once the program is done; "" when there is
// nothing to tell.
const char* serial_line_latency_note();

// ---- a line that goes away ----
// Whether the line hung up, as an adapter that was pulled out does: poll reported POLLHUP or
// POLLERR, a read gave end of file or EIO, or a write EIO. Known at once, without waiting for a
// reply; false again once the line is set up anew.
bool serial_line_hung_up();
// How long a line that hung up is waited for to come back, in seconds; 0: it is not waited for.
// Only a USB adapter can come back: for any other line the wait is 0, whatever was set.
void serial_line_set_return_wait(unsigned seconds);
unsigned serial_line_return_wait();
enum class serial_line_return {
    back,        // the adapter is back and the line is set up on it as at the start
    not_back,    // it did not come back within the wait
    not_waited,  // no waiting was asked for
    left,        // keep_waiting said no: the program is leaving
};
// Waits for the adapter of a line that hung up: looks a few times a second for it (also under
// another name), and sets the line up again on it as at the start: speed and word format, raw
// mode, the modem lines, exclusive use, the lowest latency. keep_waiting is asked at least every
// 50 ms, so that the program's keys stay alive; its false ends the wait at once.
serial_line_return serial_line_wait_for_return(bool (*keep_waiting)());
// The device the line was first opened on, for messages.
const char* serial_line_first_device();
