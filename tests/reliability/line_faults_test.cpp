// SPDX-License-Identifier: GPL-2.0-or-later
// The real panel against the simulated MC's faults on the line: an MC that falls silent, answers
// late, answers with values out of range, sends bytes nobody asked for, or whose line hangs up.
// The simulator's log of the line tells what went over it and when.

#include "platform/core/graphics.h"
#include "tests/support/child_process.h"
#include "tests/support/panel_images.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/terminal_process.h"
#include "tests/support/panel_reader.h"
#include "tests/support/panel_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace std::chrono_literals;

namespace {

const std::string QUESTION_END = "(j/n)? ";

// The replies as the panel took them: nothing is ever discarded, so the n-th request takes the
// n-th byte the MC sent, whether it answers that request, an earlier one, or nothing at all.
struct taken_replies {
    std::vector<std::uint8_t> slots, directions;
};

taken_replies replies_taken(const e2e::line_traffic& t) {
    taken_replies r;
    for (std::size_t n = 0; n < t.requests.size() && n < t.to_panel.size(); ++n) {
        (t.requests[n].kind == 'w' ? r.slots : r.directions).push_back(t.to_panel[n]);
    }
    return r;
}

std::vector<std::uint8_t> tail_from(const std::vector<std::uint8_t>& bytes, std::size_t from) {
    return from <= bytes.size() ? std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(from), bytes.end())
                                : std::vector<std::uint8_t>{};
}

std::vector<std::vector<std::uint8_t>> without_start_up(const std::vector<e2e::line_traffic::command>& commands) {
    std::vector<std::vector<std::uint8_t>> bytes;
    for (const auto& c : commands) bytes.push_back(c.bytes);
    return e2e::after_start_up(bytes);
}

// Text written to a terminal without its control sequences (ESC [ ... final byte).
std::string without_control_sequences(const std::string& s) {
    std::string plain;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            while (i < s.size() && (s[i] < 0x40 || s[i] > 0x7e)) ++i;
            continue;
        }
        plain += s[i];
    }
    return plain;
}

