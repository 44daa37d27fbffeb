// SPDX-License-Identifier: GPL-2.0-or-later
// The MC's side of the protocol: commands by position with their argument bytes, the replies to
// the requests, the clock; the reply faults and the line's pace.

#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mc_simulator/model/carousel.h"
#include "mc_simulator/model/faults.h"
#include "mc_simulator/model/line_pacing.h"
#include "mc_simulator/model/mc_side.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Expected results for one byte sequence: the replies in order, then the state the model is left
// in after the last byte. State in between is not checked.
struct parse_case {
    const char* name;
    bytes input;
    bytes replies;
    unsigned energy;
    char motor_direction;
    bool stop_armed;
};

// A fresh MC at rest at slot 0, sensing 'r', motor 'r', energy 0.
const std::vector<parse_case> PARSE_CASES = {
    {"slot request", {'w'}, {0}, 0, 'r', false},
    {"direction request", {'l'}, {'r'}, 0, 'r', false},
    {"both requests", {'w', 'l', 'w'}, {0, 'r', 0}, 0, 'r', false},
    {"'l' behind 'm' is a direction", {'m', 'l'}, {}, 0, 'l', false},
    {"'w' behind 'm' is no direction", {'m', 'l', 'm', 'w'}, {}, 0, 'l', false},
    {"energy", {'e', 40}, {}, 40, 'r', false},
    {"energy above 100 is held at 100", {'e', 150}, {}, 100, 'r', false},
    {"'w' behind 'e' is the energy 119", {'e', 'w'}, {}, 100, 'r', false},
    {"'l' behind 'e' is the energy 108", {'e', 'l', 'w'}, {0}, 100, 'r', false},
    {"'u' takes three bytes", {'u', 'w', 'l', 'e', 'w'}, {0}, 0, 'r', false},
    {"'u' then a request", {'u', 1, 2, 3, 'l'}, {'r'}, 0, 'r', false},
    {"stop", {'s'}, {}, 0, 'r', true},
    {"stop takes no argument", {'s', 'w'}, {0}, 0, 'r', true},
    {"unknown bytes are ignored", {'x', 'W', 'L', 0, 255, 'w'}, {0}, 0, 'r', false},
    {"a command byte as argument starts nothing", {'m', 'e', 50}, {}, 0, 'r', false},
};

// GoogleTest finds this by its name and argument type, and a failing case then shows its name
// instead of a dump of its raw bytes.
void PrintTo(const parse_case& c, std::ostream* out) { *out << c.name; }

class McSimProtocol : public ::testing::TestWithParam<parse_case> {};

// A byte without a reply adds nothing to the list, so comparing whole lists also catches a reply
// too many. For 'u' 'w' 'l' 'e' 'w' the first three bytes after 'u' are its arguments, so only the
// last 'w' is answered, and energy 0 shows that 'e' started no command.
TEST_P(McSimProtocol, ParsesByPosition) {
    const parse_case& c = GetParam();
    mc::carousel model;
    mc::mc_side protocol(model);
    bytes replies;
    for (const std::uint8_t b : c.input)
        if (const auto r = protocol.receive(b)) replies.push_back(r->byte);
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(model.energy(), c.energy);
    EXPECT_EQ(model.motor_direction(), c.motor_direction);
    EXPECT_EQ(model.stop_armed(), c.stop_armed);
}

