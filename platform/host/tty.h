// SPDX-License-Identifier: GPL-2.0-or-later
// A terminal device of the host as one end of a serial line, through termios: checking it before
// it is opened, opening it, holding it for one program, raw mode at given line settings, the
// modem lines, the lowest receive latency the port offers, and giving back what it had. Every
// program and tool that opens a line sets it up here, so that they all agree on what a line is.
//
// The calls report what happened and decide nothing: which outcome ends a program, with which
// message and exit status, is the caller's.
#pragma once

#include "platform/host/tty_lock_file.h"

#include <climits>
#include <cstddef>
#include <string>
#include <termios.h>

#include "protocol/protocol.h"

// How a read on a blocking descriptor waits (termios VMIN and VTIME): for at least min_bytes
// bytes, or tenths tenths of a second; 0 and 0 return at once.
struct tty_read_wait {
    cc_t min_bytes;
    cc_t tenths;
};
constexpr tty_read_wait TTY_READ_AT_ONCE{0, 0};
constexpr tty_read_wait TTY_READ_A_BYTE{1, 0};

enum class tty_outcome {
    done,
    failed,         // the request failed: error holds errno
    unreadable,     // the device's settings could not be read: error holds errno
    not_offered,    // the driver has no such request (ENOTTY or EINVAL): error holds which
    unknown_speed,  // the speed is none that termios names; the device was left as it was
    not_taken,      // read back, the device has other settings than those asked for
    not_a_device,   // the path is no character device
};

struct tty_result {
    tty_outcome outcome;
    int error;  // errno for failed, unreadable and not_offered, else 0
};

// Whether the path can be opened as a line by this user, found without opening it: an open
// raises DTR and RTS on most serial drivers and may reset the board at the far end, which a
// program that has not yet been told to use the line must not do. done when it is a character
// device this user may read and write; failed with errno when it is missing or not accessible;
// not_a_device otherwise. Whether it is a terminal only the open can tell.
tty_result tty_check_device(const char* path);

// Opens the device for a line: for reading and writing, not as the controlling terminal, closed
// on exec, and non-blocking, so that neither the open nor a read waits for a carrier. The
// descriptor, or -1 with errno set.
int tty_open(const char* path);

// Locks the device (flock) against every other program that locks it, root included. Fails with
// EWOULDBLOCK while another holds the lock; the lock goes with the descriptor's close.
tty_result tty_lock(int fd);

// Exclusive mode (TIOCEXCL): the kernel refuses every further open of the device, except by
// root. It outlives this descriptor while anyone else has the device open (the far end of a
// pseudo-terminal), so it is lifted again when the device is given back. not_offered when the
// driver has no exclusive mode.
tty_result tty_refuse_other_opens(int fd);
// Lifts exclusive mode (TIOCNXCL), whoever set it.
void tty_allow_other_opens(int fd);

// Raw mode at the given settings: every byte passes unchanged both ways (no echo, no line
// editing, no signals from characters, no CR/LF translation, no output processing), without flow
// control in either direction, with the receiver on and the modem lines not watched (CLOCAL,
// CREAD). A driver may take only part of what is asked for and still succeed, so the settings
// are read back: not_taken when they differ from those asked for.
tty_result tty_set_raw(int fd, const protocol::line_settings& settings, tty_read_wait read_wait);
// The speed the line's settings name, in bits per second; 0 when they cannot be read or name a
// speed outside the table. On a pseudo-terminal's master it is the speed its other end set.
unsigned tty_line_speed(int fd);
// Raw mode without a line's settings: every byte passes unchanged both ways, the speed and word
// format stay as they are. For an end that is no line of its own, such as a pseudo-terminal's
// master, whose other end sets the line.
tty_result tty_pass_bytes_unchanged(int fd);
// Whether termios names the speed, in bits per second: the speeds a line may be set to.
bool tty_speed_named(unsigned baud);
// Whether the settings read back (got) are what was asked for (wanted) in everything raw mode
// sets: speed, word format, handshake, CLOCAL and CREAD, the raw flags, VMIN and VTIME.
bool tty_took_settings(const termios& wanted, const termios& got);

// Sets DTR and RTS as asked, both off for a line without modem control. The open raises them on
// most drivers, and so does a change of speed away from 0 baud. not_offered when the driver has
// no modem lines (a pseudo-terminal); a line that has hung up (EIO) counts as such too.
tty_result tty_set_modem_lines(int fd, bool dtr, bool rts);

// The device's settings as they are, to be given back later.
tty_result tty_save_settings(int fd, termios& saved);

enum class tty_give_back_when {
    at_once,                     // output still queued goes out at the settings given back
    after_queued_output_drained  // output still queued goes out at the line's settings first
};
// Gives the device back as it was found: its saved settings, and no exclusive mode. Only
// async-signal-safe calls, so that a crash handler may give the device back.
void tty_give_back(int fd, const termios& saved, tty_give_back_when when);

// What the lowest receive latency changed, to be given back. Filled by tty_ask_lowest_latency;
// everything tty_give_back_latency needs is held here, so that it can run in a crash handler.
struct tty_latency_found {
    bool low_latency_set_here = false;  // the port flag ASYNC_LOW_LATENCY was off and was set
    int fifo_trigger_file = -1;         // the UART's rx_trig_bytes, open while it is changed
    char fifo_trigger_before[16] = {};  // its value as found
    std::size_t fifo_trigger_before_length = 0;
};

