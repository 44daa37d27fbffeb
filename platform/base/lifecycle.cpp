// SPDX-License-Identifier: GPL-2.0-or-later
// Requests to leave, the clean-up stages, the crash handler and the standard streams.
//
// The handlers of the leave signals only note the request, so that the program can finish its
// turn and switch the motor off before it exits. SA_RESTART is left off on purpose: a blocking
// call that the signal interrupts returns EINTR, and the waiting code looks here. The clean-up
// stages run from one atexit handler, so their order is the stages' and not that of whoever
// registered first.
#include "platform/base/lifecycle.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

namespace {

// 0 while nobody asked to leave; otherwise the exit status plus one, so that status 0 (the
// window closed) is a request too. One variable, so a handler sets request and status at once.
volatile std::sig_atomic_t requested_status_plus_one = 0;

// Signals whose default action ends the program without a core dump, and those that ask for
// it from outside (the time or file size limits, a quit): each is a request to leave.
constexpr int fixed_leave_signals[] = {SIGHUP,    SIGINT, SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM, SIGUSR1, SIGUSR2,
                                       SIGSTKFLT, SIGIO,  SIGPROF, SIGVTALRM, SIGPWR,  SIGXCPU, SIGXFSZ};
// Signals that mean the program itself went wrong.
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

constexpr int stage_count = static_cast<int>(leave_stage::terminal) + 1;
// Each stage has room for the clean-ups of several parts (the front-ends that show the screen at
// once), run in the order registered; fixed arrays, so that the crash handler reads no heap.
constexpr int clean_ups_per_stage = LEAVE_STAGE_PARTS;
struct clean_up_slot {
    void (*on_exit)();
    void (*on_crash)();
    void (*before_message)();
};
clean_up_slot clean_ups[stage_count][clean_ups_per_stage] = {};

volatile std::sig_atomic_t stop_noted = 0;
void (*before_stop)() = nullptr;
int stops_so_far = 0;

// The kernel raises SIGPIPE and SIGXFSZ for the program's own write to a reader that has gone or
// past the file size limit (SI_USER, with the program's own pid). That write fails with EPIPE
// or EFBIG as well, and the code that made it deals with it; output with nowhere to go is no
// reason to leave.
bool raised_by_own_write(int signal_number, const siginfo_t* info) {
    return (signal_number == SIGPIPE || signal_number == SIGXFSZ) && info->si_code == SI_USER &&
           info->si_pid == getpid();
}

void note_signal(int signal_number, siginfo_t* info, void*) {
    if (raised_by_own_write(signal_number, info)) {
        return;
    }
    if (requested_status_plus_one == 0) {
        requested_status_plus_one = 128 + signal_number + 1;
    }
}

// A best effort with only async-signal-safe calls, once; then the signal's default action ends
// the program (SA_RESETHAND restored it, SA_NODEFER lets the raise through at once).
void clean_up_after_crash(int signal_number) {
    static volatile std::sig_atomic_t cleaning_up = 0;
    if (cleaning_up == 0) {
        cleaning_up = 1;
        for (const auto& stage : clean_ups) {
            for (const clean_up_slot& slot : stage) {
                if (slot.on_crash != nullptr) {
                    slot.on_crash();
                }
            }
        }
    }
    raise(signal_number);
}

template <typename Each>
void for_each_leave_signal(Each each) {
    for (const int s : fixed_leave_signals) {
        each(s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        each(s);
    }
}

// While one of them is noted the others wait, so the first one's status stands.
void handle_leave_signal(int signal_number) {
    struct sigaction action {};
    action.sa_sigaction = note_signal;
    action.sa_mask = leave_signal_set();
    action.sa_flags = SA_SIGINFO;
    sigaction(signal_number, &action, nullptr);
}

void handle_crash_signal(int signal_number) {
    struct sigaction action {};
    action.sa_handler = clean_up_after_crash;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(signal_number, &action, nullptr);
}

void note_stop(int) { stop_noted = 1; }

// SA_RESTART is left off as for the leave signals, so that a wait ends and its loop looks here.
void handle_stop_signal() {
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTSTP, &action, nullptr);
}

// The default action of SIGTSTP stops the program as the shell expects it; the program goes on here after SIGCONT.
void stop_now() {
    signal(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    handle_stop_signal();
}

// Each stage once, in order, even when a clean-up ends up calling exit() again.
void run_exit_clean_ups() {
    for (auto& stage : clean_ups) {
        for (clean_up_slot& slot : stage) {
            void (*const run)() = slot.on_exit;
            slot.on_exit = nullptr;
            if (run != nullptr) {
                run();
            }
        }
    }
}

// The slot a part registered in before, found by its on_exit, or else a free one (no on_exit).
clean_up_slot* slot_for(leave_stage stage, void (*on_exit)()) {
    clean_up_slot* const slots = clean_ups[static_cast<std::size_t>(stage)];
    clean_up_slot* const end = slots + clean_ups_per_stage;
    clean_up_slot* const same =
        std::find_if(slots, end, [on_exit](const clean_up_slot& s) { return s.on_exit == on_exit; });
    if (same != end) {
        return same;
    }
    return std::find_if(slots, end, [](const clean_up_slot& s) { return s.on_exit == nullptr; });
}

void open_onto_null(int fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
        return;
    }
    // The lowest free descriptor is fd itself, since those below it are open.
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
        close(opened);
    }
}

}  // namespace

