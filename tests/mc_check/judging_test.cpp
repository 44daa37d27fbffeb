// SPDX-License-Identifier: GPL-2.0-or-later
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
    // Turning right, then 'm' 'l': the first move back is read with the new direction only.
    EXPECT_TRUE(mc_check::check_sequence(
                    (std::vector<reading>{{0.000, 40, 'r'}, {0.010, 41, 'r'}, {0.020, 40, 'l'}, {0.030, 39, 'l'}}))
                    .against.empty());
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
        for (int n = 0; n < bytes; ++n) r.note_unasked({1.0, 0x42, "after 'u'"});
    }
    if (c.unasked_elsewhere) r.note_unasked({2.0, 0x17, "in a quiet window"});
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

struct rest_case {
    const char* name;
    double seconds_per_slot;  // how long each slot lasts, 0: the carousel stands
    bool at_rest;             // within 3 s of readings every 10 ms
};

void PrintTo(const rest_case& c, std::ostream* out) { *out << c.name; }

class McCheckRest : public ::testing::TestWithParam<rest_case> {};

// A carousel that still creeps on is not at rest, however slowly it moves within the window.
TEST_P(McCheckRest, IsASlotThatStandsStillForTheWindow) {
    const rest_case& c = GetParam();
    mc_check::rest_watch watch(20, 0.0);
    std::optional<int> rest;
    double rest_at = 0;
    for (double at = 0.01; at < 3.0 && !rest; at += 0.01) {
        const int slot = c.seconds_per_slot > 0 ? 20 + static_cast<int>(at / c.seconds_per_slot) : 20;
        rest = watch.take({at, slot, 'r'});
        rest_at = at;
    }
    EXPECT_EQ(rest.has_value(), c.at_rest);
    if (c.at_rest && c.seconds_per_slot == 0) {
        EXPECT_EQ(rest, 20);
        EXPECT_NEAR(rest_at, mc_check::REST_WINDOW_S, 0.011);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, McCheckRest, ::testing::Values(
    rest_case{"Standing", 0, true},
    rest_case{"CreepingASlotIn100ms", 0.1, false},
    rest_case{"CreepingASlotIn400ms", 0.4, false},
    rest_case{"ASlotIn600msIsRest", 0.6, true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The MC's missing or garbled replies give no slot: they neither move nor stop the watch.
TEST(McCheckRest, AReadingWithoutASlotChangesNothing) {
    mc_check::rest_watch watch(20, 0.0);
    EXPECT_FALSE(watch.take({0.2, -1, 0}));
    EXPECT_FALSE(watch.take({0.4, 20, 'r'}));
    EXPECT_EQ(watch.take({0.55, 20, 'r'}), 20);
}

struct slot_value_case {
    std::uint8_t reply;
    bool kept;
};

void PrintTo(const slot_value_case& c, std::ostream* out) { *out << static_cast<int>(c.reply); }

class McCheckSlotValues : public ::testing::TestWithParam<slot_value_case> {};

TEST_P(McCheckSlotValues, AreWithinTheDiscsSlots) {
    mc_check::record r = quick_record();
    r.exchanges.push_back(answered('w', GetParam().reply));
    EXPECT_EQ(kept(r, 2), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, McCheckSlotValues,
                         ::testing::Values(slot_value_case{0, true}, slot_value_case{95, true},
                                           slot_value_case{96, false}, slot_value_case{255, false}));

struct garbled_case {
    int garbage;    // of four replies to 'l', those that are neither 'r' nor 'l'
    int ambiguous;  // those with more bytes behind them
    bool garbled;
};

void PrintTo(const garbled_case& c, std::ostream* out) {
    *out << c.garbage << " garbage, " << c.ambiguous << " ambiguous";
}

class McCheckGarbled : public ::testing::TestWithParam<garbled_case> {};

// Half of the replies garbled is enough: an MC at another speed sends some that look right.
TEST_P(McCheckGarbled, FromHalfOfTheDirectionRepliesOn) {
    const garbled_case& c = GetParam();
    mc_check::record r = quick_record();
    int n = 0;
    for (auto& e : r.exchanges) {
        if (e.request != 'l') continue;
        if (n < c.garbage) e.reply = 0xe0;
        if (n >= c.garbage && n < c.garbage + c.ambiguous) e.ambiguous = true;
        ++n;
    }
    EXPECT_EQ(mc_check::replies_look_garbled(r), c.garbled);
}

INSTANTIATE_TEST_SUITE_P(Cases, McCheckGarbled,
                         ::testing::Values(garbled_case{0, 0, false}, garbled_case{1, 0, false},
                                           garbled_case{2, 0, true}, garbled_case{1, 1, true}, garbled_case{0, 2, true},
                                           garbled_case{4, 0, true}));

mc_check::motor_record motor_that_kept_promise_5() {
    mc_check::motor_record m;
    m.run = true;
    m.left = {true, true, -8, 0.4, false};
    m.rest = {true, true, false, 30, 1.0};
    m.right = {true, true, 8, 0.4, true};
    return m;
}

struct commands_case {
    const char* name;
    void (*change)(mc_check::motor_record&);
    bool kept;
};

void PrintTo(const commands_case& c, std::ostream* out) { *out << c.name; }

class McCheckCommandsTaken : public ::testing::TestWithParam<commands_case> {};

TEST_P(McCheckCommandsTaken, NeedBothTurnsTheRestAndTheWrapTo0) {
    mc_check::record r = quick_record();
    r.quick = false;
    r.motor = motor_that_kept_promise_5();
    GetParam().change(r.motor);
    EXPECT_EQ(kept(r, 5), GetParam().kept);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, McCheckCommandsTaken, ::testing::Values(
    commands_case{"AllSeen", [](mc_check::motor_record&) {}, true},
    commands_case{"NoWrapFrom95To0", [](mc_check::motor_record& m) { m.right.wrap_seen = false; }, false},
    commands_case{"NoLeftTurn", [](mc_check::motor_record& m) { m.left.turned = false; }, false},
    commands_case{"NoRightTurn", [](mc_check::motor_record& m) { m.right.turned = false; }, false},
    commands_case{"NotAtRest", [](mc_check::motor_record& m) { m.rest.at_rest = false; }, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A pulled cable is no silence of the MC: the request lost with it fails no promise, the
// diagnosis names the line, and no verdict says the MC keeps the protocol.
TEST(McCheckLineGone, IsToldApartFromSilence) {
    mc_check::record r = quick_record();
    mc_check::exchange lost;
    lost.request = 'w';
    lost.lost_with_the_line = true;
    r.exchanges.push_back(lost);
    r.line_gone = true;
    EXPECT_TRUE(kept(r, 1));
    const auto verdicts = mc_check::judge(r);
    EXPECT_NE(verdicts[0].text.find("then 1 lost when the line went away"), std::string::npos) << verdicts[0].text;
    std::string diagnosis;
    for (const std::string& line : mc_check::diagnose(r, verdicts)) diagnosis += line + "\n";
    EXPECT_NE(diagnosis.find("the line went away after 8 requests were answered"), std::string::npos) << diagnosis;
    EXPECT_EQ(diagnosis.find("silence"), std::string::npos) << diagnosis;
    EXPECT_EQ(diagnosis.find("keeps the protocol"), std::string::npos) << diagnosis;
}

// However many bytes come unasked, the record keeps a bounded number of them and counts the rest.
TEST(McCheckUnasked, AreCountedBeyondTheExamplesKept) {
    mc_check::record r = quick_record();
    for (int n = 0; n < 100000; ++n) r.note_unasked({1.0, 0x42, "in a quiet window"});
    EXPECT_EQ(r.unasked.size(), mc_check::UNASKED_KEPT);
    const auto verdicts = mc_check::judge(r);
    EXPECT_FALSE(verdicts[3].kept);
    EXPECT_NE(verdicts[3].text.find("100000 bytes nobody asked for"), std::string::npos) << verdicts[3].text;
    EXPECT_NE(verdicts[3].text.find("(100000 in all)"), std::string::npos) << verdicts[3].text;
}

// A flood is named with its rate, and no verdict says the MC keeps the protocol.
TEST(McCheckFlood, IsADiagnosisWithItsRate) {
    mc_check::record r = quick_record();
    for (int n = 0; n < 3000; ++n) r.note_unasked({1.0, 0x42, "in a quiet window"});
    r.flood = {true, 1.5, 5760};
    std::string diagnosis;
    for (const std::string& line : mc_check::diagnose(r, mc_check::judge(r))) diagnosis += line + "\n";
    EXPECT_NE(diagnosis.find("the MC sends without being asked: 5760 bytes/s"), std::string::npos) << diagnosis;
    EXPECT_EQ(diagnosis.find("keeps the protocol"), std::string::npos) << diagnosis;
}

}  // namespace
