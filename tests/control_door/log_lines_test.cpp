// SPDX-License-Identifier: GPL-2.0-or-later
// The control port's lines for standard error, with the test's clock: a second's count, the
// code's lines beyond it, the bytes held while nothing is written, and the summary of those left
// out.
#include "platform/control_door/log_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using control_door::HELD_BYTES;
using control_door::LINES_A_SECOND;
using control_door::log_lines;
using namespace std::chrono_literals;

// The search goes on one character after the last hit, so overlapping parts count too.
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(LogLines, ASecondTakesItsCountAndTheNextTellsHowManyWereLeftOut) {
    log_lines lines("leitpult: ");
    const auto start = log_lines::clock::time_point{} + 1h;
    // Five lines more than the count; with the two of left_out() they make the 7 of the next
    // second's summary.
    for (int i = 0; i < LINES_A_SECOND + 5; ++i) lines.add("refused", start + 10ms * i);
    lines.left_out(2);  // the server's own bound
    // The second's count is already used up here; the true marks the code's line, which is let
    // through all the same.
    lines.add("control at ... with the code 123456", start + 500ms, true);
    const std::string first = lines.due(start + 900ms);
    EXPECT_EQ(count_of(first, "leitpult: refused\n"), LINES_A_SECOND);
    EXPECT_EQ(count_of(first, "with the code 123456"), 1) << "a code's line beyond the count";
    EXPECT_EQ(count_of(first, "left out"), 0) << "told once the second is over";
    // Tells that all of the text went out. Without it the first second's lines would still be due
    // and the exact comparison below would fail.
    lines.written(first.size());
    lines.add("refused", start + 1s);
    EXPECT_EQ(lines.due(start + 1s), "leitpult: control: 7 lines left out\nleitpult: refused\n");
}

TEST(LogLines, AtTheEndTheCountIsDueWithinItsSecond) {
    log_lines lines("");
    const auto start = log_lines::clock::time_point{} + 1h;
    for (int i = 0; i < LINES_A_SECOND + 3; ++i) lines.add("refused", start);
    // Takes out the lines within the count, so that only the summary can be left.
    lines.written(lines.due(start).size());
    lines.sum_up();
    EXPECT_EQ(lines.due(start + 1ms), "control: 3 lines left out\n");
}

TEST(LogLines, WhileNothingIsWrittenAtMostTheHeldBytesWaitAndTheSummaryWaitsForRoom) {
    log_lines lines("");
    auto now = log_lines::clock::time_point{} + 1h;
    const std::string line(99, 'x');  // 100 bytes with its line end
    int added = 0;
    for (; added < 2 * int(HELD_BYTES / 100); ++added) {
        // A new second for each LINES_A_SECOND lines keeps the lines within the count; what is
        // left out is left out for want of room.
        if (added % LINES_A_SECOND == 0) now += 1s;
        lines.add(line, now);
    }
    EXPECT_LE(lines.due(now).size(), HELD_BYTES);
    const std::string before = lines.due(now);
    const std::size_t part = before.size() / 2 + 30;  // a line written in part
    lines.written(part);
    const std::string rest = lines.due(now + 1s);
    // The rest starts inside the cut line, so the comparison begins after its line end.
    EXPECT_EQ(rest.substr(rest.find('\n') + 1, line.size()), line) << "whole lines after the part";
    // The written part and the rest joined make the cut line whole again, so it counts once.
    const std::string told = before.substr(0, part) + rest;
    int summed = count_of(told, line + "\n");
    for (std::size_t at = told.find("control: "); at != std::string::npos; at = told.find("control: ", at + 1)) {
        // The 9 skips "control: " and stoi stops at the space: "control: 7 lines left out" adds 7.
        summed += std::stoi(told.substr(at + 9));
    }
    EXPECT_EQ(summed, added) << "every line either told or counted";
    EXPECT_NE(rest.rfind(" lines left out\n"), std::string::npos) << "the last summary, once there was room";
}

}  // namespace
