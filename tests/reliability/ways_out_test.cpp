// SPDX-License-Identifier: GPL-2.0-or-later
// Ways out that a hostile user finds: standard streams closed or leading nowhere, a panel stopped
// in the middle of a reply wait, a timeout together with the end of the input, snapshot paths
// that are no files, and the device's exclusive use after the panel has gone. Each leaves the
// motor off, the line with nothing but the protocol, and an exit status that says what happened.

#include "tests/support/child_process.h"
#include "tests/support/mc_stand_in.h"
#include "tests/support/panel_program.h"
#include "tests/support/terminal_process.h"
#include "tests/support/panel_texts.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using bytes = std::vector<std::uint8_t>;
using command_list = std::vector<bytes>;

const bytes energy_0 = {'e', 0};

// The commands after the start's: the time of day and energy 0, which come first.
command_list commands_after_start_up(e2e::mc_stand_in& mc) { return e2e::after_start_up(mc.commands()); }

command_list turning_then_quit(int energy) {
    command_list commands = e2e::turning_commands(energy);
    commands.push_back(energy_0);
    return commands;
}

std::vector<std::string> through_shell(const std::string& redirections, const std::vector<std::string>& argv) {
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirections};
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
}

// ---- standard streams ----

constexpr int closed_pipe_fd = 9;

// The panel's standard output is a pipe whose reader has gone (`leitpult | true`): the write end
// is handed down on a descriptor of its own and becomes standard output in the shell.
std::unique_ptr<e2e::process> start_with_output_into_closed_pipe(const std::vector<std::string>& argv,
                                                                 const e2e::temp_dir& dir) {
    int fds[2];
    if (pipe(fds) != 0) e2e::fail("pipe");
    close(fds[0]);
    if (dup2(fds[1], closed_pipe_fd) < 0) e2e::fail("dup2");
    close(fds[1]);
    const std::string fd = std::to_string(closed_pipe_fd);
    auto panel = std::make_unique<e2e::process>(through_shell(">&" + fd + " " + fd + ">&-", argv), dir);
    close(closed_pipe_fd);
    return panel;
}

struct closed_output_case {
    const char* name;
    bool mc_answers;
    int status;
};

class OutputIntoClosedPipe : public ::testing::TestWithParam<closed_output_case> {};

TEST_P(OutputIntoClosedPipe, RunsOnAndEndsWithTheStatusOfWhatHappened) {
    const closed_output_case& c = GetParam();
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({.slot = [&](int) -> std::optional<std::uint8_t> {
        if (c.mc_answers) return 0;
        return std::nullopt;
    }});
    const termios line_before = mc.slave_settings();
    const auto panel = start_with_output_into_closed_pipe(e2e::panel_args(mc.device()), dir);
    panel->type("j" + e2e::turning_keys(5));
    if (c.mc_answers) {
        ASSERT_TRUE(mc.wait_until([&] { return mc.requests() > 40; }, 10s)) << panel->errors();
        panel->type("q");
    }
    EXPECT_EQ(panel->wait(10s), c.status) << panel->errors();
    EXPECT_LT(panel->cpu_seconds(), 2.0);
    const command_list commands = commands_after_start_up(mc);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), energy_0);
    if (c.mc_answers) {
        EXPECT_EQ(commands, turning_then_quit(5));
    }
    const std::string timeout_line = "leitpult: " + mc.device() +
                                     ": no reply from the MC for 3 s; check that it runs and is connected, and "
                                     "whether it keeps the protocol with: " +
                                     e2e::advised_program("mc_check") + " --port " + mc.device() + "\n";
    EXPECT_EQ(panel->errors(), c.mc_answers ? "" : timeout_line);
    reliability::expect_terminal_restored(mc.slave_settings(), line_before, "the line");
}

