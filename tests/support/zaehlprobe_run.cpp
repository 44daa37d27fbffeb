// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/zaehlprobe_run.h"

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// How long a run is given to end; one that takes longer is stopped and counts as a failure.
constexpr auto RUN_TIME = 60s;

// The program's end: its exit code or 128 + signal; -1 and a failure when it had to be stopped.
int end_of(int pid) {
    // An empty result means the time ran out. ADD_FAILURE is used because the fatal ASSERT macros
    // need a function that returns void.
    const auto end = e2e::wait_for_child(pid, RUN_TIME);
    if (!end) {
        ADD_FAILURE() << "zaehlprobe still running after " << RUN_TIME.count() << " s";
        return -1;
    }
    return end->status;
}

// Starts zaehlprobe with these standard streams; -1 and a failure when it cannot be started.
int start(const e2e::spawn_options& streams) {
    try {
        // The exception is turned into a recorded failure, so one program that does not start
        // fails its test with the reason and callers need only check for -1.
        return e2e::spawn({e2e::program("zaehlprobe")}, streams);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return -1;
    }
}

// Both descriptors stay the caller's to close. Only the error stream is collected here, in a file
// in dir; run.output is left to the caller. If the program never started, the status stays -1.
ZaehlprobeRun run_with(int input_fd, int output_fd, const e2e::temp_dir& dir) {
    const std::string errors_path = dir.file("errors");
    ZaehlprobeRun run;
    e2e::spawn_options streams;
    streams.input = input_fd;
    streams.output = output_fd;
    // A file, unlike a pipe, needs no reader while the program runs, so long error output cannot
    // block it.
    streams.errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (streams.errors < 0) {
        ADD_FAILURE() << "cannot open " << errors_path;
        return run;
    }
    const int pid = start(streams);
    close(streams.errors);
    if (pid < 0) {
        return run;
    }
    // The wait comes before the reading, so that the file holds all that the program wrote.
    run.status = end_of(pid);
    run.errors = e2e::read_file(errors_path);
    return run;
}

std::string trace(const char* label, unsigned timer, int slot) {
    char line[128];
    std::snprintf(line, sizeof line, "%s dez: %5u , hex: %4x  ...vom MC zum PC: %3d", label, timer, timer, slot);
    return line;
}

}  // namespace

// Input and output are files, so the program meets the end of its input after the last byte, and
// the test can wait for it without feeding or draining anything.
ZaehlprobeRun run_zaehlprobe(const std::string& input) {
    e2e::temp_dir dir;
    const std::string input_path = dir.file("input");
    const std::string output_path = dir.file("output");
    std::ofstream input_file(input_path, std::ios::binary);
    input_file << input;
    input_file.close();
    // Checked after close, since buffered bytes may be written only then and a full disk would
    // show up no earlier.
    if (!input_file) {
        ADD_FAILURE() << "cannot write " << input_path;
    }
    const int input_fd = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int output_fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (input_fd < 0 || output_fd < 0) {
        ADD_FAILURE() << "cannot open " << input_path << " or " << output_path;
    }
    ZaehlprobeRun run = run_with(input_fd, output_fd, dir);
    close(input_fd);
    close(output_fd);
    run.output = e2e::read_file(output_path);
    return run;
}

// The directory serves only the error file, which is read into the result before dir goes out of
// scope.
ZaehlprobeRun run_zaehlprobe_on(int input_fd, int output_fd) {
    e2e::temp_dir dir;
    return run_with(input_fd, output_fd, dir);
}

