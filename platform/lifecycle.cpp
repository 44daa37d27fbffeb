// Requests to leave: the signal handlers only note the request, so that the program can finish
// its turn and switch the motor off before it exits. SA_RESTART is left off on purpose: a
// blocking call that the signal interrupts returns EINTR, and the waiting code looks here.
#include "platform/lifecycle.h"

#include <csignal>

namespace {

// 0 while nobody asked to leave; otherwise the exit status plus one, so that status 0 (the
// window closed) is a request too. One variable, so a handler sets request and status at once.
volatile std::sig_atomic_t requested_status_plus_one = 0;

void note_signal(int signal_number) {
    if (requested_status_plus_one == 0) {
        requested_status_plus_one = 128 + signal_number + 1;
    }
}

constexpr int leave_signals[] = {SIGINT, SIGTERM, SIGHUP};

// While one of them is noted the others wait, so the first one's status stands.
void handle(int signal_number) {
    struct sigaction action {};
    action.sa_handler = note_signal;
    action.sa_mask = leave_signal_set();
    action.sa_flags = 0;
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

void lifecycle_install_signal_handlers() {
    for (const int s : leave_signals) {
        handle(s);
    }
}

sigset_t leave_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : leave_signals) {
        sigaddset(&set, s);
    }
    return set;
}

void request_leave(int exit_status) {
    if (requested_status_plus_one == 0) {
        requested_status_plus_one = exit_status + 1;
    }
}

bool leave_requested() { return requested_status_plus_one != 0; }

int leave_status() { return leave_requested() ? requested_status_plus_one - 1 : 0; }

void lifecycle_reset() { requested_status_plus_one = 0; }