INSTANTIATE_TEST_SUITE_P(Cases, McSimProtocol, ::testing::ValuesIn(PARSE_CASES), [](const auto& info) {
    std::string name;
    // GoogleTest takes only letters, digits and underscores in these names and needs each to be
    // unique, so two cases must differ in more than punctuation: "'u' then a request" becomes
    // "_u__then_a_request". The cast is needed because isalnum is undefined for negative char
    // values.
    for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

TEST(McSimProtocolState, RepliesCarryTheCarouselsSlotAndSensedDirection) {
    mc::carousel model;
    mc::mc_side protocol(model);
    for (const std::uint8_t b : bytes{'m', 'l', 'e', 60}) protocol.receive(b);
    model.advance(1500);
    // At slot 0 the reply would look the same as that of a carousel that never moved. The
    // direction is set to 'l' for the same reason, as a fresh one senses 'r'.
    ASSERT_NE(model.slot(), 0);
    EXPECT_EQ(protocol.receive('w'), (mc::reply{'w', model.slot()}));
    EXPECT_EQ(protocol.receive('l'), (mc::reply{'l', 'l'}));
}

TEST(McSimProtocolState, AbandonedCommandLeavesTheNextByteACommand) {
    mc::carousel model;
    mc::mc_side protocol(model);
    protocol.receive('e');
    // Without this the 'w' would be taken as the energy argument: no reply, and energy 119 held at
    // 100.
    protocol.abandon_command();
    EXPECT_EQ(protocol.receive('w'), (mc::reply{'w', 0}));
    EXPECT_EQ(model.energy(), 0u);
}

TEST(McSimProtocolState, ClockSetBySecondMinuteHourRunsWithTheModel) {
    mc::carousel model;
    mc::mc_side protocol(model);
    EXPECT_EQ(protocol.clock(), std::nullopt);
    // The bytes go second, minute, hour, while time_of_day lists the hour first.
    for (const std::uint8_t b : bytes{'u', 58, 59, 23}) protocol.receive(b);
    EXPECT_EQ(protocol.clock(), (mc::time_of_day{23, 59, 58}));
    // 2500 ms moves 23:59:58 on by two whole seconds to 0:00:00; the remaining half second does
    // not show.
    model.advance(2500);
    EXPECT_EQ(protocol.clock(), (mc::time_of_day{0, 0, 0})) << "midnight passed";
}

// ---- faults ----

struct fault_run {
    // Requests that got a reply, bad ones included; the silent ones are n less this.
    int answered = 0;
    int bad = 0;
    bytes sent;
};

// Each call builds its own random source from the seed, so no state carries over between calls and
// equal arguments can be compared for equal output.
fault_run answer_many(mc::reply_fault_settings settings, std::uint64_t seed, mc::reply r, int n) {
    mc::random_source random(seed);
    mc::reply_faults faults(settings, random);
    fault_run run;
    for (int i = 0; i < n; ++i) {
        const auto out = faults.answer(r);
        if (!out) continue;
        ++run.answered;
        run.sent.push_back(*out);
        if (*out != r.byte) ++run.bad;
    }
    return run;
}

TEST(McSimFaults, SilentAfterNAnswersNRequests) {
    // Zero is a setting of its own, silence from the first request on, and not the fault switched
    // off. The 20 requests exceed the largest count here, so the silence is reached in each round.
    for (const std::uint64_t n : {0u, 1u, 5u}) {
        mc::reply_fault_settings settings;
        settings.silent_after = n;
        EXPECT_EQ(answer_many(settings, 1, {'w', 7}, 20).answered, static_cast<int>(n));
    }
}

TEST(McSimFaults, BadSlotsNowAndThenAreOutOfRangeAndRepeatableBySeed) {
    mc::reply_fault_settings settings;
    settings.bad_slots = true;
    const fault_run run = answer_many(settings, 7, {'w', 42}, 2000);
    EXPECT_EQ(run.answered, 2000);
    // Between 2 and 20 percent of the 2000 replies. The seed is fixed, so the count does not vary
    // from run to run.
    EXPECT_GT(run.bad, 40);
    EXPECT_LT(run.bad, 400);
    for (const std::uint8_t b : run.sent) {
        if (b != 42) {
            // Slots run from 0 to 95, so 96 is the lowest byte that names none.
            ASSERT_GE(b, 96);
        }
    }
    EXPECT_EQ(answer_many(settings, 7, {'w', 42}, 2000).sent, run.sent);
    EXPECT_NE(answer_many(settings, 8, {'w', 42}, 2000).sent, run.sent);
    EXPECT_EQ(answer_many(settings, 7, {'l', 'r'}, 2000).bad, 0) << "directions stay good";
}

TEST(McSimFaults, BadDirectionNowAndThenIsNeitherRNorL) {
    mc::reply_fault_settings settings;
    settings.bad_direction = true;
    const fault_run run = answer_many(settings, 3, {'l', 'l'}, 2000);
    EXPECT_GT(run.bad, 40);
    EXPECT_LT(run.bad, 400);
    for (const std::uint8_t b : run.sent) {
        if (b != 'l') {
            // The branch has already ruled out 'l', which leaves 'r' as the other valid direction
            // to exclude.
            ASSERT_NE(b, 'r');
        }
    }
    EXPECT_EQ(answer_many(settings, 3, {'w', 5}, 2000).bad, 0) << "slots stay good";
}

// ---- line pace ----

TEST(McSimPacing, BytesReadTogetherArriveOneByteTimeApart) {
    mc::line_pacing pacing(mc::LINE_BYTE_TIME_NS);
    const std::int64_t byte = mc::LINE_BYTE_TIME_NS;
    EXPECT_NEAR(byte, 173'611, 1);
    EXPECT_EQ(pacing.arrival(1000), 1000 + byte);
    EXPECT_EQ(pacing.arrival(1000), 1000 + 2 * byte);
    // The second byte was through at 1000 + 2 * 173,611 = 348,222 ns, well before this read, so
    // nothing is left to wait for.
    EXPECT_EQ(pacing.arrival(1'000'000), 1'000'000 + byte) << "an idle line starts afresh";
    // The last arrival lies at about 1,173,611 ns, yet this byte leaves at 5000 plus one byte
    // time: the two directions queue separately.
    EXPECT_EQ(pacing.departure(5000), 5000 + byte);
    EXPECT_EQ(pacing.departure(5000), 5000 + 2 * byte) << "waits for the byte before it";
}

TEST(McSimPacing, ThePseudoTerminalsCarryTimeIsPartOfTheBytesTime) {
    const std::int64_t byte = mc::LINE_BYTE_TIME_NS;
    mc::line_pacing pacing(byte, 20'000, 30'000);
    // 1,000,000 - 20,000 + 173,611 = 1,153,611 ns. The carry time is taken off once and not per
    // byte, so the next byte still follows a full byte time later.
    EXPECT_EQ(pacing.arrival(1'000'000), 1'000'000 - 20'000 + byte) << "it set off before it was read";
    EXPECT_EQ(pacing.arrival(1'000'000), 1'000'000 - 20'000 + 2 * byte);
    EXPECT_EQ(pacing.departure(2'000'000), 2'000'000 + byte - 30'000) << "written so it is read in time";
    EXPECT_EQ(pacing.departure(2'000'000), 2'000'000 + 2 * byte - 30'000);

    // With a carry time of two byte times the sum would fall one byte time before the read, at
    // 4,826,389 ns, so the result is held at the time given.
    mc::line_pacing slow_host(byte, 2 * byte, 2 * byte);
    EXPECT_EQ(slow_host.arrival(5'000'000), 5'000'000) << "never before it was read";
    EXPECT_EQ(slow_host.departure(6'000'000), 6'000'000) << "never before it is ready";
}

TEST(McSimPacing, WithoutLineTimingBytesTakeNoTime) {
    // With a byte time of zero, bytes read together do not queue either: both arrive at the moment
    // they are read.
    mc::line_pacing pacing(0);
    EXPECT_EQ(pacing.arrival(1000), 1000);
    EXPECT_EQ(pacing.arrival(1000), 1000);
    EXPECT_EQ(pacing.departure(2000), 2000);
}

}  // namespace