void lifecycle_install_signal_handlers() {
    for_each_leave_signal(handle_leave_signal);
    for (const int s : crash_signals) {
        handle_crash_signal(s);
    }
}

sigset_t leave_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for_each_leave_signal([&set](int s) { sigaddset(&set, s); });
    return set;
}

sigset_t signals_for_the_program_only() {
    sigset_t set;
    sigfillset(&set);
    for (const int s : crash_signals) sigdelset(&set, s);
    return set;
}

void request_leave(int exit_status) {
    if (requested_status_plus_one == 0) {
        requested_status_plus_one = exit_status + 1;
    }
}

bool leave_requested() { return requested_status_plus_one != 0; }

int leave_status() { return leave_requested() ? requested_status_plus_one - 1 : 0; }

void lifecycle_at_leave(leave_stage stage, void (*on_exit)(), void (*on_crash)(), void (*before_message)()) {
    static const int registered = std::atexit(run_exit_clean_ups);
    static_cast<void>(registered);
    clean_up_slot* const slot = slot_for(stage, on_exit);
    if (slot == clean_ups[static_cast<std::size_t>(stage)] + clean_ups_per_stage) {
        std::abort();  // more parts in one stage than it has room for: a fault of the program
    }
    *slot = {on_exit, on_crash, before_message != nullptr ? before_message : on_exit};
}

void lifecycle_make_room_for_message() {
    for (const leave_stage stage : {leave_stage::graphics_screen, leave_stage::text_screen, leave_stage::terminal}) {
        for (const clean_up_slot& slot : clean_ups[static_cast<std::size_t>(stage)]) {
            if (slot.before_message != nullptr) {
                slot.before_message();
            }
        }
    }
}

void leave_now(int exit_status) { std::exit(exit_status); }

void lifecycle_handle_stops() { handle_stop_signal(); }

void lifecycle_at_stop(void (*before)()) { before_stop = before; }

void lifecycle_stop_if_requested() {
    if (stop_noted == 0) return;
    stop_noted = 0;
    if (before_stop != nullptr) before_stop();
    lifecycle_make_room_for_message();
    stop_now();
    ++stops_so_far;
}

int lifecycle_stops() { return stops_so_far; }

void open_missing_standard_streams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        open_onto_null(fd);
    }
}

void lifecycle_reset() {
    requested_status_plus_one = 0;
    stop_noted = 0;
}

void lifecycle_forget_clean_ups() {
    for (auto& stage : clean_ups)
        for (clean_up_slot& slot : stage) slot = {};
}
