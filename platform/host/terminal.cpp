// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal on standard input and output.
//
// Input is raw: every key's bytes arrive as typed, at once, with nothing echoed; only Ctrl-C and
// the quit key are turned into their signals. Output is left without post-processing, so LF moves one row down in the
// same column and CR to column 1, as on the PC's text screen. Either side may be a pipe or a file instead; then its
// settings are left alone. The settings saved at the start come back at exit; a signal that ends the program does so
// through exit(), after the program has finished its turn. Before a message (or a stop) the settings come back as well,
// and raw mode is set again at the next read or write.
//
// Output to a terminal never waits for long: a terminal that takes nothing for a while when output is waiting (a
// connection that stalls, a terminal emulator that stopped reading, a serial console held by flow control) counts as
// lost. It takes something when a write gets bytes in, or when its output queue falls: a slow console empties its
// queue long before it tells of room again. A pseudo-terminal tells nothing of its queue (it reads empty) and has
// room again only once its reader has taken a whole chunk of it: it is written in small pieces, so that its chunks
// stay small, and is given the time that its reader needs for one chunk at 32 bytes a second. From then on nothing
// waits for it: what it does not take at once is dropped, and its settings come back without waiting for the output
// to drain.
#include "platform/host/terminal.h"

#include "platform/base/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

namespace {

constexpr int input_fd = STDIN_FILENO;
constexpr int output_fd = STDOUT_FILENO;

termios original_input{};
bool input_changed = false;
termios original_output{};
bool output_changed = false;
bool input_ended = false;
volatile std::sig_atomic_t resize_noted = 0;
// The settings were given back for a message or a stop; raw mode comes back at the next read or write.
bool raw_mode_due = false;

// The output terminal opened once more, non-blocking, so that a write takes what fits and never waits; the
// descriptor that the program got (and shares with the shell) stays as it is. -2: not opened yet; -1: not to be had.
int output_without_waiting = -2;
bool output_gone = false;  // hung up or a closed pipe: nothing more is taken
bool output_lost = false;  // took nothing for terminal_lost_after_ms()
bool output_waiting = false;
timespec last_output_progress{};
int last_output_queue = -1;  // the output queue's length at the last look; -1: not known
bool output_queue_told = false;  // the queue was seen holding bytes: a console that tells what it has not sent

// The pseudo-terminal's kernel keeps what its reader has not taken in chunks, each freed only once read whole; a write
// of at most this many bytes goes into a chunk of at most twice as many. One write of a whole frame makes chunks of
// 3.5 KiB, which a reader at 32 bytes a second frees only every 112 s (pieces of 256: every 16 s).
constexpr std::size_t output_piece_bytes = 256;
// A console that tells its queue is lost after this long without it falling.
constexpr int console_lost_after_ms = 5000;
// A terminal that tells no queue: a chunk of 512 bytes read at 32 bytes a second, and 2 s for the reader's own pauses.
constexpr int queueless_terminal_lost_after_ms = 18000;

bool saved_settings(int fd, termios* settings) { return isatty(fd) && tcgetattr(fd, settings) == 0; }

long elapsed_ms_since(const timespec& then) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1'000'000;
}

// Bytes written that the terminal has not sent on yet; 0 where it tells none (a pseudo-terminal).
int output_queue_length() {
    int queued = 0;
    if (ioctl(output_fd, TIOCOUTQ, &queued) != 0) return 0;
    if (queued > 0) output_queue_told = true;
    return queued;
}

// True when the queue is shorter than at the last look: the terminal took some of it.
bool output_queue_fell() {
    const int queued = output_queue_length();
    const bool fell = last_output_queue >= 0 && queued < last_output_queue;
    last_output_queue = queued;
    return fell;
}

void note_output_lost();

// A tcsetattr that waits for the output to drain (TCSADRAIN) waits for as long as a console is held: the drain is
// waited for here instead, for as long as the queue keeps falling, and the settings are then changed at once.
void wait_for_output_to_drain() {
    constexpr timespec look_again{.tv_sec = 0, .tv_nsec = 10'000'000};
    timespec progress{};
    clock_gettime(CLOCK_MONOTONIC, &progress);
    last_output_queue = -1;
    while (!output_lost && output_queue_length() > 0) {
        if (output_queue_fell()) clock_gettime(CLOCK_MONOTONIC, &progress);
        if (elapsed_ms_since(progress) >= console_lost_after_ms) {
            note_output_lost();
            break;
        }
        nanosleep(&look_again, nullptr);
    }
}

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
    wait_for_output_to_drain();
    output_changed = tcsetattr(output_fd, TCSANOW, &current) == 0;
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

// The output's settings go back first: when both are the same terminal, the input's saved settings are the
// complete original and come last. Output still on its way is waited for, unless the terminal is lost.
void give_settings_back() {
    if (!output_changed && !input_changed) return;
    wait_for_output_to_drain();
    if (output_changed) {
        output_changed = false;
        tcsetattr(output_fd, TCSANOW, &original_output);
    }
    if (input_changed) {
        input_changed = false;
        tcsetattr(input_fd, TCSANOW, &original_input);
    }
}

void set_up(bool input_is_tty, bool output_is_tty) {
    if (input_is_tty) {
        set_raw_input();
    }
    if (output_is_tty) {
        set_unprocessed_output();
    }
}