INSTANTIATE_TEST_SUITE_P(WaysOut, OutputIntoClosedPipe,
                         ::testing::Values(closed_output_case{"Quit", true, 0},
                                           closed_output_case{"Timeout", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct closed_stream_case {
    const char* name;
    const char* redirection;
    bool question_answered;  // with standard input closed, the input has ended at the question
};

// A standard descriptor closed at the start must not become the serial line: the text screen's
// bytes would reach the MC as commands.
class StandardStreamClosed : public ::testing::TestWithParam<closed_stream_case> {};

TEST_P(StandardStreamClosed, NothingButTheProtocolReachesTheLine) {
    const closed_stream_case& c = GetParam();
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    const termios line_before = mc.slave_settings();
    e2e::process panel(through_shell(c.redirection, e2e::panel_args(mc.device())), dir);
    panel.type("j" + e2e::turning_keys(3));
    if (c.question_answered) {
        ASSERT_TRUE(mc.wait_until([&] { return mc.requests() > 40; }, 10s)) << panel.errors();
        panel.type("q");
    }
    EXPECT_EQ(panel.wait(10s), 0) << panel.errors();
    EXPECT_LT(panel.cpu_seconds(), 2.0);
    reliability::expect_terminal_restored(mc.slave_settings(), line_before, "the line");
    if (c.question_answered) {
        EXPECT_EQ(commands_after_start_up(mc), turning_then_quit(3));
    } else {
        EXPECT_TRUE(mc.received().empty()) << "the input ended at the question";
    }
}

INSTANTIATE_TEST_SUITE_P(WaysOut, StandardStreamClosed,
                         ::testing::Values(closed_stream_case{"Input", "<&-", false},
                                           closed_stream_case{"Output", ">&-", true},
                                           closed_stream_case{"Errors", "2>&-", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Output and messages going to one pipe or file: the message after the echoed answer is not
// glued to it.
TEST(StandardStreams, AMessageAfterTheAnswerStartsOnALineOfItsOwn) {
    e2e::temp_dir dir;
    e2e::flocked_pty held;
    e2e::process panel(through_shell("2>&1", e2e::panel_args(held.slave_path())), dir);
    panel.type("j");
    EXPECT_EQ(panel.wait(10s), 2);
    const std::string out = panel.output();
    const std::string expected = std::string("? j\nleitpult: ") + held.slave_path() + ": in use by ";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n') << out;
}

// ---- a reply wait that is stopped or interrupted ----

e2e::mc_stand_in::script silent_mc() {
    return {.slot = [](int) { return std::nullopt; }};
}

// Started from a terminal against an MC that never answers; returns once the panel waits for
// its first reply.
void start_waiting_for_a_reply(reliability::terminal_process& panel, e2e::mc_stand_in& mc) {
    ASSERT_TRUE(panel.wait_until_raw(10s));
    panel.type("j");
    ASSERT_TRUE(mc.wait_until([&] { return mc.received().size() >= 5; }, 10s)) << "the request 'w' came";
    std::this_thread::sleep_for(300ms);
}

TEST(ReplyWait, StoppedForFiveSecondsTimesOutRightAfterItContinues) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc(silent_mc());
    const termios line_before = mc.slave_settings();
    reliability::terminal_process panel(e2e::panel_args(mc.device()), dir.file("panel.err"));
    start_waiting_for_a_reply(panel, mc);
    panel.signal(SIGSTOP);
    std::this_thread::sleep_for(5s);
    panel.signal(SIGCONT);
    const auto continued = std::chrono::steady_clock::now();
    EXPECT_EQ(panel.wait(10s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - continued, 1s) << "the timeout strikes within a second";
    EXPECT_EQ(count_of(panel.output(), "FEHLER: DER MC ANTWORTET NICHT !!!"), 1u);
    EXPECT_EQ(mc.commands().back(), energy_0);
    reliability::expect_terminal_restored(panel);
    reliability::expect_terminal_restored(mc.slave_settings(), line_before, "the line");
    EXPECT_LT(panel.cpu_seconds(), 1.0);
}

TEST(ReplyWait, ASignalEndsItAtOnce) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc(silent_mc());
    const termios line_before = mc.slave_settings();
    reliability::terminal_process panel(e2e::panel_args(mc.device()), dir.file("panel.err"));
    start_waiting_for_a_reply(panel, mc);
    const auto signalled = std::chrono::steady_clock::now();
    panel.signal(SIGTERM);
    EXPECT_EQ(panel.wait(10s), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 500ms);
    EXPECT_EQ(mc.commands().back(), energy_0);
    EXPECT_EQ(panel.output().find("FEHLER"), std::string::npos) << "no timeout";
    reliability::expect_terminal_restored(panel);
    reliability::expect_terminal_restored(mc.slave_settings(), line_before, "the line");
    EXPECT_LT(panel.cpu_seconds(), 1.0);
}

// The input ends in the very turn whose reply wait times out: the timeout is what happened.
TEST(ReplyWait, TimeoutAndTheEndOfTheInputTogetherEndWithTheTimeoutsStatus) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc(silent_mc());
    e2e::process panel(e2e::panel_args(mc.device()), dir);
    panel.type("j");
    panel.close_input();
    EXPECT_EQ(panel.wait(10s), 1) << panel.errors();
    EXPECT_EQ(count_of(panel.output(), "FEHLER: DER MC ANTWORTET NICHT !!!"), 1u);
    EXPECT_EQ(mc.commands().back(), energy_0);
}

// ---- snapshot paths ----

struct bad_snapshot_case {
    const char* name;
    std::function<std::string(const e2e::temp_dir&, const std::string& line_device)> make_path;
};

class BadSnapshotPath : public ::testing::TestWithParam<bad_snapshot_case> {};

// Refused before the question, at once, and nothing reaches the line.
TEST_P(BadSnapshotPath, IsRefusedAtTheStartWithStatus2) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    const std::string path = GetParam().make_path(dir, mc.device());
    e2e::process panel(e2e::panel_args(mc.device(), path), dir);
    panel.type("j" + e2e::turning_keys(3) + "q");
    EXPECT_EQ(panel.wait(5s), 2) << "no hang in open()";
    EXPECT_EQ(panel.errors(), "leitpult: --snapshot " + path + ": not a regular file\n");
    EXPECT_EQ(panel.output(), "") << "not even the question";
    EXPECT_TRUE(mc.received().empty());
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, BadSnapshotPath,
    ::testing::Values(
        bad_snapshot_case{"Fifo",
                          [](const e2e::temp_dir& dir, const std::string&) {
                              const std::string fifo = dir.file("panel.png");
                              if (mkfifo(fifo.c_str(), 0644) != 0) e2e::fail("mkfifo");
                              return fifo;
                          }},
        bad_snapshot_case{"TheSerialLineItself", [](const e2e::temp_dir&, const std::string& line) { return line; }},
        bad_snapshot_case{"DevFull", [](const e2e::temp_dir&, const std::string&) { return std::string("/dev/full"); }},
        bad_snapshot_case{"Folder",
                          [](const e2e::temp_dir& dir, const std::string&) {
                              const std::string folder = dir.file("folder");
                              std::filesystem::create_directory(folder);
                              return folder;
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder went away during the run: the snapshot fails at the end, and the run with it.
TEST(SnapshotAtTheEnd, ThatCannotBeWrittenFailsTheRun) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    const std::string folder = dir.file("shots");
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/panel.png";
    e2e::process panel(e2e::panel_args(mc.device(), path), dir);
    panel.type("j");
    ASSERT_TRUE(mc.wait_until([&] { return mc.requests() > 20; }, 10s)) << panel.errors();
    std::filesystem::remove(folder);
    panel.type("q");
    EXPECT_EQ(panel.wait(10s), 2);
    EXPECT_NE(panel.errors().find("cannot write the snapshot " + path + ": No such file or directory"),
              std::string::npos)
        << panel.errors();
    EXPECT_EQ(mc.commands().back(), energy_0);
}

// ---- the device's exclusive use ----

// The far end keeps the line open after the panel ends: the next panel, run by an ordinary user,
// must be able to open it.
TEST(ExclusiveUse, EndsWithThePanel) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    e2e::process panel(e2e::panel_args(mc.device()), dir);
    panel.type("j");
    ASSERT_TRUE(mc.wait_until([&] { return mc.requests() > 20; }, 10s)) << panel.errors();
    EXPECT_EQ(e2e::open_error_for_ordinary_user(mc.device()), EBUSY) << "held exclusively while the panel runs";
    panel.type("q");
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
    const int error = e2e::open_error_for_ordinary_user(mc.device());
    EXPECT_EQ(error, 0) << std::strerror(error);
}

}  // namespace
