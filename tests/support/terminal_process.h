// SPDX-License-Identifier: GPL-2.0-or-later
// A program run with a pseudo-terminal as its standard input and output, the way an operator
// starts it from a shell: what it writes to the terminal, its exit status and CPU time, and the
// terminal's settings before and after it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace reliability {

class terminal_process {
public:
    // The program runs in a session of its own with the terminal as its controlling terminal.
    // The terminal starts in the settings a shell leaves it in (line editing, echo, signals
    // from keys, output post-processing); standard error goes to a file, or with an empty
    // error_file to the terminal as well, as from a shell.
    terminal_process(const std::vector<std::string>& argv, const std::string& error_file);
    // The same with NAME=VALUE entries added to its environment, and the terminal's size in
    // character cells (none: the size a new pseudo-terminal has, 0 x 0).
    struct size {
        unsigned short columns;
        unsigned short rows;
    };
    terminal_process(const std::vector<std::string>& argv, const std::string& error_file,
                     const std::vector<std::string>& extra_env, std::optional<size> terminal_size);
    ~terminal_process();
    terminal_process(const terminal_process&) = delete;
    terminal_process& operator=(const terminal_process&) = delete;

    // Keys typed on the terminal.
    void type(const std::string& bytes);
    void signal(int sig);
    // The terminal goes away, as when the connection to it drops: the program gets SIGHUP, and
    // reads and writes on the terminal fail from then on.
    void hang_up();
    // True once the program has put the terminal into raw mode (no line editing): typing before
    // that would go through the shell's line editing and echo.
    bool wait_until_raw(std::chrono::milliseconds timeout);
    // The exit code, or 128 + signal number; std::nullopt when it is still running after the
    // timeout (it is then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    double cpu_seconds() const { return cpu_; }  // user + system, valid after wait()

    // The terminal emulator stops reading what the program writes (a connection that stalls): the terminal's
    // queue fills up and the program's writes find no room. With bytes_per_second, it reads that slowly instead,
    // steadily in small reads (a slow console or connection); 0 reads everything at once again.
    void stop_reading();
    void read_slowly(int bytes_per_second);

    // Bytes the program wrote that the terminal emulator has not read yet.
    std::size_t unread_output() const;
    // A new size of the terminal, as when its window is resized: the program gets SIGWINCH.
    void resize(size cells);

    std::string output();      // everything written to the terminal so far
    termios settings() const;  // the terminal's settings now
    const termios& settings_before() const { return before_; }

private:
    void drain();
    void read_available(int wait_ms);

    int master_ = -1;
    int slave_ = -1;  // held open, so the terminal outlives the program and can be looked at
    int pid_ = -1;
    termios before_{};
    std::optional<int> status_;
    double cpu_ = 0;
    std::mutex mutex_;
    std::string output_;
    bool stop_ = false;
    bool paused_ = false;
    int bytes_per_second_ = 0;  // 0: no limit
    std::chrono::steady_clock::time_point slow_from_{};
    std::size_t read_slowly_ = 0;  // read since slow_from_
    std::thread reader_;
};

// The parts of the settings that a program changes and must give back.
bool same_settings(const termios& a, const termios& b);
std::string describe_settings(const termios& t);

// A test failure, with both settings described, where the settings now are not those from
// before; context says which run it was.
void expect_terminal_restored(const termios& now, const termios& before, const std::string& context = "");
void expect_terminal_restored(const terminal_process& program);

}  // namespace reliability
