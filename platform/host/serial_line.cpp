// The serial line on a POSIX serial device through termios.
//
// The device is checked before it is opened, held exclusively while the program runs, set to
// raw mode so that every byte passes unchanged, with DTR and RTS off and the lowest receive
// latency the port offers, and given back as it was found at exit. All I/O is non-blocking and
// waits in poll(), so that waiting for a byte costs no CPU and a byte is taken as soon as it
// arrives. A device that goes away during the run (hung up, unplugged) is not an error here: it
// simply never has a byte, and the program's reply timeout reports it.
#include "platform/host/serial_line.h"

#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/host/monotonic_time.h"
#include "platform/host/serial_ports.h"
#include "platform/host/tty.h"
#include "trace/format.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace {

// How long one byte may wait for room in a full output queue before it is given up: a line
// that takes nothing for that long is carrying nothing, and the missing reply will show it.
constexpr int write_room_wait_ms = 1000;

std::string device_path = "/dev/ttyS0";
std::string system_root;
int device = -1;

termios original_settings{};
bool original_settings_saved = false;
tty_latency_found latency_found;
char latency_note[512] = {};

// DTR and RTS as the program last set them; off from the open on.
bool dtr_raised = false;
bool rts_raised = false;

bool has_lookahead = false;
std::uint8_t lookahead = 0;
std::uint8_t last_byte_read = 0;

const char* device_name() { return device_path.c_str(); }

[[noreturn]] void fail(const char* reason, const char* hint = nullptr) {
    if (hint) fatal(2, "%s: %s (%s)", device_name(), reason, hint);
    fatal(2, "%s: %s", device_name(), reason);
}

[[noreturn]] void fail_with_errno(int error) {
    if (error == EACCES || error == EPERM) fail(std::strerror(error), tty_access_hint);
    if (error == EBUSY || error == EWOULDBLOCK) fail("in use by another program");
    fail(std::strerror(error));
}

// The device and the reason, the hint where permissions are the cause, and then the ports the
// user could name instead, each a message of its own.
[[noreturn]] void fail_unusable(const char* reason, int error) {
    const bool permissions = error == EACCES || error == EPERM;
    message("%s: %s%s%s%s", device_name(), reason, permissions ? " (" : "", permissions ? tty_access_hint : "",
            permissions ? ")" : "");
    fatal(2, "%s", serial_ports_overview(serial_ports_find(system_root)).c_str());
}

// What goes out straight to the device should the program crash: the program's last command, and before it the
// arguments that a command half sent still waits for, which would otherwise swallow the first bytes of that
// command ('e' taken as the energy 101 %). The handler reads the message in use while the program may be putting
// the other one together; the switch between them is a single store.
constexpr std::size_t longest_crash_message = 8;
constexpr std::size_t most_arguments_owed = 3;
struct crash_bytes {
    std::uint8_t bytes[most_arguments_owed + longest_crash_message];
    std::size_t length;
};
crash_bytes crash_messages[2] = {};
volatile std::sig_atomic_t crash_message_in_use = 0;
std::uint8_t program_crash_message[longest_crash_message];
std::size_t program_crash_message_length = 0;

// The command whose argument bytes are still going out, and the direction the MC has from the last 'm'.
std::uint8_t command_sent = 0;
int arguments_owed = 0;
std::uint8_t direction_in_force = 'r';

// What completes a command without changing anything: energy 0 (the program's own command stops the motor anyway),
// the direction in force, zeros for the time.
std::uint8_t harmless_argument(std::uint8_t command) { return command == 'm' ? direction_in_force : 0; }

void put_crash_message_together() {
    crash_bytes& next = crash_messages[1 - crash_message_in_use];
    next.length = 0;
    for (int i = 0; i < arguments_owed && next.length < most_arguments_owed; ++i) {
        next.bytes[next.length++] = harmless_argument(command_sent);
    }
    std::memcpy(next.bytes + next.length, program_crash_message, program_crash_message_length);
    next.length += program_crash_message_length;
    crash_message_in_use = 1 - crash_message_in_use;
}

void note_byte_sent(std::uint8_t byte) {
    const int owed_before = arguments_owed;
    if (arguments_owed > 0) {
        --arguments_owed;
        if (command_sent == 'm') direction_in_force = byte;
    } else {
        command_sent = byte;
        arguments_owed = trace::argument_count(byte);
    }
    if (arguments_owed != owed_before) put_crash_message_together();
}

// Output still queued (the program's last command) goes out at the line's settings before the
// original ones come back, and before the receive latency is given back, whose FIFO change would
// drop it. The exclusive use ends with the program: while someone else still has the device open
// (the far end of a pseudo-terminal, a daemon) it would keep the next program out.
void restore_original_settings() {
    if (!original_settings_saved) return;
    original_settings_saved = false;
    tty_give_back(device, original_settings, tty_give_back_when::after_queued_output_drained);
    tty_give_back_latency(device, latency_found);
}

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

// flock holds against every other program that locks the device, root included.
void lock_device() {
    const tty_result locked = tty_lock(device);
    if (locked.outcome != tty_outcome::done) fail_with_errno(locked.error);
}

// Exclusive mode makes the kernel refuse any further open by programs that do not lock (root
// excepted). A terminal driver without it leaves the device held by the lock alone.
void refuse_further_opens() {
    const tty_result exclusive = tty_refuse_other_opens(device);
    if (exclusive.outcome == tty_outcome::failed) fail_with_errno(exclusive.error);
}

