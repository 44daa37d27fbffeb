// SPDX-License-Identifier: GPL-2.0-or-later
// Leaving the program: requests to leave, the clean-up that every way out runs in one fixed
// order, and a last effort when the program crashes.
//
// A request to leave (a signal that ends a program by default, the window closed, the input
// ended) does not end the program at once: the program looks at leave_requested() at a point
// where it can finish safely (end the motor's run first), then exits with leave_status().
// Every exit() (the end of main, a fatal error, a library that gives up on its own) runs the
// registered clean-ups stage by stage. A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS) runs only the clean-ups that are safe inside a signal handler, then ends the program
// by its signal.
#pragma once

#include <csignal>

void lifecycle_install_signal_handlers();
// The signals that request leaving, as a set: a wait that must not miss one holds them back.
sigset_t leave_signal_set();
// What a thread of a front-end's own holds back: every signal but the crash signals, so that the
// program's waits end on the signals meant for it, and a crash in the thread is still handled.
sigset_t signals_for_the_program_only();
void request_leave(int exit_status);
bool leave_requested();
int leave_status();

// The stages of clean-up, in the order in which they run.
enum class leave_stage {
    program,          // the program's own last steps, with every device still as it was
    line,             // the serial line: what was written goes out, its settings come back
    trace,            // the record of the line's traffic is written out
    graphics_screen,  // a graphics screen shown on the terminal gives the terminal's screen back
    text_screen,      // the text screen's line is ended and its colours reset
    terminal,         // the terminal gets its own settings back
};
// on_exit runs at every exit(), in its stage. on_crash, when given, runs when the program
// crashes and must be async-signal-safe. before_message, when given, runs before every message
// on standard error, in the stages of the screen (graphics screen, text screen, terminal), where
// on_exit runs otherwise; it must leave the program able to go on. A stage holds the clean-ups
// of up to LEAVE_STAGE_PARTS parts, run in the order registered; a part that registers again
// with the same on_exit replaces its own, and one part more aborts the program, as the fault of
// the program it is.
constexpr int LEAVE_STAGE_PARTS = 4;
void lifecycle_at_leave(leave_stage stage, void (*on_exit)(), void (*on_crash)() = nullptr,
                        void (*before_message)() = nullptr);
// Runs the screen's stages for a message that is about to be written.
void lifecycle_make_room_for_message();
// Ends the program now with the exit status, through every clean-up stage.
[[noreturn]] void leave_now(int exit_status);

// Stops (SIGTSTP, kill -TSTP). Once lifecycle_handle_stops was called, a stop signal is only noted, and the program
// stops at its next lifecycle_stop_if_requested(), a point where it can finish safely: first the step given to
// lifecycle_at_stop (the motor switched off), then the screens' clean-ups as before a message (the terminal's own
// settings back), then the stop. After SIGCONT the program goes on from there, the screens set up again as after a
// message.
void lifecycle_handle_stops();
void lifecycle_at_stop(void (*before_stop)());
void lifecycle_stop_if_requested();
// How often the program has stopped and gone on since it started.
int lifecycle_stops();

// Opens /dev/null onto any of the descriptors 0, 1 and 2 that is closed, so that no device the
// program opens later takes its place: the serial line as standard output would get the text
// screen's bytes as commands. Call it before anything else is opened.
void open_missing_standard_streams();

// For tests: no request to leave, as at program start.
void lifecycle_reset();
// For tests: no clean-up registered in any stage, as at program start.
void lifecycle_forget_clean_ups();
