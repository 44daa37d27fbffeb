// SPDX-License-Identifier: GPL-2.0-or-later
// The real terminal backend in child processes whose standard input and output are a
// pseudo-terminal: raw mode while running, the settings back on every way out, key bytes read
// as typed, output unprocessed, and standard input that is a pipe or /dev/null.

#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/host/terminal.h"
#include "platform/core/textscreen.h"
#include "tests/support/terminal_process.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Writes a line to the parent's report pipe.
void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
}

// A child process on a fresh pseudo-terminal. Its standard output is always the terminal; its
// standard input is the terminal too, unless another file is given. The body ends with exit(),
// so that the exit handlers run as in the program.
class terminal_child {
public:
    terminal_child(const std::function<void(int report_fd)>& body, int other_input = -1) {
        const e2e::pseudo_terminal pty = e2e::open_pty();
        master_ = pty.master;
        slave_ = open(pty.subsidiary_path.c_str(), O_RDWR | O_NOCTTY);
        if (slave_ < 0 || tcgetattr(slave_, &original_) != 0) std::abort();
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(pipe_fds[0]);
            dup2(other_input >= 0 ? other_input : slave_, STDIN_FILENO);
            dup2(slave_, STDOUT_FILENO);
            body(pipe_fds[1]);
            std::exit(0);
        }
        close(pipe_fds[1]);
        report_ = pipe_fds[0];
    }
    ~terminal_child() {
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(report_);
        close(slave_);
        close(master_);
    }

    // The next line the child reports; empty when none comes in time.
    std::string next_report() {
        std::string line;
        char c;
        while (readable(report_, 5000) && read(report_, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return "";
    }

    void type(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The exit status, or 128 + the signal; nullopt when the child is still running after 5 s.
    std::optional<int> wait() {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // Everything the child wrote to the terminal so far.
    std::string output() {
        std::string out;
        char buffer[256];
        while (readable(master_, 100)) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    termios settings() const {
        termios now{};
        tcgetattr(slave_, &now);
        return now;
    }

    // True once the child has stopped (SIGTSTP), within 5 s.
    bool wait_stopped() {
        return e2e::wait_until(
            [this] {
                int status = 0;
                return waitpid(pid_, &status, WUNTRACED | WNOHANG) == pid_ && WIFSTOPPED(status);
            },
            5s);
    }
    const termios& original() const { return original_; }
    void signal(int sig) const { kill(pid_, sig); }

private:
    static bool readable(int fd, int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) > 0;
    }

    int master_ = -1;
    int slave_ = -1;
    int report_ = -1;
    pid_t pid_ = -1;
    termios original_{};
    std::optional<int> status_;
};

std::string settings_text(const termios& t) {
    return std::to_string(t.c_lflag & (ICANON | ECHO | ISIG)) + " " + std::to_string(t.c_iflag & (IXON | ICRNL)) + " " +
           std::to_string(t.c_oflag & OPOST) + " " + std::to_string(t.c_cc[VMIN]) + " " + std::to_string(t.c_cc[VTIME]);
}

void report_settings(int fd) {
    termios t{};
    tcgetattr(STDIN_FILENO, &t);
    report(fd, settings_text(t));
}

const std::string RAW_SETTINGS = std::to_string(ISIG) + " 0 0 1 0";

TEST(Terminal, RawWhileRunningAndRestoredAtExit) {
    terminal_child child([](int fd) {
        terminal_start();
        report_settings(fd);
    });
    EXPECT_EQ(child.next_report(), std::to_string(ISIG) + " 0 0 1 0")
        << "no ICANON ECHO but ISIG (Ctrl-C), no IXON ICRNL, no OPOST, VMIN 1 VTIME 0";
    ASSERT_EQ(child.wait(), 0);
    reliability::expect_terminal_restored(child.settings(), child.original());
}

TEST(Terminal, RestoringTwiceKeepsTheOriginal) {
    terminal_child child([](int fd) {
        terminal_start();
        terminal_restore();
        terminal_restore();
        report(fd, "restored");
    });
    EXPECT_EQ(child.next_report(), "restored");
    reliability::expect_terminal_restored(child.settings(), child.original());
    ASSERT_EQ(child.wait(), 0);
    reliability::expect_terminal_restored(child.settings(), child.original());
}

// Ctrl-C on the terminal is SIGINT, the operator's way out; the suspend key is an ordinary key,
// since a stopped program would leave the motor on its last command.
TEST(Terminal, CtrlCIsSigintAndTheSuspendKeyIsAKey) {
    terminal_child child([](int fd) {
        // The terminal's keys signal its foreground process group: a session of its own makes
        // the child that group, as a login shell does for a program it starts.
        setsid();
        ioctl(STDIN_FILENO, TIOCSCTTY, 0);
        terminal_start();
        lifecycle_install_signal_handlers();
        report(fd, "ready");
        report(fd, std::to_string(getch()));
        getch();
        report(fd, "a key came");
    });
    ASSERT_EQ(child.next_report(), "ready");
    child.type("\x1a");
    EXPECT_EQ(child.next_report(), "26") << "Ctrl-Z arrives as its code";
    child.type("\x03");
    EXPECT_EQ(child.wait(), 128 + SIGINT);
    EXPECT_EQ(child.next_report(), "") << "Ctrl-C is no key";
    reliability::expect_terminal_restored(child.settings(), child.original());
}

class TerminalSignal : public ::testing::TestWithParam<int> {};

TEST_P(TerminalSignal, WhileWaitingForAKeyEndsWithItsStatusAndRestores) {
    terminal_child child([](int fd) {
        terminal_start();
        lifecycle_install_signal_handlers();
        report(fd, "waiting");
        getch();
        report(fd, "a key came");
    });
    ASSERT_EQ(child.next_report(), "waiting");
    std::this_thread::sleep_for(20ms);
    child.signal(GetParam());
    EXPECT_EQ(child.wait(), 128 + GetParam());
    EXPECT_EQ(child.next_report(), "") << "getch does not return without a key";
    reliability::expect_terminal_restored(child.settings(), child.original());
}

INSTANTIATE_TEST_SUITE_P(LeaveSignals, TerminalSignal, testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST(Terminal, KeysArriveAsTypedWithoutEcho) {
    terminal_child child([](int fd) {
        terminal_start();
        report(fd, "ready");
        std::string codes;
        for (int i = 0; i < 6; ++i) codes += std::to_string(getch()) + " ";
        report(fd, codes);
    });
    ASSERT_EQ(child.next_report(), "ready");
    child.type("\x1b[AQ\r\x04");
    child.type("\x1b");  // the Escape key: nothing follows
    EXPECT_EQ(child.next_report(), "0 72 81 13 4 27 ");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.output(), "") << "nothing echoed";
}

struct output_case {
    std::function<void()> write;
    std::string shown;
};

void PrintTo(const output_case& c, std::ostream* os) { *os << testing::PrintToString(c.shown); }

class TerminalOutput : public ::testing::TestWithParam<output_case> {};

// LF and CR reach the terminal unchanged; at exit the colours go back to the terminal's own and
// the shell's prompt gets a fresh line if the text ended inside one.
TEST_P(TerminalOutput, IsUnprocessedAndEndsPlain) {
    const auto write_text = GetParam().write;
    terminal_child child([&write_text](int) {
        terminal_start();
        write_text();
    });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(child.output(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalOutput,
                         testing::Values(output_case{[] { cprintf("a\nb\rc"); }, "a\nb\rc\r\n"},
                                         output_case{[] { cprintf("a\n\r"); }, "a\n\r"},
                                         output_case{[] { cprintf("a\r\n"); }, "a\r\n"},
                                         output_case{[] {
                                                         textcolor(14);
                                                         cprintf("x\n\r");
                                                     },
                                                     "\x1b[25;93mx\n\r\x1b[0m"},
                                         output_case{[] {
                                                         textcolor(142);
                                                         cprintf("x");
                                                         textmode(C80);
                                                     },
                                                     "\x1b[5;93mx\x1b[0m\r\n"},
                                         output_case{[] { textcolor(12); }, "\x1b[25;91m\x1b[0m"}));

int input_with(const std::string& bytes) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    [[maybe_unused]] const ssize_t n = write(fds[1], bytes.data(), bytes.size());
    close(fds[1]);
    return fds[0];
}

TEST(Terminal, APipeGivesItsKeysThenTheEnd) {
    const int input = input_with("j\x1b[B");
    terminal_child child(
        [](int fd) {
            terminal_start();
            std::string seen;
            for (int i = 0; i < 3; ++i) seen += std::to_string(getch()) + " ";
            seen += std::to_string(kbhit());
            seen += " " + std::to_string(keyboard_input_ended()) + " " + std::to_string(leave_requested());
            report(fd, seen);
            getch();
            report(fd, "getch returned");
        },
        input);
    close(input);
    EXPECT_EQ(child.next_report(), "106 0 80 0 1 1");
    EXPECT_EQ(child.wait(), 0) << "getch at the end of the input ends the program";
    EXPECT_EQ(child.next_report(), "");
}

TEST(Terminal, DevNullIsAnEndedInput) {
    const int input = open("/dev/null", O_RDONLY);
    ASSERT_GE(input, 0);
    terminal_child child(
        [](int fd) {
            terminal_start();
            const int waiting = kbhit();
            report(fd, std::to_string(waiting) + " " + std::to_string(keyboard_input_ended()));
            getche();
        },
        input);
    close(input);
    EXPECT_EQ(child.next_report(), "0 1");
    EXPECT_EQ(child.wait(), 0);
}

// A message in the middle of a run (the text screen half-way through a line, the terminal raw) starts on a line of
// its own with the terminal's own settings, and raw mode is back at the next read.
TEST(Terminal, AMessageInTheMiddleOfARunLeavesRawModeAfterIt) {
    terminal_child child([](int fd) {
        dup2(STDOUT_FILENO, STDERR_FILENO);
        messages_set_program_name("prog");
        terminal_start();
        cprintf("abc");
        message("in the middle");
        report_settings(fd);
        kbhit();
        report_settings(fd);
        report(fd, std::to_string(getch()));
    });
    EXPECT_EQ(child.next_report(), settings_text(child.original())) << "the message with the terminal's own settings";
    // A key typed before the look at the keyboard would be echoed by the terminal's own settings.
    EXPECT_EQ(child.next_report(), RAW_SETTINGS) << "raw again at the next look at the keyboard";
    child.type("x");
    EXPECT_EQ(child.next_report(), "120");
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(child.output(), "abc\r\nprog: in the middle\r\n");
    reliability::expect_terminal_restored(child.settings(), child.original());
}

int stop_report_fd = -1;

// A stop (kill -TSTP) runs the program's step before it (the motor off), gives the terminal its own settings for
// the time of the stop, and after SIGCONT the program goes on in raw mode.
TEST(Terminal, AStopSwitchesOffFirstAndGivesTheTerminalBackUntilItGoesOn) {
    terminal_child child([](int fd) {
        // A group of its own beside the test's, so that it is no orphaned group, whose stop the
        // kernel would discard, however the test itself was started.
        setpgid(0, 0);
        stop_report_fd = fd;
        terminal_start();
        lifecycle_install_signal_handlers();
        lifecycle_handle_stops();
        lifecycle_at_stop([] { report(stop_report_fd, "motor off"); });
        report(fd, "ready");
        while (kbhit() == 0) std::this_thread::sleep_for(1ms);
        report(fd, std::to_string(lifecycle_stops()) + " " + std::to_string(getch()));
        report_settings(fd);
    });
    ASSERT_EQ(child.next_report(), "ready");
    child.signal(SIGTSTP);
    EXPECT_EQ(child.next_report(), "motor off");
    ASSERT_TRUE(child.wait_stopped());
    reliability::expect_terminal_restored(child.settings(), child.original());
    child.signal(SIGCONT);
    child.type("x");
    EXPECT_EQ(child.next_report(), "1 120");
    EXPECT_EQ(child.next_report(), RAW_SETTINGS);
    ASSERT_EQ(child.wait(), 0);
    reliability::expect_terminal_restored(child.settings(), child.original());
}

struct leave_order {
    const char* name;
    void (*first)();
    void (*then)();
    int status;
};

void PrintTo(const leave_order& c, std::ostream* os) { *os << c.name; }

class FirstLeaveRequest : public ::testing::TestWithParam<leave_order> {};

// The first request to leave gives the status; a later signal does not change it.
TEST_P(FirstLeaveRequest, GivesTheExitStatus) {
    const leave_order& c = GetParam();
    terminal_child child([&c](int) {
        lifecycle_install_signal_handlers();
        c.first();
        c.then();
        std::exit(leave_status());
    });
    EXPECT_EQ(child.wait(), c.status);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, FirstLeaveRequest, testing::Values(
    leave_order{"SigtermThenSighup", [] { raise(SIGTERM); }, [] { raise(SIGHUP); },  128 + SIGTERM},
    leave_order{"SighupThenSigint",  [] { raise(SIGHUP); },  [] { raise(SIGINT); },  128 + SIGHUP},
    leave_order{"LostThenSigterm",   [] { request_leave(1); }, [] { raise(SIGTERM); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
