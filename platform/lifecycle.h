// Leaving the program other than by its own way: the window closed, or SIGINT, SIGTERM, SIGHUP.
//
// Such a request does not end the program at once: the program looks at leave_requested() at a
// point where it can finish safely (end the motor's run first), then exits with leave_status().
#pragma once

#include <csignal>

void lifecycle_install_signal_handlers();
// The signals that request leaving, as a set: a wait that must not miss one holds them back.
sigset_t leave_signal_set();
void request_leave(int exit_status);
bool leave_requested();
int leave_status();

// For tests: no request to leave, as at program start.
void lifecycle_reset();