// A message or a stop: the terminal as the shell had it, until the program reads or writes again.
void give_back_for_a_while() {
    if (!input_changed && !output_changed) return;
    give_settings_back();
    raw_mode_due = true;
}

void set_up_again_if_due() {
    if (!raw_mode_due) return;
    raw_mode_due = false;
    set_up(isatty(input_fd) != 0, isatty(output_fd) != 0);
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

int open_output_without_waiting() {
    const char* name = isatty(output_fd) ? ttyname(output_fd) : nullptr;
    if (name == nullptr) return -1;
    const int fd = open(name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    struct stat given {};
    if (fd >= 0 && (fstat(fd, &opened) != 0 || fstat(output_fd, &given) != 0 || opened.st_rdev != given.st_rdev)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Where the terminal cannot be opened again by its name, the program's own descriptor is made non-blocking for the
// one write. A file or a pipe is written as it is.
ssize_t write_without_waiting(const char* bytes, std::size_t n) {
    if (output_without_waiting == -2) output_without_waiting = open_output_without_waiting();
    if (output_without_waiting >= 0) return write(output_without_waiting, bytes, n);
    if (!isatty(output_fd)) return write(output_fd, bytes, n);
    const int flags = fcntl(output_fd, F_GETFL);
    fcntl(output_fd, F_SETFL, flags | O_NONBLOCK);
    const ssize_t written = write(output_fd, bytes, n);
    fcntl(output_fd, F_SETFL, flags);
    return written;
}

// Messages on standard error must not wait for a lost terminal either, where standard error is that terminal.
void stop_messages_waiting_for_the_terminal() {
    struct stat errors {};
    struct stat output {};
    if (output_without_waiting < 0 || !isatty(STDERR_FILENO) || fstat(STDERR_FILENO, &errors) != 0 ||
        fstat(output_fd, &output) != 0 || errors.st_rdev != output.st_rdev) {
        return;
    }
    std::fflush(stderr);
    dup2(output_without_waiting, STDERR_FILENO);
}

void note_output_lost() {
    output_lost = true;
    stop_messages_waiting_for_the_terminal();
}

// Output that waits and what the terminal took: the clock of its loss runs from when output began to wait, and
// starts again whenever the terminal takes some.
void note_output_taken(std::size_t taken, std::size_t offered) {
    const bool queue_fell = output_queue_fell();
    if (taken > 0 || queue_fell || !output_waiting) clock_gettime(CLOCK_MONOTONIC, &last_output_progress);
    output_waiting = taken < offered;
    if (output_waiting && !output_lost && elapsed_ms_since(last_output_progress) >= terminal_lost_after_ms()) {
        note_output_lost();
    }
}

void wait_for_room(int timeout_ms) {
    pollfd p{output_without_waiting >= 0 ? output_without_waiting : output_fd, POLLOUT, 0};
    poll(&p, 1, timeout_ms);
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
    lifecycle_at_leave(leave_stage::terminal, terminal_restore, restore_at_once, give_back_for_a_while);
    set_up(input_is_tty, output_is_tty);
}

void terminal_restore() {
    raw_mode_due = false;
    give_settings_back();
}

bool terminal_output_is_tty() { return isatty(output_fd) != 0; }

// A terminal that went away (EIO) or a closed pipe takes nothing more; the rest is dropped.
std::size_t terminal_write_what_fits(const char* bytes, std::size_t n) {
    set_up_again_if_due();
    std::size_t taken = 0;
    while (taken < n && !output_gone) {
        const ssize_t written = write_without_waiting(bytes + taken, std::min(n - taken, output_piece_bytes));
        if (written > 0) {
            taken += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else {
            output_gone = written == 0 || errno != EAGAIN;
            break;
        }
    }
    note_output_taken(taken, n);
    return output_gone ? n : taken;
}

void terminal_write(const char* bytes, std::size_t n) {
    for (;;) {
        const std::size_t taken = terminal_write_what_fits(bytes, n);
        bytes += taken;
        n -= taken;
        if (n == 0 || output_lost) return;
        const long left_ms = terminal_lost_after_ms() - elapsed_ms_since(last_output_progress);
        wait_for_room(left_ms > 0 ? static_cast<int>(left_ms) : 1);
    }
}

bool terminal_output_lost() { return output_lost; }

int terminal_lost_after_ms() { return output_queue_told ? console_lost_after_ms : queueless_terminal_lost_after_ms; }

// The queue of a lost terminal is full of a frame that it never took; the bytes that leave the screen have room only
// once that is gone.
void terminal_drop_output_not_taken() {
    if (output_lost) tcflush(output_fd, TCOFLUSH);
}

// Once, as far as the terminal takes it: async-signal-safe, for a crash.
void terminal_write_at_once(const char* bytes, std::size_t n) {
    const int fd = output_without_waiting >= 0 ? output_without_waiting : output_fd;
    const int flags = fcntl(fd, F_GETFL);
    if (fd == output_fd && flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const ssize_t written = write(fd, bytes, n);
    static_cast<void>(written);
    if (fd == output_fd && flags != -1) fcntl(fd, F_SETFL, flags);
}

long terminal_read(char* bytes, std::size_t n, bool wait) {
    set_up_again_if_due();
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
    set_up_again_if_due();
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
