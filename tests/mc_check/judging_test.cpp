// The promises judged from records made by hand: the slot moves the shorter way round, the jumps
// and directions that a carousel cannot show, and the bytes after the time of day that are an
// answer to it rather than an MC's other chatter.

#include "mc_check/promises.h"
#include "mc_check/slot_motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using mc_check::reading;

struct step_case {
    int from, to;
    int step;
    bool wraps;
};

void PrintTo(const step_case& c, std::ostream* out) { *out << c.from << " -> " << c.to; }

class McCheckSlotStep : public ::testing::TestWithParam<step_case> {};

TEST_P(McCheckSlotStep, GoesTheShorterWayRoundAndKnowsTheWrap) {
    const step_case& c = GetParam();
    EXPECT_EQ(mc_check::slot_step(c.from, c.to), c.step);
    EXPECT_EQ(mc_check::wraps(c.from, c.to), c.wraps);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, McCheckSlotStep, ::testing::Values(
    step_case{10, 11, 1, false},
    step_case{11, 10, -1, false},
    step_case{95, 0, 1, true},
    step_case{94, 1, 3, true},
    step_case{0, 95, -1, true},
    step_case{2, 93, -5, true},
    step_case{0, 47, 47, false},
    step_case{0, 48, -48, true},
    step_case{30, 30, 0, false}));
// clang-format on

TEST(McCheckSlotSequence, MovesWithinTheTopSpeedAndTheDirectionPass) {
    const mc_check::sequence_check c =
        mc_check::check_sequence((std::vector<reading>{{0.000, 94, 'r'},
                                                       {0.010, 95, 'r'},
                                                       {0.020, 0, 'r'},
                                                       {0.030, -1, 0},  // a reply out of range
                                                       {0.040, 2, 'r'},
                                                       {0.050, 2, 'r'}}));
    EXPECT_EQ(c.readings, 5);
    EXPECT_EQ(c.moves, 3);
    EXPECT_EQ(c.largest, 2);
    EXPECT_TRUE(c.jumps.empty());
    EXPECT_TRUE(c.against.empty());
}

// 10 ms allow 1 + 192 slots/s * 12 ms = 3 slots.
TEST(McCheckSlotSequence, AJumpBeyondTheTopSpeedIsNamed) {
    const mc_check::sequence_check c =
        mc_check::check_sequence((std::vector<reading>{{0.000, 10, 'r'}, {0.010, 14, 'r'}}));
    ASSERT_EQ(c.jumps.size(), 1u);
    EXPECT_EQ(c.jumps[0], "10 -> 14 in 10.0 ms (at most 3)");
    EXPECT_TRUE(mc_check::check_sequence((std::vector<reading>{{0.000, 10, 'r'}, {0.010, 13, 'r'}})).jumps.empty());
}

TEST(McCheckSlotSequence, AMoveAgainstTheDirectionReportedAfterItIsNamed) {
    const mc_check::sequence_check c =
        mc_check::check_sequence((std::vector<reading>{{0.000, 10, 'l'}, {0.010, 11, 'l'}}));
    ASSERT_EQ(c.against.size(), 1u);
    EXPECT_EQ(c.against[0], "10 -> 11 with 'l' reported");
}

// The direction read before a move may still be the old one, and one read after it may be
// garbage: neither is a move against the direction.
TEST(McCheckSlotSequence, AReversalAndAnUnknownDirectionAreNoMoveAgainstIt) {
    EXPECT_TRUE(mc_check::check_sequence((std::vector<reading>{{0.000, 10, 'r'}, {0.010, 9, 'l'}})).against.empty());
    EXPECT_TRUE(mc_check::check_sequence((std::vector<reading>{{0.000, 10, 'r'}, {0.010, 9, 0}})).against.empty());
    EXPECT_TRUE(mc_check::check_sequence((std::vector<reading>{{0.000, 10, 'l'}, {0.010, 11, 'r'}})).against.empty());
}

