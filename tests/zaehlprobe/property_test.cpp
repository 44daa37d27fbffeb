// SPDX-License-Identifier: GPL-2.0-or-later
// Long random sessions, checked against a model that knows only slot numbers and directions:
// each pulse moves the slot by one in the sensed direction modulo 96, and the overflow or
// underflow message comes exactly with the wrap from 95 to 0 or from 0 to 95.

#include "tests/support/zaehlprobe_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Session {
    std::vector<std::string> lines;  // without line ends, each shorter than one read
};

// change_chance: how likely a line is a direction letter; small values give long runs of
// pulses in one direction and so many wraps, large values many changes near every slot.
Session random_session(unsigned seed, double change_chance, int line_count) {
    // The seed fixes the whole session, so a failing seed gives the same lines again as long as
    // the standard library stays the same.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> kind(0.0, 1.0);
    std::uniform_int_distribution<int> suffix_length(0, 12);
    std::uniform_int_distribution<int> printable(' ', '~');
    // The explicit length and the separate append build a set of ten characters that ends in a NUL
    // byte, which a plain literal would lose.
    const std::string ignored_starts = std::string("RLZQ \tx5.", 9) + std::string(1, '\0');
    std::uniform_int_distribution<std::size_t> ignored(0, ignored_starts.size() - 1);

    Session session;
    for (int i = 0; i < line_count; ++i) {
        std::string line;
        // One draw picks the kind of line: below change_chance a direction letter, then up to 0.9
        // a pulse, up to 0.97 a start to be ignored, and otherwise an empty line. A chance of 0.6
        // leaves about 30 percent pulses, 0.002 almost 90.
        double k = kind(generator);
        if (k < change_chance) {
            line = (generator() % 2 == 0) ? "r" : "l";
        } else if (k < 0.9) {
            line = "z";
        } else if (k < 0.97) {
            line = std::string(1, ignored_starts[ignored(generator)]);
        }
        // An empty line gets no suffix, because the suffix's first character would then act as the
        // command. A 'q' can occur only behind the first character, so no line ends the session
        // early.
        for (int n = line.empty() ? 0 : suffix_length(generator); n > 0; --n) {
            line += static_cast<char>(printable(generator));
        }
        session.lines.push_back(line);
    }
    return session;
}

std::string as_input(const Session& session) {
    std::string input;
    for (const std::string& line : session.lines) {
        input += line + "\n";
    }
    return input + "q\n";
}

// Splits the output after the help box into the answers to each line: every turn starts with
// the prompt, and no answer contains the prompt's characters in this order.
std::vector<std::string> answers_after_prompts(const std::string& output) {
    std::vector<std::string> answers;
    std::size_t at = help_box().size();
    while (at < output.size()) {
        // The search starts behind the current prompt, or it would find that one again. For " > >"
        // the first prompt is at 0, the next at 2, and the answer between them is empty.
        std::size_t next = output.find(prompt(), at + prompt().size());
        if (output.compare(at, prompt().size(), prompt()) != 0) {
            ADD_FAILURE() << "no prompt at byte " << at;
            break;
        }
        at += prompt().size();
        std::size_t end = next == std::string::npos ? output.size() : next;
        answers.push_back(output.substr(at, end - at));
        at = end;
    }
    return answers;
}

// The format must take the width through '*' before the value: 7 with width 3 and "%*d" gives "
// 7".
std::string right_aligned(int value, int width, const char* format) {
    char text[16];
    std::snprintf(text, sizeof text, format, width, value);
    return text;
}

class SlotModel {
public:
    void check_answer(const std::string& line, const std::string& answer) {
        char first = line.empty() ? '\0' : line[0];
        // A letter that repeats the current direction falls through to the last branch and must
        // stay unanswered. As the model starts with 'r', this also holds for an 'r' before any
        // 'l'.
        if ((first == 'r' || first == 'l') && first != direction_) {
            EXPECT_EQ(answer, direction_message(first)) << "line '" << line << "'";
            direction_ = first;
        } else if (first == 'z') {
            check_pulse(answer);
        } else {
            EXPECT_EQ(answer, "") << "line '" << line << "'";
        }
    }

