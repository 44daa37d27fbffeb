// SPDX-License-Identifier: GPL-2.0-or-later
// The replay without a line: a recording read from a trace of either end, its replies played by
// time (the slot at that time, silences, the end, the loop) or strictly in order, the replies'
// pace, and the panel's commands compared with the recorded ones.

#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mc_simulator/replay/player.h"
#include "mc_simulator/replay/recording.h"
#include "trace/reader.h"

namespace {

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t BYTE_TIME = 173'611;

const std::string HEADER =
    "karussell-trace 1 writer mc_simulator clock_ns 1000 carry_to_panel_ns 0 carry_from_panel_ns 0\n";

mc::replay::recording recording_from(const std::string& lines) {
    std::istringstream in(HEADER + lines);
    return mc::replay::recording_of(trace::read_runs(in, "fixture"), "fixture");
}

// The simulator's log waited half a second for the panel: times count from its first byte.
// The MC answers 'w' with 5, then 'l' with r after 2 ms, then 7; the fourth request meets a
// silence the panel gave up on; then 9 at 40 ms.
const std::string SESSION =
    "500000 note serving /dev/pts/3\n"
    "500000 pc 75 command u time of day\n"
    "500001 pc 01 argument u second 1\n"
    "500002 pc 02 argument u minute 2\n"
    "500003 pc 03 argument u hour 3\n"
    "500100 pc 77 request w slot\n"
    "500500 mc 05 reply w slot 5\n"
    "510000 pc 6c request l direction\n"
    "512000 mc 72 reply l direction r\n"
    "520000 pc 65 command e energy\n"
    "520001 pc 28 argument e energy 40\n"
    "520100 pc 77 request w slot\n"
    "520500 mc 07 reply w slot 7\n"
    "530000 pc 77 request w slot\n"
    "532000 mark timeout\n"
    "540000 pc 77 request w slot\n"
    "540400 mc 09 reply w slot 9\n"
    "600000 mark end\n";

TEST(ReplayRecording, HoldsTheRequestsWithTheirRepliesOrSilencesAndTheCommands) {
    const mc::replay::recording r = recording_from(SESSION);
    ASSERT_EQ(r.requests.size(), 5u);
    EXPECT_EQ(r.requests[0].at_ns, 100'000) << "since the panel's first byte";
    EXPECT_EQ(r.requests[0].reply, std::optional<std::uint8_t>(5));
    EXPECT_EQ(r.requests[0].latency_ns(), 400'000);
    EXPECT_EQ(r.requests[1].kind, 'l');
    EXPECT_EQ(r.requests[1].reply, std::optional<std::uint8_t>('r'));
    EXPECT_EQ(r.requests[1].latency_ns(), 2 * MS);
    EXPECT_EQ(r.requests[3].reply, std::nullopt) << "the panel gave up";
    EXPECT_EQ(r.requests[4].reply, std::optional<std::uint8_t>(9));
    EXPECT_EQ(r.last_reply_ns, 40'400'000);
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_EQ(r.commands[0].bytes, (std::vector<std::uint8_t>{'u', 1, 2, 3}));
    EXPECT_EQ(r.commands[1].bytes, (std::vector<std::uint8_t>{'e', 40}));
    EXPECT_EQ(r.commands[1].at_ns, 20 * MS);
}

// A reply answers the request of its own kind, also where one of the other kind still waits: the
// panel's direction request after a timeout of the slot request gets no reply and no mark (the
// panel is on its way out), and the simulator's log marks no timeout at all.
struct unanswered_case {
    const char* name;
    std::string lines;
    char answered_kind;
    std::uint8_t reply;
};

void PrintTo(const unanswered_case& c, std::ostream* out) { *out << c.name; }

class ReplayOwnKind : public ::testing::TestWithParam<unanswered_case> {};

TEST_P(ReplayOwnKind, AReplyAnswersARequestOfItsKindAndIsPlayedOnlyToThatKind) {
    const unanswered_case& c = GetParam();
    const mc::replay::recording r = recording_from(c.lines);
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[0].reply, std::nullopt) << "left unanswered";
    EXPECT_EQ(r.requests[1].kind, c.answered_kind);
    EXPECT_EQ(r.requests[1].reply, std::optional<std::uint8_t>(c.reply));

    const char other = c.answered_kind == 'w' ? 'l' : 'w';
    for (const bool strict : {false, true}) {
        mc::replay::player p(r, {.strict = strict, .loop = false, .tolerance_ns = 200 * MS, .byte_time_ns = 0});
        for (const char kind : {c.answered_kind, other}) {
            for (const std::int64_t at_ms : {0, 5, 15, 30}) {
                const auto played = p.take(at_ms * MS, static_cast<std::uint8_t>(kind));
                if (played && played->reply) {
                    EXPECT_EQ(kind, c.answered_kind) << "a reply " << int(*played->reply) << " to '" << kind << "' at "
                                                     << at_ms << " ms, strict " << strict;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayOwnKind,
                         ::testing::Values(unanswered_case{"SlotAfterAnUnansweredDirection",
                                                           "0 pc 6c request l direction\n"
                                                           "10000 pc 77 request w slot\n"
                                                           "10400 mc 05 reply w slot 5\n"
                                                           "20000 mark end\n",
                                                           'w', 5},
                                           unanswered_case{"DirectionAfterAnUnansweredSlot",
                                                           "0 pc 77 request w slot\n"
                                                           "10000 pc 6c request l direction\n"
                                                           "10400 mc 72 reply l direction r\n"
                                                           "20000 mark end\n",
                                                           'l', 'r'}),
                         [](const auto& info) { return std::string(info.param.name); });

// A log of several runs holds the latest last: the last run with bytes on the line is played, as
// karussell-plot draws it, and a fault in it is told with its line in the whole file.
TEST(ReplayRecording, OfSeveralRunsIsTheLastWithBytesOnTheLine) {
    const std::string older = "100 pc 77 request w slot\n200 mc 03 reply w slot 3\n300 mark end\n";
    const std::string without_bytes = "0 note serving /dev/pts/4\n10 mark end\n";
    const mc::replay::recording r = recording_from(older + HEADER + SESSION + HEADER + without_bytes);
    ASSERT_EQ(r.requests.size(), 5u);
    EXPECT_EQ(r.requests[0].reply, std::optional<std::uint8_t>(5)) << "the second run's first reply";

    const mc::replay::recording cut = recording_from(older + HEADER + "100 pc 77 request w slot\n200 mc 03 reply w slot 3\n");
    EXPECT_EQ(cut.cut_off_after_line, std::optional<std::int64_t>(7)) << "the last run stops after line 7";
    try {
        recording_from(older + HEADER + "100 pc 77 request w slot\n50 mc 03 reply w slot 3\n");
        ADD_FAILURE() << "a time that goes back is refused";
    } catch (const mc::replay::bad_trace& e) {
        EXPECT_NE(std::string(e.what()).find("fixture: line 7:"), std::string::npos) << e.what();
    }
}

// Read from the file line by line: of several runs the last with bytes on the line is played.
// What it keeps is bounded: one more request or command byte than the bound is refused with the
// line where it stands, whichever way the run was read.
class ReplayRecordingFile : public ::testing::Test {
protected:
    std::string write(const std::string& text) {
        const std::string path = ::testing::TempDir() + "replay_recording_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".trace";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

TEST_F(ReplayRecordingFile, OfSeveralRunsTheLastWithBytesOnTheLineIsPlayed) {
    const std::string path = write(HEADER + "100 pc 77 request w slot\n500 mc 03 reply w slot 3\n600 mark end\n" +
                                   HEADER + "100 pc 77 request w slot\n500 mc 05 reply w slot 5\n600 mark end\n" +
                                   HEADER + "0 note serving /dev/pts/4\n10 mark end\n");
    const mc::replay::recording r = mc::replay::read_recording(path);
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0].reply, std::optional<std::uint8_t>(5)) << "the second run's reply";
    EXPECT_EQ(r.cut_off_after_line, std::nullopt);
}

TEST_F(ReplayRecordingFile, WithoutItsEndMarkIsTakenUpToItsLastLine) {
    const std::string path = write(HEADER + "100 pc 77 request w slot\n500 mc 05 reply w slot 5\n700 pc 77 req");
    const mc::replay::recording r = mc::replay::read_recording(path);
    EXPECT_EQ(r.requests.size(), 1u) << "the line cut in its middle is left out";
    EXPECT_EQ(r.cut_off_after_line, std::optional<std::int64_t>(3));
}

TEST_F(ReplayRecordingFile, OneByteMoreThanItsBoundIsRefusedWithItsLine) {
    const std::string lines = "100 pc 77 request w slot\n"
                              "500 mc 05 reply w slot 5\n"
                              "600 pc 65 command e energy\n"
                              "601 pc 28 argument e energy 40\n"
                              "700 mark end\n";
    const std::string path = write(HEADER + lines);
    const std::size_t needed = mc::replay::bytes_per_request() + mc::replay::bytes_per_command() + 1;
    EXPECT_EQ(mc::replay::read_recording(path, needed).commands.size(), 1u) << "at the bound";
    const std::string refusal = ": line 5: the run is too long to replay: the replay holds 0 MB of a run's requests "
                                "and commands, about 0.0 hours of a panel asking at full pace, and this one has "
                                "more; replay a shorter run, such as a trace of its first part";
    try {
        mc::replay::read_recording(path, needed - 1);
        ADD_FAILURE() << "not refused";
    } catch (const mc::replay::bad_trace& e) {
        EXPECT_EQ(std::string(e.what()), path + refusal);
    }
    std::istringstream in(HEADER + lines);
    EXPECT_THROW(mc::replay::recording_of(trace::read_runs(in, "fixture"), "fixture", needed - 1),
                 mc::replay::bad_trace);
}

mc::replay::player_settings by_time(bool loop = false) {
    return {.strict = false, .loop = loop, .tolerance_ns = 200 * MS, .byte_time_ns = BYTE_TIME};
}

struct timed_request {
    const char* name;
    std::int64_t at_ms;  // since the panel's first byte
    char kind;
    std::optional<std::uint8_t> reply;  // none: silence
    bool loop = false;
};

void PrintTo(const timed_request& c, std::ostream* out) { *out << c.name; }

class ReplayByTime : public ::testing::TestWithParam<timed_request> {};

// The panel's first byte comes at 3 s on the simulator's clock; the request comes after it.
TEST_P(ReplayByTime, AnswersWithTheLastRecordedReplyOfTheKindAtOrBeforeTheTime) {
    const timed_request& c = GetParam();
    constexpr std::int64_t start = 3000 * MS;
    mc::replay::player p(recording_from(SESSION), by_time(c.loop));
    p.take(start, 'e');
    p.take(start + 1, 0);
    const auto played = p.take(start + c.at_ms * MS, static_cast<std::uint8_t>(c.kind));
    ASSERT_TRUE(played.has_value());
    EXPECT_EQ(played->kind, c.kind);
    EXPECT_EQ(played->reply, c.reply);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayByTime,
                         ::testing::Values(timed_request{"BeforeTheFirstRequestTheFirstReply", 0, 'w', 5},
                                           timed_request{"BetweenTwoTheEarlierOne", 15, 'w', 5},
                                           timed_request{"AtARequestItsReply", 21, 'w', 7},
                                           timed_request{"TheOtherKindHasItsOwn", 25, 'l', 'r'},
                                           timed_request{"ARecordedSilenceIsSilence", 31, 'w', std::nullopt},
                                           timed_request{"ToEitherKind", 35, 'l', std::nullopt},
                                           timed_request{"AfterTheSilenceTheNextReply", 45, 'w', 9},
                                           timed_request{"WithinTheToleranceAfterTheEnd", 240, 'w', 9},
                                           timed_request{"BeyondItSilence", 241, 'w', std::nullopt},
                                           timed_request{"BeyondItWithLoopFromTheStart", 40 + 16, 'w', 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply is ready as late as it was recorded, but never before the line has carried the
// request and could carry the reply: the simulator's pacing adds the reply's own byte time.
TEST(ReplayPace, AReplyTakesItsRecordedTimeOrTheLinesWhereThatIsLonger) {
    mc::replay::player p(recording_from(SESSION), by_time());
    const auto fast = p.take(1000 * MS, 'w');  // recorded after 0.4 ms
    const auto slow = p.take(1010 * MS, 'l');  // recorded after 2 ms
    ASSERT_TRUE(fast && slow);
    EXPECT_EQ(fast->ready_at_ns, 1000 * MS + 400'000 - 2 * BYTE_TIME);
    EXPECT_EQ(slow->ready_at_ns, 1010 * MS + 2 * MS - 2 * BYTE_TIME);

    const mc::replay::recording quick =
        recording_from("0 pc 77 request w slot\n100 mc 05 reply w slot 5\n200 mark end\n");
    mc::replay::player q(quick, by_time());
    EXPECT_EQ(q.take(5 * MS, 'w')->ready_at_ns, 5 * MS) << "no sooner than the line: no extra wait";
}

mc::replay::player_settings strictly(bool loop = false) {
    return {.strict = true, .loop = loop, .tolerance_ns = 200 * MS, .byte_time_ns = BYTE_TIME};
}

// Strictly, the replies come in their order whenever the requests come.
TEST(ReplayStrict, PlaysTheRepliesInOrderAndStopsAtTheFirstRequestThatDiffers) {
    mc::replay::player p(recording_from(SESSION), strictly());
    std::vector<std::optional<std::uint8_t>> replies;
    for (const char kind : {'w', 'l', 'w', 'w', 'w'}) replies.push_back(p.take(7000 * MS, kind)->reply);
    EXPECT_EQ(replies, (std::vector<std::optional<std::uint8_t>>{5, 'r', 7, std::nullopt, 9}));
    EXPECT_EQ(p.difference(), std::nullopt);

    mc::replay::player wrong(recording_from(SESSION), strictly());
    wrong.take(1000 * MS, 'w');
    EXPECT_EQ(wrong.take(1000 * MS + 1234 * MS, 'w')->reply, std::nullopt);
    EXPECT_EQ(wrong.difference(),
              std::optional<std::string>("request 2 ('w' at 1.234 s) is not in the recording: it has 'l' at 0.010 s"));
}

TEST(ReplayStrict, ARequestBeyondTheRecordingDiffersUnlessItLoops) {
    for (const bool loop : {false, true}) {
        mc::replay::player p(recording_from(SESSION), strictly(loop));
        for (const char kind : {'w', 'l', 'w', 'w', 'w'}) p.take(0, kind);
        const auto sixth = p.take(2 * MS, 'w');
        if (loop) {
            EXPECT_EQ(sixth->reply, std::optional<std::uint8_t>(5));
            EXPECT_EQ(p.difference(), std::nullopt);
        } else {
            EXPECT_EQ(p.difference(),
                      std::optional<std::string>(
                          "request 6 ('w' at 0.002 s) is not in the recording: it has only 5 requests"));
        }
    }
}

const std::string DIFFER = "the panel's commands differ from the recording; the first difference: ";

struct command_case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> sent;  // ms since the first byte
    bool agree;
    std::string text;
};

void PrintTo(const command_case& c, std::ostream* out) { *out << c.name; }

class ReplayCommands : public ::testing::TestWithParam<command_case> {};

TEST_P(ReplayCommands, AreComparedByTheirBytesInOrderAndTheirTimesWithinTheTolerance) {
    const command_case& c = GetParam();
    mc::replay::player p(recording_from(SESSION), by_time());
    for (const auto& [at_ms, bytes] : c.sent)
        for (const std::uint8_t b : bytes) p.take(at_ms * MS, b);
    const auto compared = p.commands_compared();
    EXPECT_EQ(compared.agree, c.agree);
    EXPECT_EQ(compared.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayCommands,
    ::testing::Values(command_case{"AsRecordedWithAnotherTimeOfDay",
                                   {{0, {'u', 9, 9, 9}}, {220, {'e', 40}}},
                                   true,
                                   "the panel's commands match the recording: 2 of 2 within 200 ms"},
                      command_case{"AnotherEnergy",
                                   {{0, {'u', 1, 2, 3}}, {20, {'e', 30}}},
                                   false,
                                   DIFFER + "command 2 ('e' 30) at 0.020 s is not the recorded 'e' 40 at 0.020 s"},
                      command_case{"TooLate",
                                   {{0, {'u', 1, 2, 3}}, {221, {'e', 40}}},
                                   false,
                                   DIFFER + "command 2 ('e' 40) came 201 ms after the recorded one (tolerance 200 ms)"},
                      command_case{"OneMissing",
                                   {{0, {'u', 1, 2, 3}}},
                                   false,
                                   DIFFER + "command 2 ('e' 40 at 0.020 s) of the recording was not sent; the panel sent 1"},
                      command_case{"OneMore",
                                   {{0, {'u', 1, 2, 3}}, {20, {'e', 40}}, {30, {'m', 'l'}}},
                                   false,
                                   DIFFER + "command 3 ('m' 'l' at 0.030 s) is not in the recording, which has 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A command sent early is as far off as one sent late: the panel's first byte here is a request,
// and its direction comes 300 ms before the recorded time at the tolerance's edge and beyond it.
TEST(ReplayCommands, OneSentMoreThanTheToleranceEarlyDiffers) {
    const std::string recorded = "0 pc 77 request w slot\n"
                                 "300 mc 05 reply w slot 5\n"
                                 "500000 pc 6d command m direction\n"
                                 "500001 pc 72 argument m direction r\n"
                                 "600000 mark end\n";
    const struct {
        std::int64_t sent_at_ns;
        std::string text;
    } cases[] = {
        {300 * MS, "the panel's commands match the recording: 1 of 1 within 200 ms"},
        {203 * MS, DIFFER + "command 1 ('m' 'r') came 297 ms before the recorded one (tolerance 200 ms)"},
        {300 * MS - 1000, DIFFER + "command 1 ('m' 'r') came 200 ms before the recorded one (tolerance 200 ms)"},
    };
    for (const auto& c : cases) {
        mc::replay::player p(recording_from(recorded), strictly());
        p.take(0, 'w');
        p.take(c.sent_at_ns, 'm');
        p.take(c.sent_at_ns + 1, 'r');
        EXPECT_EQ(p.commands_compared().text, c.text) << c.sent_at_ns << " ns";
        EXPECT_EQ(p.commands_compared().agree, c.text.starts_with("the panel's commands match"));
    }
}

}  // namespace
