// SPDX-License-Identifier: GPL-2.0-or-later
// The promises judged from records made by hand: the slot moves the shorter way round, the jumps
// and directions that a carousel cannot show, and the bytes after the time of day that are an
// answer to it rather than an MC's other chatter.

#include "mc_check/flood_watch.h"
#include "mc_check/promises.h"
#include "mc_check/slot_motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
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

struct direction_case {
    const char* name;
    std::vector<reading> readings;
    bool fits;
};

void PrintTo(const direction_case& c, std::ostream* out) { *out << c.name; }

class McCheckDirection : public ::testing::TestWithParam<direction_case> {};

// The direction read after a move must be the move's way, or the one read before it: the
// direction may have changed between the two readings. One read after it as garbage is not
// judged, nor is a move across a stop of mc_check.
TEST_P(McCheckDirection, OfAMoveIsTheOneReadAfterItOrBefore) {
    const mc_check::sequence_check c = mc_check::check_sequence(GetParam().readings);
    EXPECT_EQ(c.against.empty(), GetParam().fits);
    EXPECT_EQ(c.moves, 1) << "every case has one move";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, McCheckDirection, ::testing::Values(
    direction_case{"AfterFits", {{0.000, 10, 'l'}, {0.010, 9, 'l'}}, true},
    direction_case{"OnlyAfterFits", {{0.000, 10, 'r'}, {0.010, 9, 'l'}}, true},
    // Turning right, then 'm' 'l' between the slot and the direction read after the move.
    direction_case{"OnlyBeforeFits", {{0.000, 40, 'r'}, {0.010, 41, 'l'}}, true},
    direction_case{"OnlyBeforeFitsLeft", {{0.000, 40, 'l'}, {0.010, 39, 'r'}}, true},
    direction_case{"NeitherFits", {{0.000, 10, 'l'}, {0.010, 11, 'l'}}, false},
    direction_case{"NeitherFitsLeft", {{0.000, 10, 'r'}, {0.010, 9, 'r'}}, false},
    direction_case{"AfterUnknown", {{0.000, 10, 'l'}, {0.010, 11, 0}}, true},
    direction_case{"BeforeUnknownAfterAgainst", {{0.000, 10, 0}, {0.010, 11, 'l'}}, false},
    direction_case{"ThroughAReadingWithoutASlot", {{0.000, 10, 'l'}, {0.005, -1, 'l'}, {0.010, 11, 'l'}}, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// After a stop of mc_check the carousel may have gone anywhere meanwhile, and the time between
// the readings leaves the stop out: neither the way nor the speed of that move is judged, also
// when the reading right after the stop had no slot.
TEST(McCheckSlotSequence, AMoveAcrossAStopIsNotJudged) {
    reading after_the_stop{0.010, 60, 'l'};
    after_the_stop.after_a_stop = true;
    const mc_check::sequence_check across = mc_check::check_sequence({{0.000, 10, 'l'}, after_the_stop});
    EXPECT_TRUE(across.jumps.empty());
    EXPECT_TRUE(across.against.empty());
    reading no_slot{0.005, -1, 0};
    no_slot.after_a_stop = true;
    const mc_check::sequence_check through = mc_check::check_sequence({{0.000, 10, 'l'}, no_slot, {0.010, 60, 'l'}});
    EXPECT_TRUE(through.jumps.empty());
    EXPECT_TRUE(through.against.empty());
    // Judged again from the reading after the stop on.
    const mc_check::sequence_check on = mc_check::check_sequence({{0.000, 10, 'l'}, after_the_stop, {0.020, 80, 'l'}});
    EXPECT_EQ(on.jumps.size(), 1u);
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

struct flood_case {
    const char* name;
    std::vector<std::pair<double, int>> bursts;  // from when, how many bytes, one every 0.5 ms
    double went_on_at;                           // mc_check went on from a stop then; < 0: no stop
    bool flood;
};

void PrintTo(const flood_case& c, std::ostream* out) { *out << c.name; }

class McCheckFloodWatch : public ::testing::TestWithParam<flood_case> {};

// More than FLOOD_BYTES bytes within FLOOD_S are a flood, from the check's first moment on; fewer,
// or the same spread wider, are chatter. The bytes read at once after a stop had waited.
TEST_P(McCheckFloodWatch, FindsAFloodByItsRateAlone) {
    const flood_case& c = GetParam();
    mc_check::flood_watch watch;
    if (c.went_on_at >= 0) watch.went_on(c.went_on_at);
    bool flood = false;
    for (const auto& [from, bytes] : c.bursts)
        for (int n = 0; n < bytes && !flood; ++n) flood = watch.take(from + n * 0.0005);
    EXPECT_EQ(flood, c.flood);
}

constexpr int MANY = static_cast<int>(mc_check::FLOOD_BYTES) + 1;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, McCheckFloodWatch, ::testing::Values(
    flood_case{"OneByteAtTheStart", {{0.01, 1}}, -1, false},
    flood_case{"AFewBytesAtTheStart", {{0.0, 20}}, -1, false},
    flood_case{"JustTooFew", {{0.3, MANY - 1}}, -1, false},
    flood_case{"EnoughAtTheStart", {{0.0, MANY}}, -1, true},
    flood_case{"Enough", {{2.0, MANY}}, -1, true},
    flood_case{"SpreadWider", {{1.0, MANY / 2}, {1.0 + mc_check::FLOOD_S, MANY / 2 + 1}}, -1, false},
    flood_case{"WaitingThroughAStop", {{5.0, MANY}}, 5.0, false},
    flood_case{"GoingOnAfterAStop", {{5.0, MANY}, {5.0 + mc_check::AFTER_A_STOP_S, MANY}}, 5.0, true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

const mc_check::verdict& verdict_of(const std::vector<mc_check::verdict>& verdicts, int promise) {
    const auto v = std::find_if(verdicts.begin(), verdicts.end(), [&](const auto& v) { return v.promise == promise; });
    if (v == verdicts.end()) throw std::runtime_error("promise " + std::to_string(promise) + " not judged");
    return *v;
}

// A check that mc_check's own stops or a request to leave kept from its end leaves promises
// neither kept nor broken: not checked, with the reason. The others keep their verdicts.
struct unchecked_case {
    const char* name;
    void (*change)(mc_check::record&);
    std::vector<int> not_checked;
    const char* why;
};

void PrintTo(const unchecked_case& c, std::ostream* out) { *out << c.name; }

class McCheckNotChecked : public ::testing::TestWithParam<unchecked_case> {};

TEST_P(McCheckNotChecked, IsNeitherKeptNorBroken) {
    const unchecked_case& c = GetParam();
    mc_check::record r = quick_record();
    r.quick = false;
    r.motor = motor_that_kept_promise_5();
    r.requests_done = true;
    r.times.push_back({12, 0, 0, 0, true});
    c.change(r);
    const std::vector<mc_check::verdict> verdicts = mc_check::judge(r);
    for (const mc_check::verdict& v : verdicts) {
        SCOPED_TRACE(v.text);
        const bool open = std::find(c.not_checked.begin(), c.not_checked.end(), v.promise) != c.not_checked.end();
        EXPECT_EQ(v.checked, !open) << v.promise;
        if (open) {
            EXPECT_FALSE(v.kept);
            EXPECT_EQ(v.text, std::string("not checked: ") + c.why);
        }
    }
    EXPECT_EQ(verdicts.size(), 8u);
    EXPECT_TRUE(verdict_of(verdicts, 1).kept || !verdict_of(verdicts, 1).checked);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, McCheckNotChecked, ::testing::Values(
    unchecked_case{"StoppedThroughTheMotorChecks",
                   [](mc_check::record& r) { r.motor.not_checked = "mc_check was stopped 3 times"; },
                   {5, 6, 7}, "mc_check was stopped 3 times"},
    unchecked_case{"InterruptedInTheMotorChecks", [](mc_check::record& r) { r.interrupted = true; },
                   {5, 6, 7}, "mc_check was interrupted"},
    unchecked_case{"InterruptedAtTheQuestion",
                   [](mc_check::record& r) { r.interrupted = true; r.motor = {}; },
                   {5, 6, 7}, "mc_check was interrupted"},
    unchecked_case{"InterruptedInTheRequests",
                   [](mc_check::record& r) { r.interrupted = true; r.requests_done = false; },
                   {1, 2, 3, 4, 5, 6, 7, 8}, "mc_check was interrupted"},
    unchecked_case{"Finished", [](mc_check::record&) {}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The MC's own silence leaves the motor unchecked too, but that is its fault: not kept.
TEST(McCheckNotChecked, ByTheMcsFaultIsBroken) {
    mc_check::record r = quick_record();
    r.quick = false;
    r.requests_done = true;
    r.motor.not_run = "the MC does not answer every request in time and sensibly";
    const mc_check::verdict v = verdict_of(mc_check::judge(r), 5);
    EXPECT_TRUE(v.checked);
    EXPECT_FALSE(v.kept);
}

std::string diagnosis_of(const mc_check::record& r) {
    std::string text;
    for (const std::string& line : mc_check::diagnose(r, mc_check::judge(r))) text += line + "\n";
    return text;
}

struct following_case {
    const char* name;
    void (*cause)(mc_check::record&);
    const char* told;
};

void PrintTo(const following_case& c, std::ostream* out) { *out << c.name; }

class McCheckUnaskedCause : public ::testing::TestWithParam<following_case> {};

// Bytes nobody asked for that another finding explains are told as following from it; alone,
// they are told with what they do to the panel.
TEST_P(McCheckUnaskedCause, IsToldWithTheFindingItFollowsFrom) {
    mc_check::record r = quick_record();
    r.requests_done = true;
    for (int n = 0; n < 12; ++n) r.note_unasked({1.0, 0xfc, "right behind the reply to 'l'"});
    GetParam().cause(r);
    EXPECT_NE(diagnosis_of(r).find(std::string("bytes nobody asked for: 12 (promise 4)") + GetParam().told),
              std::string::npos)
        << diagnosis_of(r);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, McCheckUnaskedCause, ::testing::Values(
    following_case{"Alone", [](mc_check::record&) {}, "; the panel takes each for the reply to its next request"},
    following_case{"SpeedMismatch",
                   [](mc_check::record& r) { r.speed.run = true; r.speed.answering = 19200; r.speed.tried = {9600, 19200}; },
                   ", following from the speed mismatch above"},
    following_case{"GarbageAtEverySpeed",
                   [](mc_check::record& r) { r.speed.run = true; r.speed.tried = {9600, 19200}; },
                   ", following from the garbage replies above"},
    following_case{"Flood", [](mc_check::record& r) { r.flood = {true, 1.5, 5760}; }, ", following from the flood above"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