mc_check::exchange answered(char request, std::uint8_t reply, double after = 0.001, bool ambiguous = false) {
    mc_check::exchange e;
    e.request = request;
    e.reply = reply;
    e.reply_after = after;
    e.ambiguous = ambiguous;
    return e;
}

// A record of a quick check in which the MC answered everything sensibly and in time.
mc_check::record quick_record() {
    mc_check::record r;
    r.quick = true;
    r.motor.not_run = "--quick";
    for (int n = 0; n < 4; ++n) {
        r.exchanges.push_back(answered('w', 5));
        r.exchanges.push_back(answered('l', 'r'));
    }
    return r;
}

bool kept(const mc_check::record& r, int promise) {
    const auto verdicts = mc_check::judge(r);
    const auto v = std::find_if(verdicts.begin(), verdicts.end(), [&](const auto& v) { return v.promise == promise; });
    EXPECT_NE(v, verdicts.end()) << "promise " << promise << " judged";
    return v != verdicts.end() && v->kept;
}

struct time_of_day_case {
    const char* name;
    std::vector<int> bytes_after_each;  // bytes in the window after each 'u'
    bool unasked_elsewhere;             // the MC also sent unasked bytes at other times
    bool kept;
};

void PrintTo(const time_of_day_case& c, std::ostream* out) { *out << c.name; }

class McCheckTimeOfDay : public ::testing::TestWithParam<time_of_day_case> {};

// An answer to 'u' follows each 'u'; a byte after one 'u' of several, from an MC that sends
// unasked bytes at other times too, is one of those.
TEST_P(McCheckTimeOfDay, IsAnsweredOnlyWhenBytesFollowEachOrNothingElseExplainsThem) {
    const time_of_day_case& c = GetParam();
    mc_check::record r = quick_record();
    for (const int bytes : c.bytes_after_each) {
        r.times.push_back({12, 0, 0, bytes, true});
        for (int n = 0; n < bytes; ++n) r.unasked.push_back({1.0, 0x42, "after 'u'"});
    }
    if (c.unasked_elsewhere) r.unasked.push_back({2.0, 0x17, "in a quiet window"});
    EXPECT_EQ(kept(r, 8), c.kept);
    EXPECT_EQ(kept(r, 4), r.unasked.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, McCheckTimeOfDay, ::testing::Values(
    time_of_day_case{"Quiet", {0, 0, 0}, false, true},
    time_of_day_case{"ChatterElsewhereToo", {0, 1, 0}, true, true},
    time_of_day_case{"OnlyAfterOne", {0, 1, 0}, false, false},
    time_of_day_case{"AfterEach", {1, 1, 1}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(McCheckReplies, TwoBytesToEachDirectionRequestAreNoReplyAlone) {
    mc_check::record r = quick_record();
    for (auto& e : r.exchanges)
        if (e.request == 'l') e.ambiguous = true;
    EXPECT_FALSE(kept(r, 3));
    EXPECT_TRUE(mc_check::replies_look_garbled(r));
    EXPECT_TRUE(kept(r, 1));
}

TEST(McCheckReplies, ALateReplyFailsItsPromiseWithItsTime) {
    mc_check::record r = quick_record();
    r.exchanges[2] = answered('w', 5, 2.5);
    const auto verdicts = mc_check::judge(r);
    EXPECT_FALSE(verdicts[0].kept);
    EXPECT_NE(verdicts[0].text.find("1 late: after 2.50 s"), std::string::npos) << verdicts[0].text;
    EXPECT_FALSE(mc_check::answers_in_time(r));
}

// The motor's promises were to be checked, but the check never got to them.
TEST(McCheckMotor, PromisesNotCheckedAreNotKept) {
    mc_check::record r = quick_record();
    r.quick = false;
    r.motor.not_run = "the MC does not answer every request in time and sensibly";
    for (const int promise : {5, 6, 7}) EXPECT_FALSE(kept(r, promise)) << promise;
}

}  // namespace
