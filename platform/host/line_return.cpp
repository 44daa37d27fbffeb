// SPDX-License-Identifier: GPL-2.0-or-later
// Waiting for the adapter of a line that hung up. sysfs is looked at a few times a second; the
// program's keys are asked more often, so that leaving takes no longer than a key press.
//
// A device node that the kernel has just made may not have its group's rights yet (udev sets them
// a moment later), so a refused open (EACCES) is tried again for a few seconds before the device
// is given up on.
#include "platform/host/serial_line.h"
#include "platform/host/serial_line_reopen.h"

#include "platform/host/monotonic_time.h"

#include <cerrno>
#include <map>
#include <string>

namespace {

constexpr unsigned key_look_ms = 50;
constexpr unsigned looks_per_sysfs_look = 4;  // sysfs five times a second
constexpr unsigned refused_open_retry_ms = 5000;

unsigned return_wait_s = 60;

bool past(const timespec& deadline) { return ms_until(deadline) == 0; }

bool refused(const tty_opening& opening) {
    return opening.result.outcome == tty_outcome::failed && opening.result.error == EACCES;
}

// Devices whose open was refused, and until when to try them again.
class refused_devices {
public:
    bool given_up(const std::string& path) const {
        const auto found = until_.find(path);
        return found != until_.end() && past(found->second);
    }
    void note(const std::string& path) { until_.try_emplace(path, deadline_after(refused_open_retry_ms)); }

private:
    std::map<std::string, timespec> until_;
};

// One look: true once the line is set up again on the adapter.
bool try_to_set_up_again(refused_devices& refused_here) {
    const std::string path = line_adapter_find(serial_line_adapter(), serial_line_system_root());
    if (path.empty() || refused_here.given_up(path)) return false;
    const tty_opening opened = serial_line_reopen(path.c_str());
    if (opened.ok()) return true;
    if (refused(opened)) refused_here.note(path);
    return false;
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
    refused_devices refused_here;
    for (unsigned look = 0;; ++look) {
        if (!keep_waiting()) return serial_line_return::left;
        if (look % looks_per_sysfs_look == 0 && try_to_set_up_again(refused_here)) return serial_line_return::back;
        if (past(give_up)) return serial_line_return::not_back;
        sleep_until(deadline_after(key_look_ms));
    }
}