    int wraps() const { return wraps_; }

private:
    void check_pulse(const std::string& answer) {
        // Group 1 is the optional wrap message, 3 the direction label, 4 and 5 the counter in
        // decimal and hex, 6 the slot.
        static const std::regex trace(
            "(\\nGENERIERE TIMER 3 (UEBERLAUF-INTERRUPT: 0xFFFF -> 0|UNTERLAUF-INTERRUPT: 0 -> 0xFFFF)\\n)?"
            "timer_(rauf:  |runter:) dez: ([ 0-9]{5}) , hex: ([ 0-9a-f]{4})  \\.\\.\\.vom MC zum PC: ([ 0-9]{3})");
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(answer, parts, trace)) << "not a count step: '" << answer << "'";

        // The numbers are parsed and formatted again, so that digits in the wrong column fail
        // although the pattern admits blanks anywhere in a field.
        int counter = std::stoi(parts[4]);
        int slot = std::stoi(parts[6]);
        EXPECT_EQ(parts[4].str(), right_aligned(counter, 5, "%*d"));
        EXPECT_EQ(parts[5].str(), right_aligned(counter, 4, "%*x")) << "decimal and hex differ";
        EXPECT_EQ(parts[6].str(), right_aligned(slot, 3, "%*d"));
        EXPECT_EQ(parts[3].str(), direction_ == 'r' ? "rauf:  " : "runter:");

        bool wraps = direction_ == 'r' ? slot_ == 95 : slot_ == 0;
        // Adding 95 is a step back modulo 96 without a negative operand: slot 0 gives 95, slot 5
        // gives 100 % 96 = 4.
        int expected_slot = (slot_ + (direction_ == 'r' ? 1 : 95)) % 96;
        EXPECT_GE(slot, 0);
        EXPECT_LE(slot, 95);
        EXPECT_EQ(slot, expected_slot) << "after slot " << slot_ << " in direction " << direction_;
        if (!wraps) {
            EXPECT_FALSE(parts[1].matched) << "message without a wrap after slot " << slot_;
        } else if (direction_ == 'r') {
            EXPECT_EQ(parts[1].str(), overflow_message());
        } else {
            EXPECT_EQ(parts[1].str(), underflow_message());
        }
        wraps_ += wraps ? 1 : 0;
        // The model goes on from the reported slot, not the expected one, so a single wrong step
        // is not reported again at every later pulse.
        slot_ = slot;
    }

    char direction_ = 'r';
    int slot_ = 0;
    int wraps_ = 0;
};

struct SessionKind {
    unsigned seed;
    double change_chance;
};

// GoogleTest finds this overload through the namespace of SessionKind, so it has to stay beside
// the type.
void PrintTo(const SessionKind& kind, std::ostream* out) {
    *out << "seed " << kind.seed << ", direction letter chance " << kind.change_chance;
}

class ZaehlprobeRandomSessions : public testing::TestWithParam<SessionKind> {};

TEST_P(ZaehlprobeRandomSessions, SlotFollowsPulsesAndWrapsWithMessage) {
    const int line_count = 20000;
    Session session = random_session(GetParam().seed, GetParam().change_chance, line_count);
    ZaehlprobeRun run = run_zaehlprobe(as_input(session));

    ASSERT_TRUE(exited_with(run, 0));
    ASSERT_EQ(run.output.compare(0, help_box().size(), help_box()), 0);
    std::vector<std::string> answers = answers_after_prompts(run.output);
    // The extra answer belongs to the closing 'q' line. The count must match before the loop below
    // may index answers by line.
    ASSERT_EQ(answers.size(), session.lines.size() + 1);
    EXPECT_EQ(answers.back(), "") << "the 'q' line must end the program without writing";

    SlotModel model;
    for (std::size_t i = 0; i < session.lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        model.check_answer(session.lines[i], answers[i]);
        // A failed ASSERT in check_pulse leaves only that function, so the loop has to stop here
        // itself.
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(model.wraps(), 0) << "the session never wrapped; it proves little";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZaehlprobeRandomSessions,
                         testing::Values(SessionKind{1, 0.002}, SessionKind{2, 0.002}, SessionKind{3, 0.02},
                                         SessionKind{4, 0.02}, SessionKind{5, 0.2}, SessionKind{6, 0.2},
                                         SessionKind{7, 0.6}, SessionKind{8, 0.6}),
                         [](const testing::TestParamInfo<SessionKind>& info) {
                             // The seed alone names the test, so each seed may occur only once in
                             // the list above.
                             return "Seed" + std::to_string(info.param.seed);
                         });

}  // namespace
