// SPDX-License-Identifier: GPL-2.0-or-later
// The serial line on a POSIX serial device through termios.
//
// The device is checked before it is opened, held exclusively while the program runs, set to
// raw mode so that every byte passes unchanged, with DTR and RTS off and the lowest receive
// latency the port offers, and given back as it was found at exit. All I/O is non-blocking and
// waits in poll(), so that waiting for a byte costs no CPU and a byte is taken as soon as it
// arrives. A device that goes away during the run (hung up, unplugged) is noted at once; the
// program decides whether to wait for its adapter to come back (line_return.cpp).
#include "platform/host/serial_line.h"

#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/host/line_adapter.h"
#include "platform/host/monotonic_time.h"
#include "platform/host/serial_line_reopen.h"
#include "platform/host/tty.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace {

// How long one byte may wait for room in a full output queue before it is given up: a line
// that takes nothing for that long is carrying nothing, and the missing reply will show it.
constexpr int write_room_wait_ms = 1000;

std::string device_path = SERIAL_LINE_FIRST_DEVICE;
std::string first_device_path;
std::string system_root;
line_adapter adapter;
bool hung_up = false;
// The settings last asked for, to set a line up again with after it came back; baud 0: none yet.
protocol::line_settings configured{};
tty_line line;
// The descriptor of the open line; -1 until it is open.
int& device = line.fd;
char latency_note[512] = {};

// DTR and RTS as the program last set them; off from the open on.
bool dtr_raised = false;
bool rts_raised = false;

bool has_lookahead = false;
std::uint8_t lookahead = 0;
std::uint8_t last_byte_read = 0;

const char* device_name() { return device_path.c_str(); }

[[noreturn]] void fail(const char* reason) { fatal(2, "%s: %s", device_name(), reason); }

[[noreturn]] void fail_with_errno(int error) { fail(std::strerror(error)); }

// Each line of the text a message of its own, but for the indented lines of a list, which go
// with the line that names it.
[[noreturn]] void fail_unusable(const tty_opening& failure) {
    const std::string text = tty_unusable_text(device_name(), failure, system_root.c_str());
    std::vector<std::string> messages;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string part = text.substr(start, end - start);
        if (part.starts_with("  ") && !messages.empty())
            messages.back() += "\n" + part;
        else
            messages.push_back(part);
        start = end + 1;
    }
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) message("%s", messages[i].c_str());
    fatal(2, "%s", messages.empty() ? device_name() : messages.back().c_str());
}

// What goes out straight to the device should the program crash. The program may give a new one
// at any time (as a command's bytes go out): the handler reads the one in use while the other is
// filled, and the switch between them is a single store.
constexpr std::size_t longest_crash_message = 8;
struct crash_bytes {
    std::uint8_t bytes[longest_crash_message];
    std::size_t length;
};
crash_bytes crash_messages[2] = {};
volatile std::sig_atomic_t crash_message_in_use = 0;

// Output still queued (the program's last command) goes out at the line's settings before the
// original ones come back, and before the receive latency is given back, whose FIFO change would
// drop it. The exclusive use ends with the program: while someone else still has the device open
// (the far end of a pseudo-terminal, a daemon) it would keep the next program out.
void restore_original_settings() { tty_give_back_line(line, tty_give_back_when::after_queued_output_drained); }

