// SPDX-License-Identifier: GPL-2.0-or-later
// Waiting for the adapter of a line that hung up. sysfs is looked at a few times a second; the
// program's keys are asked more often, so that leaving takes no longer than a key press.
#include "platform/host/serial_line.h"
#include "platform/host/serial_line_reopen.h"

#include "platform/host/monotonic_time.h"

#include <string>

namespace {

constexpr unsigned key_look_ms = 50;
constexpr unsigned looks_per_sysfs_look = 4;  // sysfs five times a second

unsigned return_wait_s = 60;

bool past(const timespec& deadline) { return ms_until(deadline) == 0; }

// One look: true once the line is set up again on the adapter. A device that refused the open
// (its node not yet given its group by udev, or given it only much later) is tried again at the
// next look, for as long as the wait lasts: an open that is refused is cheap.
bool try_to_set_up_again() {
    const std::string path = line_adapter_find(serial_line_adapter(), serial_line_system_root());
    return !path.empty() && serial_line_reopen(path.c_str()).ok();
}

// Only a USB adapter can be pulled out and plugged back in. Any other line that hung up is gone
// for good: a pseudo-terminal (a new one under its number is another line, its far end a
// simulator or a bridge to the network that ended), and a port of the PC itself.
bool line_can_come_back() { return serial_line_adapter().usb(); }

}  // namespace

void serial_line_set_return_wait(unsigned seconds) { return_wait_s = seconds; }

unsigned serial_line_return_wait() { return line_can_come_back() ? return_wait_s : 0; }

serial_line_return serial_line_wait_for_return(bool (*keep_waiting)()) {
    if (serial_line_return_wait() == 0) return serial_line_return::not_waited;
    serial_line_let_go();
    const timespec give_up = deadline_after(return_wait_s * 1000);
    for (unsigned look = 0;; ++look) {
        if (!keep_waiting()) return serial_line_return::left;
        if (look % looks_per_sysfs_look == 0 && try_to_set_up_again()) return serial_line_return::back;
        if (past(give_up)) return serial_line_return::not_back;
        sleep_until(deadline_after(key_look_ms));
    }
}