// The device is opened once and kept until the program ends, so this runs once.
void save_original_settings() {
    const tty_result saved = tty_save_settings(device, original_settings);
    if (saved.outcome != tty_outcome::done) fail_with_errno(saved.error);
    original_settings_saved = true;
    lifecycle_at_leave(leave_stage::line, restore_original_settings, send_crash_message_and_restore);
}

// Pseudo-terminals and some adapters have no modem lines; for them there is nothing to set.
void apply_modem_lines() {
    const tty_result result = tty_set_modem_lines(device, dtr_raised, rts_raised);
    if (result.outcome == tty_outcome::failed) fail_with_errno(result.error);
}

// A port that offers no lower latency is used as it is; what the user could still do about it
// is kept for the end.
void ask_lowest_latency() {
    const tty_latency_state state = tty_ask_lowest_latency(device, latency_found, system_root.c_str());
    tty_latency_note(state, latency_note, sizeof latency_note);
}

// A read returns at once with what is there: the waiting is done in poll().
tty_line_settings raw_line(const line_settings& s) { return {s.baud, s.data_bits, s.parity, s.stop_bits, 0, 0}; }

std::string settings_text(const line_settings& s) {
    return std::to_string(s.baud) + " baud " + std::to_string(s.data_bits) + s.parity + std::to_string(s.stop_bits);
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
    return read_result::line_gone;
}

bool line_gone(short revents) { return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

// What poll reported: a byte (the look-ahead takes it), a line that is gone, or nothing.
read_result take_reported_byte(short revents) {
    if (revents & POLLIN) return read_into_lookahead();
    return line_gone(revents) ? read_result::line_gone : read_result::nothing_yet;
}

}  // namespace

void serial_line_select(const char* path) { device_path = path; }

void serial_line_select_system_root(const char* root) { system_root = root; }

void serial_line_check_device() {
    const tty_result checked = tty_check_device(device_name());
    if (checked.outcome == tty_outcome::not_a_device) fail_unusable("not a serial device", 0);
    if (checked.outcome != tty_outcome::done) fail_unusable(std::strerror(checked.error), checked.error);
}

void serial_line_open() {
    if (device >= 0) return;
    device = tty_open(device_name());
    if (device < 0) fail_with_errno(errno);
    // Checked before the lock: a file that is no terminal (/dev/null) may be locked by others,
    // and "in use" would hide what is wrong with it.
    if (!isatty(device)) fail("not a serial device");
    lock_device();
    refuse_further_opens();
    save_original_settings();
    apply_modem_lines();
    ask_lowest_latency();
}

bool serial_line_is_open() { return device >= 0; }

void serial_line_configure(const line_settings& settings) {
    const tty_result result = tty_set_raw(device, raw_line(settings));
    switch (result.outcome) {
    case tty_outcome::done:
        // A speed set away from 0 baud raises DTR and RTS again.
        apply_modem_lines();
        return;
    case tty_outcome::unknown_speed: fail(("cannot be set to " + settings_text(settings)).c_str());
    case tty_outcome::not_taken: fail(("does not take the line settings " + settings_text(settings)).c_str());
    case tty_outcome::not_a_device: fail("not a serial device");
    case tty_outcome::failed:
    case tty_outcome::unreadable:
    case tty_outcome::not_offered: fail_with_errno(result.error);
    }
}

void serial_line_set_modem_control(bool dtr, bool rts) {
    dtr_raised = dtr;
    rts_raised = rts;
    apply_modem_lines();
}

const char* serial_line_latency_note() { return latency_note; }

// A line that has gone away (EIO, hang-up) takes nothing; the byte is dropped without a word,
// since the reply that does not come reports the line's loss.
void serial_line_write(std::uint8_t byte) {
    const timespec give_up = deadline_after(write_room_wait_ms);
    for (;;) {
        if (::write(device, &byte, 1) == 1) {
            note_byte_sent(byte);
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return;
        pollfd room{device, POLLOUT, 0};
        const int ready = poll(&room, 1, ms_until(give_up));
        if (ready == 0 || (ready < 0 && errno != EINTR) || line_gone(room.revents)) return;
    }
}

bool serial_line_wait_readable(int max_wait_ms) {
    if (has_lookahead) return true;
    const timespec deadline = deadline_after(max_wait_ms);
    for (;;) {
        pollfd incoming{device, POLLIN, 0};
        const int ready = poll(&incoming, 1, ms_until(deadline));
        if (ready <= 0) return false;  // the wait is over, or a signal ended it early
        const read_result result = take_reported_byte(incoming.revents);
        if (result == read_result::byte_taken) return true;
        if (result == read_result::line_gone) {
            // A line that is gone reports so at once every time: the rest of the wait is slept
            // away, so that a caller polling it does not spin.
            sleep_until(deadline);
            return false;
        }
    }
}

void serial_line_send_on_crash(const std::uint8_t* bytes, std::size_t count) {
    program_crash_message_length = std::min(count, longest_crash_message);
    std::memcpy(program_crash_message, bytes, program_crash_message_length);
    put_crash_message_together();
}

std::uint8_t serial_line_read() {
    if (has_lookahead || serial_line_wait_readable(0)) {
        last_byte_read = lookahead;
        has_lookahead = false;
    }
    return last_byte_read;
}
