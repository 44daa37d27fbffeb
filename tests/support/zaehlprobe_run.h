// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the built zaehlprobe as a separate process with a given standard input, and builds the
// texts that the tests expect from it.
#pragma once

#include <string>

struct ZaehlprobeRun {
    std::string output;  // everything written to standard output
    std::string errors;  // everything written to standard error
    int status = -1;     // exit code, or 128 + signal number; -1 when it did not end
};

// Runs zaehlprobe with input as standard input; standard output is captured.
ZaehlprobeRun run_zaehlprobe(const std::string& input);

// Runs zaehlprobe with the given descriptors as standard input and output; output stays empty.
ZaehlprobeRun run_zaehlprobe_on(int input_fd, int output_fd);

// zaehlprobe running with a pipe on its output and a pipe or a terminal (pseudo terminal in
// canonical mode) on its input, to talk to it line by line like an operator.
class InteractiveZaehlprobe {
public:
    enum class Input { pipe, terminal };
    explicit InteractiveZaehlprobe(Input input = Input::pipe);
    InteractiveZaehlprobe(const InteractiveZaehlprobe&) = delete;
    InteractiveZaehlprobe& operator=(const InteractiveZaehlprobe&) = delete;
    ~InteractiveZaehlprobe();

    void type(const std::string& text);
    // Collects output until it ends with ending; gives up after timeout_ms without new output
    // and returns what came so far.
    std::string read_until(const std::string& ending, int timeout_ms);
    // True once the program has closed its output, which it does by ending.
    bool output_ended() const { return output_ended_; }
    // Closes the input and waits for the end of the process; returns its exit code, or 128 +
    // signal number.
    int finish();

private:
    int pid_ = -1;
    int to_program_ = -1;
    int from_program_ = -1;
    bool output_ended_ = false;
};

// True if the run ended with this status. For 0..127 that is a normal end with that exit code;
// from 128 on the status may also be 128 + the number of the signal that ended the run.
bool exited_with(const ZaehlprobeRun& run, int status);

// Expected output pieces.
std::string help_box();
std::string prompt();
std::string direction_message(char direction);
std::string overflow_message();
std::string underflow_message();
std::string trace_right(int slot);
std::string trace_left(int slot);