// The parameters of the last colour sequence (ESC [ ... m) before the position.
std::vector<std::string> last_colour_before(const std::string& s, std::size_t at) {
    const std::size_t start = s.rfind("\x1b[", at);
    if (start == std::string::npos) return {};
    const std::size_t end = s.find('m', start);
    if (end == std::string::npos || end > at) return {};
    std::vector<std::string> parameters;
    std::istringstream in(s.substr(start + 2, end - start - 2));
    for (std::string p; std::getline(in, p, ';');) parameters.push_back(p);
    return parameters;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// On the terminal after the start-up question: the echoed answer, the return to text mode
// (attributes reset), then the message in blinking yellow, and no other text.
void expect_message_on_the_text_screen(const std::string& out) {
    const std::size_t asked = out.rfind(QUESTION_END);
    ASSERT_NE(asked, std::string::npos) << out;
    const std::string after = out.substr(asked + QUESTION_END.size());
    EXPECT_EQ(without_control_sequences(after), "j" + MC_NOT_ANSWERING_MESSAGE) << "the message and nothing else";
    const std::size_t message = after.find(MC_NOT_ANSWERING_MESSAGE);
    ASSERT_NE(message, std::string::npos) << "the message comes in one piece";
    EXPECT_NE(after.substr(0, message).find("\x1b[0m"), std::string::npos) << "text mode is back before the message";
    const std::vector<std::string> colour = last_colour_before(after, message);
    EXPECT_TRUE(contains(colour, "5") && contains(colour, "93")) << "blinking yellow";
}

// A spin while the line is dead would take about the whole timeout of 2 to 3 seconds.
constexpr double MOST_CPU_SECONDS = 1.0;

TEST(SilentMc, FromTheStartTheFirstRequestTimesOutAndTheMessageFollowsOnTheTextScreen) {
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    e2e::running_simulator sim = e2e::start_simulator({"--silent-after", "0", "--log", log}, dir);
    reliability::terminal_process panel(e2e::panel_args(sim.device), dir.file("panel.err"));
    ASSERT_TRUE(panel.wait_until_raw(10s));
    panel.type("j");
    ASSERT_EQ(panel.wait(15s), 1);
    sim.stop();

    const e2e::line_traffic t = e2e::read_traffic(log);
    ASSERT_GE(t.from_panel.size(), 6u);
    EXPECT_EQ(t.from_panel[0], 'u');
    EXPECT_EQ(tail_from(t.from_panel, 4), (std::vector<std::uint8_t>{'e', 0, 'w', 'l', 'e', 0}))
        << "energy 0 at the start; 'l' is still sent after the timeout of 'w'; the motor is switched off on the way "
           "out";
    EXPECT_TRUE(t.to_panel.empty());
    if (t.from_panel_ms.size() >= 8) {
        const double waited = t.from_panel_ms[7] - t.from_panel_ms[6];
        EXPECT_GT(waited, 1900) << "a request times out after more than 2 s";
        EXPECT_LT(waited, 5000) << "and at most 3 s after it was sent, with room for a busy machine";
    }
    expect_message_on_the_text_screen(panel.output());
    EXPECT_EQ(e2e::read_file(dir.file("panel.err")),
              "leitpult: " + sim.device +
                  ": no reply from the MC for 3 s; check that it runs and is connected, and whether it keeps the "
                  "protocol with: " +
                  e2e::advised_program("mc_check") + " --port " + sim.device + "\n")
        << "the line names the port and points to the check";
    reliability::expect_terminal_restored(panel);
    EXPECT_LT(panel.cpu_seconds(), MOST_CPU_SECONDS);
}

// The MC falls silent after this many requests while the motor turns.
class SilentInTheMiddle : public ::testing::TestWithParam<int> {};

TEST_P(SilentInTheMiddle, TheTurnIsFinishedTheMotorSwitchedOffAndTheLastValuesShown) {
    const int answered = GetParam();
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    const std::string snapshot = dir.file("panel.png");
    e2e::running_simulator sim = e2e::start_simulator({"--silent-after", std::to_string(answered), "--log", log}, dir);
    e2e::process panel(e2e::panel_args(sim.device, snapshot), dir);
    panel.type("j" + e2e::turning_keys(25));
    ASSERT_EQ(panel.wait(30s), 1) << panel.errors();
    sim.stop();
    EXPECT_EQ(panel.output().substr(panel.output().find(QUESTION_END) + QUESTION_END.size()),
              "j" + MC_NOT_ANSWERING_MESSAGE);

    const e2e::line_traffic t = e2e::read_traffic(log);
    const bool slot_unanswered = answered % 2 == 0;
    ASSERT_EQ(t.requests.size(), static_cast<std::size_t>(answered + (slot_unanswered ? 2 : 1)));
    ASSERT_EQ(t.to_panel.size(), static_cast<std::size_t>(answered));
    const std::size_t unanswered = t.requests[static_cast<std::size_t>(answered)].position;
    const std::vector<std::uint8_t> expected_tail =
        slot_unanswered ? std::vector<std::uint8_t>{'w', 'l', 'e', 0} : std::vector<std::uint8_t>{'l', 'e', 0};
    EXPECT_EQ(tail_from(t.from_panel, unanswered), expected_tail);
    const double waited = t.from_panel_ms[unanswered + 1] - t.from_panel_ms[unanswered];
    EXPECT_GT(waited, 1900);
    EXPECT_LT(waited, 5000);

    auto expected = e2e::turning_commands(25);
    expected.push_back({'e', 0});
    EXPECT_EQ(without_start_up(t.commands), expected);

    // The last turn is drawn with the values last received.
    const taken_replies replies = replies_taken(t);
    const auto image = e2e::read_snapshot(snapshot);
    ASSERT_TRUE(image.has_value());
    char slot_text[4];
    std::snprintf(slot_text, sizeof slot_text, "%02d", replies.slots.back());
    EXPECT_EQ(panel_reader::cell_text(image->pixels.data(), 23, 7, 2), slot_text);
    EXPECT_EQ(panel_reader::cell_text(image->pixels.data(), 19, 8, 11),
              replies.directions.back() == 'r' ? "rechts     " : "links      ");
}

INSTANTIATE_TEST_SUITE_P(Requests, SilentInTheMiddle, ::testing::Values(200, 201), [](const auto& info) {
    return info.param % 2 == 0 ? "SlotRequestUnanswered" : "DirectionRequestUnanswered";
});

struct delay_case {
    const char* name;
    int delay_ms;
    bool in_time;
};

void PrintTo(const delay_case& c, std::ostream* out) { *out << c.name; }

class LateReply : public ::testing::TestWithParam<delay_case> {};

// 'q' is typed at once: it ends the first turn if its replies are in time, and is never read if
// the first request times out.
TEST_P(LateReply, InTimeWithinTwoSecondsTimeoutAfterThree) {
    const delay_case& c = GetParam();
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    e2e::running_simulator sim = e2e::start_simulator({"--reply-delay", std::to_string(c.delay_ms), "--log", log}, dir);
    e2e::process panel(e2e::panel_args(sim.device), dir);
    panel.type("jq");
    ASSERT_EQ(panel.wait(20s), c.in_time ? 0 : 1) << panel.errors();
    sim.stop();

    const std::string out = panel.output();
    EXPECT_EQ(out.substr(out.find(QUESTION_END) + QUESTION_END.size()),
              c.in_time ? "j" : "j" + MC_NOT_ANSWERING_MESSAGE);
    const e2e::line_traffic t = e2e::read_traffic(log);
    EXPECT_EQ(tail_from(t.from_panel, 4), (std::vector<std::uint8_t>{'e', 0, 'w', 'l', 'e', 0}));
    ASSERT_GE(t.from_panel_ms.size(), 8u);
    const double waited = t.from_panel_ms[7] - t.from_panel_ms[6];
    EXPECT_GT(waited, c.in_time ? c.delay_ms - 50 : 1900);
    EXPECT_LT(waited, 5000);
}

// A reply within 2 s of its request is always in time, whatever the fraction of the second at
// which the request went out. The simulator's delay counts from the moment it has read the
// request, and the line and a busy machine add their own bit on top: 1.9 s leaves room for that,
// so that the reply reaches the panel within the 2 s.
INSTANTIATE_TEST_SUITE_P(Delays, LateReply,
                         ::testing::Values(delay_case{"JustUnderTwoSecondsIsInTime", 1900, true},
                                           delay_case{"ThreeAndAHalfSecondsTimesOut", 3500, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The line goes away after so many requests, as an unplugged adapter would, and does not come
// back. The simulator's pseudo-terminal never can, so the panel ends at once, waiting or not.
struct hang_up_case {
    const char* name;
    int requests;
    std::vector<std::string> options;
    std::string told;  // after "leitpult: the line DEVICE "
    std::chrono::milliseconds shortest, longest;
};
void PrintTo(const hang_up_case& c, std::ostream* out) { *out << c.name; }

class HangUp : public ::testing::TestWithParam<hang_up_case> {};

// The byte on which the line was found gone comes before the mark; what the panel writes after
// it (the energy 0 of its way out) never reached the line and is not in the trace as sent.
void expect_nothing_traced_as_sent_once_gone(const std::string& trace) {
    std::istringstream lines(trace);
    bool gone = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with(" mark line_gone")) gone = true;
        EXPECT_FALSE(gone && line.find(" pc ") != std::string::npos) << line << "\nin\n" << trace;
    }
    EXPECT_TRUE(gone) << trace;
}

TEST_P(HangUp, EndsWithTheMessageWithoutSpinningAndRestoresTheTerminal) {
    const hang_up_case& c = GetParam();
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    e2e::running_simulator sim =
        e2e::start_simulator({"--hangup-after", std::to_string(c.requests), "--log", log}, dir);
    std::vector<std::string> args = e2e::panel_args(sim.device);
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--trace", dir.file("trace")});
    reliability::terminal_process panel(args, dir.file("panel.err"));
    ASSERT_TRUE(panel.wait_until_raw(10s));
    panel.type("j" + e2e::turning_keys(5));
    ASSERT_TRUE(e2e::wait_until([&] { return !sim.program->running(); }, 20s, 5ms)) << "the simulator hangs up";
    const auto hung_up = std::chrono::steady_clock::now();
    ASSERT_EQ(panel.wait(20s), 1);
    const auto took = std::chrono::steady_clock::now() - hung_up;
    EXPECT_GE(took, c.shortest);
    EXPECT_LT(took, c.longest) << "no reply timeout of 2 to 3 s waited out for a line that hung up";
    sim.stop();

    expect_message_on_the_text_screen(panel.output());
    reliability::expect_terminal_restored(panel);
    EXPECT_LT(panel.cpu_seconds(), MOST_CPU_SECONDS);
    EXPECT_EQ(e2e::read_file(dir.file("panel.err")), "leitpult: the line " + sim.device + " " + c.told + "\n");
    const e2e::line_traffic t = e2e::read_traffic(log);
    EXPECT_EQ(t.requests.size(), static_cast<std::size_t>(c.requests));
    EXPECT_EQ(without_start_up(t.commands), e2e::turning_commands(5));
    expect_nothing_traced_as_sent_once_gone(e2e::read_file(dir.file("trace")));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Requests, HangUp, ::testing::Values(
    hang_up_case{"After50NotWaitedFor", 50, {"--no-reconnect"}, "hung up (adapter unplugged?)", 0ms, 1500ms},
    hang_up_case{"After51NotWaitedFor", 51, {"--no-reconnect"}, "hung up (adapter unplugged?)", 0ms, 1500ms},
    // A pseudo-terminal that hung up cannot come back: it is not waited for.
    hang_up_case{"After50WithTheWait", 50, {}, "hung up (adapter unplugged?)", 0ms, 1500ms},
    hang_up_case{"After50WithAShortWait", 50, {"--reconnect-wait", "1"}, "hung up (adapter unplugged?)", 0ms,
                 1500ms}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Faults that the panel does not detect: it shows what it took and goes on. The carousel reports
// only slots 0..95 and the directions 'r' and 'l', so other values that the panel took come from
// the faults. An unasked byte shows that way too: it is taken as the reply to the next request,
// and from then on every request takes the reply to the one before it, a slot request the
// direction letter (114 or 108) and a direction request the slot.
struct value_fault_case {
    const char* name;
    std::vector<std::string> options;
    int slots_out_of_range;  // how many the panel must have taken before the test ends
    int directions_undefined;
};

void PrintTo(const value_fault_case& c, std::ostream* out) { *out << c.name; }

class ValueFaults : public ::testing::TestWithParam<value_fault_case> {};

TEST_P(ValueFaults, ThePanelShowsWhatItTookAndTheCommandsAreUnaffected) {
    const value_fault_case& c = GetParam();
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    const std::string snapshot = dir.file("panel.png");
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--log", log, "--seed", "7"});
    e2e::running_simulator sim = e2e::start_simulator(options, dir);
    e2e::process panel(e2e::panel_args(sim.device, snapshot), dir);
    panel.type("j" + e2e::turning_keys(30));

    std::string seen;
    const auto enough_faults = [&] {
        const e2e::line_traffic t = e2e::read_traffic(log);
        const taken_replies r = replies_taken(t);
        const auto bad_slots = std::count_if(r.slots.begin(), r.slots.end(), [](int s) { return s >= 96; });
        const auto bad_directions =
            std::count_if(r.directions.begin(), r.directions.end(), [](int d) { return d != 'r' && d != 'l'; });
        seen = std::to_string(t.requests.size()) + " requests, " + std::to_string(t.commands.size()) +
               " commands, slots out of range " + std::to_string(bad_slots) + ", undefined directions " +
               std::to_string(bad_directions);
        return t.commands.size() >= 32 && bad_slots >= c.slots_out_of_range && bad_directions >= c.directions_undefined;
    };
    // The condition parses the whole log again, so it is looked at less often.
    ASSERT_TRUE(e2e::wait_until(enough_faults, 30s, 100ms))
        << seen << "\npanel: " << panel.errors() << "\nsimulator: " << sim.program->errors();
    ASSERT_TRUE(panel.running()) << "no fault on the line ends the panel";
    panel.type("q");
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
    sim.stop();

    const e2e::line_traffic t = e2e::read_traffic(log);
    auto expected = e2e::turning_commands(30);
    expected.push_back({'e', 0});
    EXPECT_EQ(without_start_up(t.commands), expected) << "the keys' commands and nothing else";
    ASSERT_GE(t.to_panel.size(), t.requests.size()) << "every request took a byte";

    const taken_replies replies = replies_taken(t);
    const int slot = replies.slots.back();
    const int direction = replies.directions.back();
    const auto image = e2e::read_snapshot(snapshot);
    ASSERT_TRUE(image.has_value());
    const std::uint8_t* pixels = image->pixels.data();
    char slot_text[4];
    std::snprintf(slot_text, sizeof slot_text, "%02d", slot);
    EXPECT_EQ(panel_reader::cell_text(pixels, 23, 7, 2), slot < 96 ? slot_text : "??") << "slot " << slot;
    const int pointer_pixels = panel_reader::count_colour(pixels, yellow, 365, 105, 553, 293);
    if (slot < 96) {
        EXPECT_GT(pointer_pixels, 50) << "the pointer stands at slot " << slot;
    } else {
        EXPECT_EQ(pointer_pixels, 0) << "no pointer for slot " << slot;
    }
    const char* direction_text = direction == 'r' ? "rechts     " : direction == 'l' ? "links      " : "undefiniert";
    EXPECT_EQ(panel_reader::cell_text(pixels, 19, 8, 11), direction_text) << "direction byte " << direction;
    EXPECT_EQ(panel_reader::cell_text(pixels, 25, 12, 3), "  0");
    EXPECT_EQ(panel_reader::cell_text(pixels, 4, 16, 31), "<Cursor_up>    mehr Energie    ");
}

INSTANTIATE_TEST_SUITE_P(Faults, ValueFaults,
                         ::testing::Values(value_fault_case{"SlotsOutOfRange", {"--bad-slots"}, 5, 0},
                                           value_fault_case{"UndefinedDirections", {"--bad-direction"}, 0, 5},
                                           value_fault_case{"UnaskedBytes", {"--chatter"}, 5, 5},
                                           value_fault_case{
                                               "AllAtOnce", {"--bad-slots", "--bad-direction", "--chatter"}, 5, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
