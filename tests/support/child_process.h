// SPDX-License-Identifier: GPL-2.0-or-later
// Programs run as child processes of a test: their paths, a temporary folder for their files,
// starting, waiting for and reaping them, pseudo-terminals and a virtual X server to run them on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <termios.h>
#include <vector>

namespace e2e {

// Throws std::runtime_error naming what failed and the reason in errno.
[[noreturn]] void fail(const std::string& what);

// Path of a built program: $KARUSSELL_BIN/name.
std::string program(const std::string& name);

// How a built program names another one in its advice: just the name where PATH finds one (an
// installed package), else its path beside the programs.
std::string advised_program(const std::string& name);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Writes all bytes to the descriptor; false when it stops taking them (a reader that has gone).
bool write_all(int fd, const std::string& bytes);

// Polls pred until it holds (true) or the timeout passes (false).
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// A file in a fresh temporary folder of the test, removed with it.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// A new pseudo-terminal: its master side, open and close-on-exec, and the path of the
// subsidiary side, which the caller opens (or lets the program open) and sets up as it needs.
struct pseudo_terminal {
    int master;
    std::string subsidiary_path;
};
pseudo_terminal open_pty();

// A new pseudo-terminal whose master the test keeps, for code under test that opens the slave
// as its line. The master reads and sets the slave's settings, a way to them that does not go
// through the code under test, and carries the bytes of the line's far end.
class pty_master {
public:
    pty_master();
    ~pty_master() { hang_up(); }
    pty_master(const pty_master&) = delete;
    pty_master& operator=(const pty_master&) = delete;

    const char* slave_path() const { return slave_path_.c_str(); }
    termios slave_settings() const;
    void set_slave_settings(const termios& t) const;
    void send(const std::vector<std::uint8_t>& bytes) const;
    // Up to count bytes, waiting up to 2 s for each piece.
    std::vector<std::uint8_t> receive(std::size_t count) const;
    // Closes the master: the slave's side sees a hang-up.
    void hang_up();

private:
    int master_ = -1;
    std::string slave_path_;
};

// A pseudo-terminal whose slave the test holds with a flock alone, as a program that keeps no
// lock file would: it passes every check before the open, and the open's lock refuses it.
class flocked_pty : public pty_master {
public:
    flocked_pty();
    ~flocked_pty();
    flocked_pty(const flocked_pty&) = delete;
    flocked_pty& operator=(const flocked_pty&) = delete;

private:
    int held_slave_ = -1;
};

// A new empty file for a child's output, open for writing and close-on-exec.
int create_output_file(const std::string& path);

// Where a child stands among the test's processes.
enum class session {
    test,       // the test's process group: signals from the test's terminal reach it too
    own_group,  // a process group of its own: no signals from the test's terminal
    own,        // a session of its own, as a login shell gives it
};

// How a program is started as a child of the test.
struct spawn_options {
    // Descriptors of the test that become the child's standard input, output and error; -1
    // passes on the test's own. The test keeps its descriptors and closes them itself.
    int input = -1;
    int output = -1;
    int errors = -1;
    session place = session::test;
    // Standard input, a terminal, becomes the child's controlling terminal, so that the child
    // gets SIGHUP when it hangs up. Needs a session of its own.
    bool controlling_terminal = false;
    // NAME=VALUE entries added to the test's environment, in place of those of the same name.
    std::vector<std::string> extra_env;
};

// Starts the program (argv[0] is its path) as a child and returns its process id. It starts with
// the default action for SIGPIPE, which the test process ignores. A program that cannot be run
// ends the child with status 127 and a message on its standard error.
int spawn(const std::vector<std::string>& argv, const spawn_options& options = {});

// How a child process ended: its exit code, or 128 + signal number, and what it used.
struct child_end {
    int status;
    double cpu_seconds;
    long peak_memory_kb;
};
// The child's end if it has ended, without waiting.
std::optional<child_end> reap_child(int pid);
// Waits for the child's end; std::nullopt when it is still running after the timeout (it is
// then killed).
std::optional<child_end> wait_for_child(int pid, std::chrono::milliseconds timeout);

// The errno of an open of the device for reading and writing by an ordinary user, who is bound
// by a device's exclusive mode; 0 when it succeeds. A test run as root opens the device to
// everyone and tries as nobody, in a child.
int open_error_for_ordinary_user(const std::string& device);

// The command line run as an ordinary user, who is bound by files' modes: through setpriv as
// nobody when the test runs as root, else as it is.
std::vector<std::string> as_ordinary_user(std::vector<std::string> argv);
// The command line run by a tool of this PC that starts the program itself (prlimit, ip netns
// exec): the tool's words first, then the program, through the emulator where one is needed.
std::vector<std::string> started_by(std::vector<std::string> tool, const std::vector<std::string>& argv);

// A child process with a pipe on its standard input and files for its output.
class process {
public:
    // extra_env: NAME=VALUE entries added to the child's environment.
    process(const std::vector<std::string>& argv, const temp_dir& dir, const std::vector<std::string>& extra_env = {});
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    void type(const std::string& bytes);  // write to its standard input
    void close_input();
    void signal(int sig);
    // Waits for the end; the exit code, or 128 + signal number when a signal ended it.
    // std::nullopt when it is still running after the timeout (it is then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();
    std::string output() const;   // everything it wrote to standard output
    std::string errors() const;   // everything it wrote to standard error
    double cpu_seconds() const;   // user + system time, valid after wait()
    long peak_memory_kb() const;  // peak resident set size, valid after wait()
    int pid() const { return pid_; }

private:
    void take(const child_end& end);

    int pid_ = -1;
    int input_ = -1;
    std::string out_path_, err_path_;
    std::optional<int> status_;
    double cpu_ = 0;
    long peak_kb_ = 0;
};

// A virtual X server of its own, on a display number no one else uses; stopped with the object.
// Not ready when the server cannot be started.
class virtual_display {
public:
    virtual_display();
    ~virtual_display();
    bool ready() const { return server_ != nullptr; }
    const std::string& display() const { return display_; }
    std::string env() const { return "DISPLAY=" + display_; }  // for process's extra_env
    // Ends the server as it ends at a logout: its clients lose their connection.
    void stop();
    // Runs a program on this display; its exit status, or its standard output.
    int run(const std::vector<std::string>& argv);
    std::string output_of(const std::vector<std::string>& argv);
    // xdotool on this display with the arguments: its exit status, or its standard output.
    int xdotool(const std::vector<std::string>& args);
    std::string xdotool_output(const std::vector<std::string>& args);
    // The id of the first window with exactly this title, once there is one; empty when none
    // came within the time.
    std::string wait_for_window(const std::string& title, std::chrono::milliseconds timeout);

private:
    temp_dir dir_;
    std::string display_;
    std::unique_ptr<process> server_;
};

}  // namespace e2e