// Only async-signal-safe calls: the message is written as it is, without waiting for room.
void send_crash_message_and_restore() {
    if (device < 0) return;
    const crash_bytes& message = crash_messages[crash_message_in_use];
    std::size_t sent = 0;
    while (sent < message.length) {
        const ssize_t n = ::write(device, message.bytes + sent, message.length - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    restore_original_settings();
}

// Pseudo-terminals and some adapters have no modem lines; for them there is nothing to set.
void apply_modem_lines() {
    const tty_result result = tty_set_modem_lines(device, dtr_raised, rts_raised);
    if (result.outcome == tty_outcome::failed) fail_with_errno(result.error);
}

enum class read_result { byte_taken, nothing_yet, line_gone };

// Reads one byte that poll reported. End of file and EIO are how a terminal reports a hang-up.
read_result read_into_lookahead() {
    std::uint8_t byte = 0;
    const ssize_t n = ::read(device, &byte, 1);
    if (n == 1) {
        lookahead = byte;
        has_lookahead = true;
        return read_result::byte_taken;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return read_result::nothing_yet;
    hung_up = true;
    return read_result::line_gone;
}

bool line_gone(short revents) {
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
    hung_up = true;
    return true;
}

// How a write to a terminal whose device went away fails.
bool write_error_means_gone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// What poll reported: a byte (the look-ahead takes it), a line that is gone, or nothing.
read_result take_reported_byte(short revents) {
    if (revents & POLLIN) return read_into_lookahead();
    return line_gone(revents) ? read_result::line_gone : read_result::nothing_yet;
}

}  // namespace

const char* serial_line_default_device() {
    return access(SERIAL_LINE_CAROUSEL_DEVICE, F_OK) == 0 ? SERIAL_LINE_CAROUSEL_DEVICE : SERIAL_LINE_FIRST_DEVICE;
}

void serial_line_select(const char* path) { device_path = path; }

void serial_line_select_system_root(const char* root) { system_root = root; }

void serial_line_check_device() {
    const tty_opening checked = tty_check_line(device_name(), system_root.c_str());
    if (!checked.ok()) fail_unusable(checked);
}

// The device is opened once and kept until the program ends. A port that offers no lower
// latency is used as it is; what the user could still do about it is kept for the end.
void serial_line_open() {
    if (device >= 0) return;
    tty_open_request request;
    request.dtr = dtr_raised;
    request.rts = rts_raised;
    request.root = system_root.c_str();
    const tty_opening opened = tty_open_line(device_name(), request, line);
    if (!opened.ok()) fail_unusable(opened);
    lifecycle_at_leave(leave_stage::line, restore_original_settings, send_crash_message_and_restore);
    tty_latency_note(line.latency, latency_note, sizeof latency_note);
    first_device_path = device_path;
    adapter = line_adapter_of(device_name(), system_root.c_str());
}

// The line that hung up is given back (its lock file goes) and closed; the new one is opened as
// at the start, with the settings and modem lines last asked for.
tty_opening serial_line_reopen(const char* path) {
    serial_line_let_go();
    tty_open_request request;
    request.settings = configured.baud != 0 ? &configured : nullptr;
    request.dtr = dtr_raised;
    request.rts = rts_raised;
    request.root = system_root.c_str();
    const tty_opening opened = tty_open_line(path, request, line);
    if (!opened.ok()) return opened;
    device_path = path;
    hung_up = false;
    has_lookahead = false;
    lifecycle_at_leave(leave_stage::line, restore_original_settings, send_crash_message_and_restore);
    tty_latency_note(line.latency, latency_note, sizeof latency_note);
    return opened;
}

void serial_line_let_go() {
    if (device >= 0) tty_close_line(line, tty_give_back_when::at_once);
}

const line_adapter& serial_line_adapter() { return adapter; }

const char* serial_line_system_root() { return system_root.c_str(); }

bool serial_line_hung_up() { return hung_up; }

const char* serial_line_first_device() {
    return first_device_path.empty() ? device_name() : first_device_path.c_str();
}

// A line that hung up stays open for the program: its bytes are dropped until it is back.
bool serial_line_is_open() { return device >= 0 || hung_up; }

// What came in before the line's settings came at the old speed or word format, and is no reply
// at the new ones: it is dropped, so that the first reply is taken from what comes after.
void serial_line_configure(const protocol::line_settings& settings) {
    configured = settings;
    // A read returns at once with what is there: the waiting is done in poll().
    const tty_result result = tty_set_raw(device, settings, TTY_READ_AT_ONCE);
    if (result.outcome != tty_outcome::done) fail_unusable(tty_settings_failure(settings, result));
    tcflush(device, TCIFLUSH);
    has_lookahead = false;
    // A speed set away from 0 baud raises DTR and RTS again.
    apply_modem_lines();
}

void serial_line_set_modem_control(bool dtr, bool rts) {
    dtr_raised = dtr;
    rts_raised = rts;
    apply_modem_lines();
}

const char* serial_line_latency_note() { return latency_note; }

// A line that has gone away (EIO, hang-up) takes nothing; the byte is dropped, and the hang-up
// noted for the program.
void serial_line_write(std::uint8_t byte) {
    if (hung_up) return;
    const timespec give_up = deadline_after(write_room_wait_ms);
    for (;;) {
        if (::write(device, &byte, 1) == 1) return;
        if (errno == EINTR) continue;
        if (write_error_means_gone(errno)) hung_up = true;
        if (errno != EAGAIN) return;
        pollfd room{device, POLLOUT, 0};
        const int ready = poll(&room, 1, ms_until(give_up));
        if (ready == 0 || (ready < 0 && errno != EINTR) || line_gone(room.revents)) return;
    }
}

bool serial_line_wait_readable(int max_wait_ms) {
    if (has_lookahead) return true;
    const timespec deadline = deadline_after(max_wait_ms);
    if (hung_up) {
        sleep_until(deadline);
        return false;
    }
    for (;;) {
        pollfd incoming{device, POLLIN, 0};
        const int ready = poll(&incoming, 1, ms_until(deadline));
        if (ready <= 0) return false;  // the wait is over, or a signal ended it early
        const read_result result = take_reported_byte(incoming.revents);
        if (result == read_result::byte_taken) return true;
        if (result == read_result::line_gone) {
            hung_up = true;
            // A line that is gone reports so at once every time: the rest of the wait is slept
            // away, so that a caller polling it does not spin.
            sleep_until(deadline);
            return false;
        }
    }
}

void serial_line_send_on_crash(const std::uint8_t* bytes, std::size_t count) {
    crash_bytes& next = crash_messages[1 - crash_message_in_use];
    next.length = std::min(count, longest_crash_message);
    std::memcpy(next.bytes, bytes, next.length);
    crash_message_in_use = 1 - crash_message_in_use;
}

std::uint8_t serial_line_read() {
    if (has_lookahead || serial_line_wait_readable(0)) {
        last_byte_read = lookahead;
        has_lookahead = false;
    }
    return last_byte_read;
}
