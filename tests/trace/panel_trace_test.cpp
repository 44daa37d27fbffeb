// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's record of its line on the test platform: what passes the serial port goes into the
// trace with the test clock's times and its meanings, the program's events are marked among the
// bytes, and the end of the program writes the rest. Each case runs the panel in a child process
// that exits as the program does, so that the trace is finished by the real way out.

#include "platform/core/line_trace.h"
#include "tests/support/child_process.h"
#include "tests/support/keys.h"
#include "tests/support/panel_fixture.h"
#include "trace/reader.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// Drops the time at the front, so a line can be compared where its time is not fixed: "12000 mark
// end" becomes "mark end". Without a space, find gives npos, the + 1 wraps to 0 and the whole line
// comes back.
std::string after_space(const std::string& line) { return line.substr(line.find(' ') + 1); }

// The newline that ends the text makes no empty last line, so back() is the last line written. An
// empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines after the header, without those of the given meaning.
std::vector<std::string> lines_without(const std::vector<std::string>& lines, const std::string& left_out) {
    std::vector<std::string> kept;
    // Starts at 1 because element 0 is taken to be the header; an empty list gives an empty
    // result.
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i].find(left_out) == std::string::npos) kept.push_back(lines[i]);
    return kept;
}

// EXPECT_EXIT runs the panel in a child process, so nothing it changes in memory reaches the test:
// only the exit code and the file at path_ come back, and the checks read that file.
class PanelTrace : public ::testing::Test {
protected:
    // The panel from its question to 'q' (or its timeout), then exit() as at the end of main.
    void run_panel_and_exit(const std::string& keys, const std::function<void(scripted_mc&)>& script) {
        // The start state and the trace come first, and the case's script runs after attach(), so
        // that it can still replace the peer or set replies before the panel sends its first byte.
        program_start_state();
        // Code 2 keeps a trace that could not be set up apart from a normal end, as each case
        // expects 0.
        if (!line_trace_to(path_.c_str(), "leitpult")) std::exit(2);
        scripted_mc mc;
        mc.attach();
        script(mc);
        test_platform::set_time(10, 20, 30);
        test_platform::type(keys);
        programmablauf();
        // std::exit destroys neither mc nor the fixture, so the child does not tear down dir_
        // before the parent has read the trace.
        std::exit(0);
    }

    // Must stay before path_, whose initialiser calls it: members are initialised in the order of
    // their declaration.
    e2e::temp_dir dir_;
    std::string path_ = dir_.file("trace");
};

// The clock moves on by 1000 with each command or argument byte and stands still over requests and
// replies. So the first two turns and the command m share the time 6000, and its argument follows
// at 7000.
TEST_F(PanelTrace, RepliesAtTheEdgesOfTheirRangesAndTheCommandsHaveTheirMeanings) {
    EXPECT_EXIT(run_panel_and_exit("j" + e2e::CURSOR_RIGHT + e2e::CURSOR_UP + "nq",
                                   [](scripted_mc& mc) {
                                       mc.before_slot_reply = [&mc](int n) {
                                           const int slots[] = {0, 95, 96};
                                           const std::uint8_t directions[] = {'r', 'l', 0x00};
                                           mc.slot = slots[n % 3];
                                           mc.direction = directions[n % 3];
                                       };
                                   }),
                ::testing::ExitedWithCode(0), "");
    const std::vector<std::string> lines = lines_of(e2e::read_file(path_));
    ASSERT_GT(lines.size(), 20u);
    // The 42 characters end with "clock_ns", which leaves its value out of the comparison.
    EXPECT_EQ(lines[0].substr(0, 42), "karussell-trace 2 writer leitpult clock_ns");
    const std::vector<std::string> expected = {
        "0 pc 75 command u time of day",  "1000 pc 1e argument u second 30",   "2000 pc 14 argument u minute 20",
        "3000 pc 0a argument u hour 10",  "4000 pc 65 command e energy",       "5000 pc 00 argument e energy 0",
        "6000 pc 77 request w slot",      "6000 mc 00 reply w slot 0",         "6000 pc 6c request l direction",
        "6000 mc 72 reply l direction r", "6000 pc 77 request w slot",         "6000 mc 5f reply w slot 95",
        "6000 pc 6c request l direction", "6000 mc 6c reply l direction l",    "6000 pc 6d command m direction",
        "7000 pc 72 argument m direction r", "8000 pc 77 request w slot",      "8000 mc 60 reply w slot ??",
        "8000 pc 6c request l direction", "8000 mc 00 reply l direction undefined",
    };
    // The header and all expected lines must be there, or the range built next would run past the
    // end.
    ASSERT_GE(lines.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + expected.size()), expected);

    // Then the energy one up, and the emergency stop marked before its command; 'q' after it
    // sends nothing more.
    const std::vector<std::string> commands = lines_without(lines_without(lines, "request"), "reply");
    const std::vector<std::string> tail(commands.end() - 6, commands.end());
    const std::vector<std::string> expected_tail = {
        "8000 pc 65 command e energy", "9000 pc 01 argument e energy 1", "10000 mark emergency_stop",
        "10000 pc 65 command e energy", "11000 pc 00 argument e energy 0", "12000 mark end",
    };
    EXPECT_EQ(tail, expected_tail);
}

