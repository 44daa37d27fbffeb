// A terminal device of the host as one end of a serial line, through termios: opening it,
// holding it for one program, raw mode at given line settings, and giving back the settings it
// had. Every program and tool that opens a line sets it up here, so that they all agree on what
// a line is.
//
// The calls report what happened and decide nothing: which outcome ends a program, with which
// message and exit status, is the caller's.
#pragma once

#include <termios.h>

// A line's settings.
struct tty_line_settings {
    unsigned baud;       // bits per second, one of the speeds termios names
    unsigned data_bits;  // 5..8
    char parity;         // 'N', 'O', 'E', 'M' or 'S'
    unsigned stop_bits;  // 1 or 2
    // How a read on a blocking descriptor waits (termios VMIN and VTIME): for at least
    // read_min_bytes bytes, or read_wait_tenths tenths of a second; 0 and 0 return at once.
    cc_t read_min_bytes;
    cc_t read_wait_tenths;
};

enum class tty_outcome {
    done,
    failed,         // the request failed: error holds errno
    unreadable,     // the device's settings could not be read: error holds errno
    not_offered,    // the driver has no such request (ENOTTY or EINVAL): error holds which
    unknown_speed,  // the speed is none that termios names; the device was left as it was
    not_taken,      // read back, the device has other settings than those asked for
};

struct tty_result {
    tty_outcome outcome;
    int error;  // errno for failed, unreadable and not_offered, else 0
};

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
tty_result tty_set_raw(int fd, const tty_line_settings& settings);
// Raw mode without a line's settings: every byte passes unchanged both ways, the speed and word
// format stay as they are. For an end that is no line of its own, such as a pseudo-terminal's
// master, whose other end sets the line.
tty_result tty_pass_bytes_unchanged(int fd);
// Whether the settings read back (got) are what was asked for (wanted) in everything raw mode
// sets: speed, word format, handshake, CLOCAL and CREAD, the raw flags, VMIN and VTIME.
bool tty_took_settings(const termios& wanted, const termios& got);

// The device's settings as they are, to be given back later.
tty_result tty_save_settings(int fd, termios& saved);

enum class tty_give_back_when {
    at_once,                     // output still queued goes out at the settings given back
    after_queued_output_drained  // output still queued goes out at the line's settings first
};
// Gives the device back as it was found: its saved settings, and no exclusive mode. Only
// async-signal-safe calls, so that a crash handler may give the device back.
void tty_give_back(int fd, const termios& saved, tty_give_back_when when);