// The receive latency in force after asking for the lowest.
struct tty_latency_state {
    // The port flag: done when in force, not_offered when the driver has no such request
    // (ENOTTY, EOPNOTSUPP, EINVAL), failed when it refused it (EPERM and the like).
    tty_result low_latency;
    int fifo_trigger_bytes = -1;           // an 8250 UART's receive FIFO trigger level; -1: none
    bool fifo_trigger_needs_root = false;  // it is above 1 because this user may not write it
    int latency_timer_ms = -1;             // a USB adapter's latency timer; -1: none
    char sysfs_folder[256] = {};           // the tty's folder in sysfs ("/sys/class/tty/ttyS0")
};

// Asks the port for the lowest receive latency it offers: the port flag ASYNC_LOW_LATENCY (a USB
// adapter's driver then sets its latency timer to 1 ms), and on an 8250 UART whose rx_trig_bytes
// this user may write, a receive FIFO trigger of 1 byte, so that a single reply byte is passed on
// at once instead of after the UART's receive timeout. A port that offers neither is used as it
// is. root is the file system's root, "" for the real one; tests give a folder with a sysfs of
// their own.
tty_latency_state tty_ask_lowest_latency(int fd, tty_latency_found& found, const char* root = "");
// Gives back what tty_ask_lowest_latency changed, once. Only async-signal-safe calls. A change of
// the FIFO trigger empties the UART's FIFOs, so output still queued must have gone out first.
void tty_give_back_latency(int fd, tty_latency_found& found);
// A line for the user when the latency is higher than the port could give and the user can do
// something about it (root can set the latency timer or the FIFO trigger); false, and no text,
// when there is nothing to tell.
bool tty_latency_note(const tty_latency_state& state, char* text, std::size_t size);

// The whole opening of a line, step by step, in the order every program that opens one keeps.
enum class tty_step {
    check,          // the path: a character device of the tty kind that this user may read and write
    lock_file,      // no live program holds the line's UUCP lock file; ours made where we may
    open,           // tty_open
    terminal,       // the descriptor is a terminal
    lock,           // tty_lock
    exclusive,      // tty_refuse_other_opens
    save_settings,  // tty_save_settings
    line_settings,  // tty_set_raw, where settings were asked for
    modem_lines,    // tty_set_modem_lines
};

// How an opening (or the check before it) went: the step that failed and what it found.
struct tty_opening {
    tty_step step = tty_step::check;
    tty_result result{tty_outcome::done, 0};
    tty_holder holder;             // who holds the line, when the step found it in use
    protocol::line_settings settings{};  // what line_settings asked for
    bool ok() const { return result.outcome == tty_outcome::done; }
    // Whether the line was found in use by another program.
    bool in_use() const;
};

// What to open a line with.
struct tty_open_request {
    const protocol::line_settings* settings = nullptr;  // raw mode at these settings; nullptr: left as found
    tty_read_wait read_wait = TTY_READ_AT_ONCE;         // how reads wait in raw mode
    bool dtr = false;                             // the modem lines; both off for a line
    bool rts = false;                             // without modem control
    const char* root = "";                        // the file system's root, "" for the real one
};

// A line as tty_open_line leaves it, with everything needed to give it back: filled by the
// opening, and read by the giving back, which may run in a crash handler.
struct tty_line {
    int fd = -1;
    termios saved{};
    bool exclusive_set = false;
    bool settings_saved = false;
    tty_latency_found latency_found;
    tty_latency_state latency{};
    char own_lock_file[PATH_MAX] = {};  // the lock file made here, removed again at the end
};

// Whether the path could be opened as a line, found without opening it (an open raises DTR and
// RTS): the steps check and lock_file, without making a lock file. A character device that sysfs
// places in another subsystem than tty (/dev/null, /dev/zero) is not_a_device here already.
tty_opening tty_check_line(const char* path, const char* root = "");

// The whole opening: check, lock file, open, terminal, lock, exclusive mode, the settings saved,
// the line's settings where asked for, the modem lines as asked, the lowest receive latency the
// port offers, and both queues flushed of what the line held from before. On success the line
// is ready; on failure everything done so far is undone and the opening names the failed step.
// Reopening a line (after a hang-up) is the same call.
tty_opening tty_open_line(const char* path, const tty_open_request& request, tty_line& line);

// Gives the line back as it was found (its settings, the latency, no exclusive mode) and removes
// the lock file made here; the descriptor stays open. Once; only async-signal-safe calls.
void tty_give_back_line(tty_line& line, tty_give_back_when when);
// tty_give_back_line, then the descriptor is closed.
void tty_close_line(tty_line& line, tty_give_back_when when);

// A change of an open line's settings that failed, as the step line_settings of an opening, so
// that tty_unusable_text words it.
tty_opening tty_settings_failure(const protocol::line_settings& settings, tty_result result);

// What the user needs to hear of a line that cannot be used, in lines: the first
// "PATH: REASON", then the hints, and where another port could be meant, the ports found
// (listed lines are indented by two spaces below the line that names them). root as above.
std::string tty_unusable_text(const char* path, const tty_opening& failure, const char* root = "");