// No 'q' is typed: the timeout itself ends the panel.
TEST_F(PanelTrace, ASilentMcIsMarkedAsTheTimeoutBeforeTheMotorIsSwitchedOff) {
    EXPECT_EXIT(run_panel_and_exit("j", [](scripted_mc&) { test_platform::set_peer(nullptr); }),
                ::testing::ExitedWithCode(0), "");
    const std::vector<std::string> lines = lines_of(e2e::read_file(path_));
    // The exact count also shows that no reply was recorded: the header, four bytes of time of
    // day, two of energy, two requests, the timeout, two of energy and the end.
    ASSERT_EQ(lines.size(), 13u) << e2e::read_file(path_);
    EXPECT_EQ(lines[5], "4000 pc 65 command e energy") << "energy 0 after the time of day";
    EXPECT_EQ(lines[6], "5000 pc 00 argument e energy 0");
    EXPECT_EQ(lines[7], "6000 pc 77 request w slot");
    EXPECT_EQ(after_space(lines[8]), "mark timeout");
    const std::vector<trace::run> runs = trace::read_file(path_);
    const auto& events = runs.at(0).events;
    // The events do not count the header, so events[6] is lines[7], the request, and events[7] is
    // lines[8], the timeout.
    const double waited_s = static_cast<double>(events[7].at_us - events[6].at_us) / 1e6;
    EXPECT_GT(waited_s, 2.0) << "more than 2 and at most 3 seconds of the test clock";
    EXPECT_LE(waited_s, 3.0);
    EXPECT_EQ(after_space(lines[9]), "pc 6c request l direction") << "the turn's second request, unanswered";
    EXPECT_EQ(after_space(lines[10]), "pc 65 command e energy");
    EXPECT_EQ(after_space(lines[11]), "pc 00 argument e energy 0");
    EXPECT_EQ(after_space(lines[12]), "mark end");
}

TEST_F(PanelTrace, ALineThatGoesAwayIsMarkedGoneAndBackBeforeTheEnergy0) {
    EXPECT_EXIT(run_panel_and_exit("j",
                                   [](scripted_mc&) {
                                       // The mutable capture keeps its count between calls. The
                                       // first 'w' is answered as usual and the second hangs up,
                                       // so the line goes away with a reply outstanding.
                                       test_platform::set_sent_watch([seen = 0](std::uint8_t sent) mutable {
                                           if (sent == 'w' && ++seen == 2) test_platform::hang_up();
                                       });
                                       // 'q' is typed only once the line returns; among the first
                                       // keys it could end the panel before the line had gone.
                                       test_platform::set_line_return([](bool (*)()) {
                                           test_platform::type("q");
                                           return serial_line_return::back;
                                       });
                                   }),
                ::testing::ExitedWithCode(0), "");
    std::vector<std::string> events;
    for (const std::string& line : lines_of(e2e::read_file(path_))) events.push_back(after_space(line));
    const auto gone = std::find(events.begin(), events.end(), "mark line_gone");
    ASSERT_NE(gone, events.end()) << e2e::read_file(path_);
    // Stepping back by one is valid, since the header comes before any mark.
    EXPECT_EQ(*(gone - 1), "pc 77 request w slot") << "marked in the reply wait, at once";
    const auto back = std::find(gone, events.end(), "mark line_back");
    ASSERT_NE(back, events.end()) << e2e::read_file(path_);
    EXPECT_EQ(back - gone, 1) << "nothing goes out while the line is away";
    // Guards the two reads after it: more than 2 means that at least two lines follow the mark.
    ASSERT_GT(events.end() - back, 2);
    EXPECT_EQ(*(back + 1), "pc 65 command e energy");
    EXPECT_EQ(*(back + 2), "pc 00 argument e energy 0");
}

TEST_F(PanelTrace, TheAnswerNLeavesNoTraceFileBehind) {
    EXPECT_EXIT(run_panel_and_exit("n", [](scripted_mc&) {}), ::testing::ExitedWithCode(0), "");
    // The exit code 0 shows that line_trace_to accepted the path, so naming the trace must not by
    // itself leave a file.
    EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the line never opened: no record, no file";
}

// An old trace, longer than the new run's and of two runs, is gone but for the new run; the
// answer 'n' leaves it as it was.
TEST_F(PanelTrace, AFileUsedAgainHoldsExactlyTheOneRun) {
    // Over 250,000 characters against the limit of 2000 below, so any remainder of it would show.
    // Its headers say version 1, so the search for version 2 cannot find an old one.
    std::string old_trace;
    for (int run = 0; run < 2; ++run) {
        old_trace += "karussell-trace 1 writer leitpult clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0\n";
        for (int i = 0; i < 5000; ++i) old_trace += std::to_string(i) + " pc 77 request w slot\n";
    }
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child starts.
    std::ofstream(path_) << old_trace;
    EXPECT_EXIT(run_panel_and_exit("n", [](scripted_mc&) {}), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(e2e::read_file(path_), old_trace) << "no line was opened";

    EXPECT_EXIT(run_panel_and_exit("jq", [](scripted_mc&) {}), ::testing::ExitedWithCode(0), "");
    const std::string text = e2e::read_file(path_);
    ASSERT_LT(text.size(), 2000u) << "nothing of the old run after the new one";
    EXPECT_EQ(text.find("karussell-trace 2 writer leitpult"), 0u);
    // Searching from 1 passes over the header just found at 0.
    EXPECT_EQ(text.find("karussell-trace", 1), std::string::npos) << "one header";
    EXPECT_EQ(after_space(lines_of(text).back()), "mark end");
    // The reader too must see a single run, not just the text search.
    EXPECT_EQ(trace::read_file(path_).size(), 1u);
}

}  // namespace