InteractiveZaehlprobe::InteractiveZaehlprobe(Input input) {
    int program_input = -1;
    int output[2];
    if (input == Input::terminal) {
        try {
            const e2e::pseudo_terminal pty = e2e::open_pty();
            to_program_ = pty.master;
            // O_NOCTTY keeps the pseudo terminal from becoming the controlling terminal of the
            // test program.
            program_input = open(pty.subsidiary_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return;
        }
        if (program_input < 0) {
            ADD_FAILURE() << "cannot open the subsidiary side of the pseudo terminal";
            return;
        }
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        program_input = ends[0];
        to_program_ = ends[1];
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    // The test's ends of both pipes are close-on-exec: the program sees the end of its input
    // when the test closes its end.
    e2e::spawn_options streams;
    streams.input = program_input;
    streams.output = output[1];
    pid_ = start(streams);
    close(program_input);
    // The test must drop its copy of the write end: while it stayed open, read_until would never
    // see the end of the output, even after the program ended.
    close(output[1]);
    from_program_ = output[0];
}

// A finish() called earlier has set pid_ to -1, so the process is not waited for twice.
InteractiveZaehlprobe::~InteractiveZaehlprobe() {
    if (pid_ > 0) {
        finish();
    }
    if (from_program_ >= 0) {
        close(from_program_);
    }
}

// The text goes out as given, without a newline added. On a terminal in canonical mode the program
// receives a line only once its newline is typed.
void InteractiveZaehlprobe::type(const std::string& text) {
    if (!e2e::write_all(to_program_, text)) {
        ADD_FAILURE() << "cannot write to zaehlprobe";
    }
}

std::string InteractiveZaehlprobe::read_until(const std::string& ending, int timeout_ms) {
    std::string text;
    // The size is compared first so that the subtraction cannot wrap. Only the very end of the
    // text counts: waiting for " >", a text of "a >b" reads on. An empty ending returns at once
    // without reading.
    while (text.size() < ending.size() || text.compare(text.size() - ending.size(), ending.size(), ending) != 0) {
        pollfd waiting{from_program_, POLLIN, 0};
        // The time starts anew with each chunk, so the whole call may last longer than timeout_ms.
        if (poll(&waiting, 1, timeout_ms) <= 0) {
            break;
        }
        char chunk[4096];
        ssize_t n = read(from_program_, chunk, sizeof chunk);
        if (n <= 0) {
            // Only a read of 0 bytes is the end of the output; an error stops the loop without
            // setting the flag.
            output_ended_ = n == 0;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// The input is closed before the wait, since a program that reads to the end of its input would
// otherwise not end. A second call finds pid_ at -1 and returns -1.
int InteractiveZaehlprobe::finish() {
    if (to_program_ >= 0) {
        close(to_program_);
        to_program_ = -1;
    }
    const int status = pid_ > 0 ? end_of(pid_) : -1;
    pid_ = -1;
    return status;
}

bool exited_with(const ZaehlprobeRun& run, int status) { return run.status == status; }

// Newlines stand before the lines, not after them: the text opens with two, which gives an empty
// line above the box, and ends with one after the lower border.
std::string help_box() {
    return "\n"
           "\n***************************************************************"
           "\n* Benutzereingabe (Tastatur):                                 *"
           "\n*                                                             *"
           "\n* 'r'... SFH910 meldet Rechtslauf; high Pegel an Port 2.15    *"
           "\n*        und Port 3.4; Timer T3 zaehlt als Counter hoch;      *"
           "\n*                                                             *"
           "\n* 'l'... SFH910 meldet Linkslauf; low-Pegel an Port 2.15      *"
           "\n*        und Port 3.4; Timer T3 arbeitet als Counter und wird *"
           "\n*        dekrementiert;                                       *"
           "\n*                                                             *"
           "\n* 'z'... SFH910 meldet die Schlitze der Taktscheibe an        *"
           "\n*        Port 3.6;                                            *"
           "\n*                                                             *"
           "\n* 'q'... Programmende                                         *"
           "\n***************************************************************"
           "\n";
}

std::string prompt() { return " >"; }

// Starts with a newline but has none at its end, unlike the overflow and underflow messages, which
// have both.
std::string direction_message(char direction) {
    return std::string("\nLAUFRICHTUNG (R) INTERRUPT: Laufrichtung = ") + direction;
}

std::string overflow_message() { return "\nGENERIERE TIMER 3 UEBERLAUF-INTERRUPT: 0xFFFF -> 0\n"; }

std::string underflow_message() { return "\nGENERIERE TIMER 3 UNTERLAUF-INTERRUPT: 0 -> 0xFFFF\n"; }

// Counting up starts at 65440: slot 0 shows 65440 (ffa0) and slot 95 shows 65535 (ffff), the last
// 16-bit value before the overflow. The two spaces after the label make it as long as the one in
// trace_left.
std::string trace_right(int slot) { return trace("timer_rauf:  ", 65440u + static_cast<unsigned>(slot), slot); }

// Counting down, the timer equals the slot: slot 95 gives "dez:    95 , hex:   5f", and slot 0 is
// the last value before the underflow.
std::string trace_left(int slot) { return trace("timer_runter:", static_cast<unsigned>(slot), slot); }
