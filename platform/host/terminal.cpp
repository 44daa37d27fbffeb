// The terminal on standard input and output.
//
// Input is raw: every key's bytes arrive as typed, at once, with nothing echoed; only Ctrl-C and
// the quit key are turned into their signals. Output is left without post-processing, so LF moves one row down in the
// same column and CR to column 1, as on the PC's text screen. Either side may be a pipe or a file instead; then its
// settings are left alone. The settings saved at the start come back at exit; a signal that ends the program does so
// through exit(), after the program has finished its turn.
#include "platform/host/terminal.h"

#include "platform/base/lifecycle.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

constexpr int input_fd = STDIN_FILENO;
constexpr int output_fd = STDOUT_FILENO;
// How long one write may wait for room when someone made the output non-blocking.
constexpr int write_room_wait_ms = 1000;

termios original_input{};
bool input_changed = false;
termios original_output{};
bool output_changed = false;
bool input_ended = false;
volatile std::sig_atomic_t resize_noted = 0;

bool saved_settings(int fd, termios* settings) { return isatty(fd) && tcgetattr(fd, settings) == 0; }

// The interrupt key (Ctrl-C) and the quit key stay signals, so that the operator always has a
// way out that switches the motor off, as SIGINT does. The suspend key does not: a panel stopped
// by it would leave the motor on its last command.
void set_raw_input() {
    termios raw = original_input;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    raw.c_lflag |= ISIG;
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    raw.c_cc[VSUSP] = _POSIX_VDISABLE;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    input_changed = tcsetattr(input_fd, TCSANOW, &raw) == 0;
}

// Input and output are usually the same terminal: the output's settings are taken from what
// was saved before the input was changed, and changed on top of the raw input.
void set_unprocessed_output() {
    termios current;
    if (tcgetattr(output_fd, &current) != 0) {
        return;
    }
    current.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    output_changed = tcsetattr(output_fd, TCSADRAIN, &current) == 0;
}

// Blocks until the input is readable. The leave signals are held back until ppoll waits, so a
// signal that arrives just before the wait still interrupts it instead of being noted unseen.
bool wait_readable_unless_leaving() {
    const sigset_t leave_signals = leave_signal_set();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &leave_signals, &previous);
    bool readable = false;
    if (!leave_requested()) {
        pollfd p{input_fd, POLLIN, 0};
        readable = ppoll(&p, 1, nullptr, &previous) > 0;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return readable;
}

// One poll without waiting: idle, it is the only system call.
bool readable_now() {
    pollfd p{input_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

long read_available(char* bytes, std::size_t n) {
    const ssize_t got = read(input_fd, bytes, n);
    if (got > 0) {
        return got;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return 0;
    }
    // 0 is the end of a pipe or file; an error (EIO: the terminal hung up) ends the input too.
    input_ended = true;
    return -1;
}

// After a crash nothing may wait: the settings come back without waiting for the output.
void restore_at_once() {
    if (output_changed) tcsetattr(output_fd, TCSANOW, &original_output);
    if (input_changed) tcsetattr(input_fd, TCSANOW, &original_input);
}

void note_resize(int) { resize_noted = 1; }

// SA_RESTART: a resize in the middle of a read or write is no failure of it.
void watch_resizes() {
    struct sigaction action {};
    action.sa_handler = note_resize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

bool wait_for_room() {
    pollfd p{output_fd, POLLOUT, 0};
    return poll(&p, 1, write_room_wait_ms) > 0;
}

}  // namespace

void terminal_start() {
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    const bool input_is_tty = saved_settings(input_fd, &original_input);
    const bool output_is_tty = saved_settings(output_fd, &original_output);
    lifecycle_at_leave(leave_stage::terminal, terminal_restore, restore_at_once);
    if (input_is_tty) {
        set_raw_input();
    }
    if (output_is_tty) {
        set_unprocessed_output();
    }
}

// The output's settings go back first: when both are the same terminal, the input's saved
// settings are the complete original and come last.
void terminal_restore() {
    if (output_changed) {
        output_changed = false;
        tcsetattr(output_fd, TCSADRAIN, &original_output);
    }
    if (input_changed) {
        input_changed = false;
        tcsetattr(input_fd, TCSADRAIN, &original_input);
    }
}

bool terminal_output_is_tty() { return isatty(output_fd) != 0; }

// A terminal that went away (EIO) or a closed pipe takes nothing more; the rest is dropped.
void terminal_write(const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t written = write(output_fd, bytes, n);
        if (written > 0) {
            bytes += written;
            n -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN && wait_for_room()) {
            continue;
        } else {
            return;
        }
    }
}

long terminal_read(char* bytes, std::size_t n, bool wait) {
    if (input_ended) {
        return -1;
    }
    const bool readable = wait ? wait_readable_unless_leaving() : readable_now();
    if (!readable) {
        return 0;
    }
    return read_available(bytes, n);
}

bool terminal_wait_input(int timeout_ms) {
    if (input_ended) {
        return true;
    }
    pollfd p{input_fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

bool terminal_size(int* columns, int* rows) {
    winsize size{};
    if (ioctl(output_fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        return false;
    }
    *columns = size.ws_col;
    *rows = size.ws_row;
    return true;
}

bool terminal_resized() {
    static const bool watching = (watch_resizes(), true);
    static_cast<void>(watching);
    const bool resized = resize_noted != 0;
    resize_noted = 0;
    return resized;
}
