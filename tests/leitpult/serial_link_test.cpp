// SPDX-License-Identifier: GPL-2.0-or-later
// The link to the MC: port set-up, the time of day, the reply wait with its timeout, and the
// command senders with their echoes on the panel.

#include "tests/support/panel_fixture.h"

#include "platform/base/lifecycle.h"

#include <gtest/gtest.h>

namespace {

using test_platform::line_event;

// Calls the link's functions one at a time, without the main loop, and compares the ordered log of
// bytes and pauses as well as the globals they set. Replies come from a scripted MC, from bytes
// queued with peer_sends(), or not at all, which is how the waits are driven into their timeout.
// Time is simulated: an idle wait handler decides how far the clock moves, so a test can place a
// reply, a leave request or a long stop at an exact poll. timeout_error holds the outcome, 'j' or
// 'n', and once it is 'j' later waits give up at once.
line_event sent(std::uint8_t byte) { return {line_event::sent, byte, 0}; }
// The byte is 0 for a pause, as the time is 0 for a sent byte, so whole events can be compared for
// equality.
line_event pause_ms(unsigned ms) { return {line_event::delay, 0, ms}; }

class SerialLink : public ::testing::Test {
protected:
    void SetUp() override { program_start_state(); }
};

// Despite its name, baudrate56000() sets 57600 baud.
TEST_F(SerialLink, SetUpProgramsTheLineTo57600Baud8N1WithModemLinesOff) {
    baudrate56000();
    ASSERT_TRUE(test_platform::line_opened());
    const protocol::line_settings s = test_platform::configured_settings();
    EXPECT_EQ(s.baud, 57600u);
    EXPECT_EQ(s.data_bits, 8u);
    EXPECT_EQ(s.parity, 'N');
    EXPECT_EQ(s.stop_bits, 1u);
    EXPECT_FALSE(test_platform::dtr());
    EXPECT_FALSE(test_platform::rts());
    EXPECT_TRUE(test_platform::sent_bytes().empty()) << "set-up sends nothing";
}

TEST_F(SerialLink, TimeOfDayIsSecondMinuteHourEachFollowedByOneMillisecond) {
    // The 99 hundredths must not show up anywhere in the bytes. Hour, minute and second go out as
    // plain binary values, 58 as the byte 58, in reverse order.
    test_platform::set_time(13, 45, 58, 99);
    baudrate56000();
    sende_uhrzeit_zum_MC();
    const std::vector<line_event> expected = {sent('u'), pause_ms(1), sent(58), pause_ms(1),
                                              sent(45),  pause_ms(1), sent(13), pause_ms(1)};
    EXPECT_EQ(test_platform::line_log(), expected);
}

TEST_F(SerialLink, RequestsAreNotPacedAndStoreTheReplies) {
    scripted_mc mc;
    // 200 lies above 127, so a reply taken as a signed char would arrive as -56. It is no valid
    // slot either, and is stored all the same.
    mc.slot = 200;
    mc.direction = 'x';
    mc.attach();
    daten_anfordern();
    const std::vector<line_event> expected = {sent('w'), sent('l')};
    EXPECT_EQ(test_platform::line_log(), expected);
    EXPECT_EQ(wo, 200) << "any byte is taken, zero-extended";
    EXPECT_EQ(s_laufrichtung, 'x');
    EXPECT_EQ(timeout_error, 'n');
}

TEST_F(SerialLink, ReplyWaitTimesOutWhenTheSecondsCountHasAdvancedByThree) {
    struct timeout_case {
        int start_second, start_hundredths;
        int timeout_second;
    };
    // The wait counts changes of the seconds, not elapsed time. From 20.99 the count reaches 23
    // after just 2.01 s, from 20.00 after 3 s, and from 58 it passes through 59 and 0 to 1. That
    // is why the bounds below run from over 2000 ms to 3010 ms.
    for (const auto& c : {timeout_case{58, 0, 1}, {20, 0, 23}, {20, 99, 23}, {57, 50, 0}, {59, 99, 2}}) {
        program_start_state();
        test_platform::set_time(10, 30, c.start_second, c.start_hundredths);
        const unsigned long long start = test_platform::now_ms();
        EXPECT_EQ(daten_empfangen(), 1);
        EXPECT_EQ(timeout_error, 'j');
        const unsigned long long second_now = (test_platform::now_ms() / 1000) % 60;
        EXPECT_EQ(second_now, static_cast<unsigned long long>(c.timeout_second))
            << "wait from second " << c.start_second;
        const unsigned long long waited = test_platform::now_ms() - start;
        EXPECT_GT(waited, 2000u);
        EXPECT_LE(waited, 3010u);
    }
}

// A process stopped (SIGSTOP, a suspended laptop) or starved in the middle of the wait finds
// the seconds count far on: the timeout strikes as soon as it looks, or, past a whole minute,
// at most three seconds later.
TEST_F(SerialLink, ReplyWaitTimesOutAfterAStopOfAnyLength) {
    struct stop_case {
        unsigned stopped_ms;
        unsigned longest_wait_after_ms;
    };
    // From 20.50, a stop of 57 s ends at second 17, which is 57 seconds on modulo 60 and so past
    // the three. After 60 s the clock shows 20 again, as if no time had passed, and the wait goes
    // on until 23, another 2.5 s. After 61 s it shows 21, which leaves 1.5 s.
    for (const auto& c : {stop_case{5000, 0},
                          {2500, 1000},
                          {57'000, 0},
                          {59'000, 0},
                          {60'000, 3000},
                          {61'000, 3000},
                          {3'600'000, 3000}}) {
        program_start_state();
        test_platform::set_time(10, 30, 20, 50);
        bool stopped = false;
        test_platform::set_idle_wait([&](int max_wait_ms) {
            // The first idle wait stands for the whole stop; those after it pass normally.
            test_platform::advance_ms(stopped ? static_cast<unsigned>(max_wait_ms) : c.stopped_ms);
            stopped = true;
        });
        const unsigned long long start = test_platform::now_ms();
        EXPECT_EQ(daten_empfangen(), 1);
        EXPECT_EQ(timeout_error, 'j');
        // Unsigned: had the wait ended without idling once, this would wrap to a huge number and
        // fail the check below.
        const unsigned long long after_stop = test_platform::now_ms() - start - c.stopped_ms;
        EXPECT_LE(after_stop, c.longest_wait_after_ms + 10) << "stopped for " << c.stopped_ms << " ms";
    }
}

TEST_F(SerialLink, ARequestToLeaveEndsTheReplyWaitAtOnceWithoutATimeout) {
    wo = 17;
    int polls = 0;
    test_platform::set_idle_wait([&](int max_wait_ms) {
        // The first poll passes without a request, so the wait is really under way when the
        // request comes.
        if (++polls == 2) request_leave(128 + 15);
        test_platform::advance_ms(static_cast<unsigned>(max_wait_ms));
    });
    const unsigned long long start = test_platform::now_ms();
    daten_anfordern();
    EXPECT_EQ(polls, 2) << "the wait ends with the poll that saw the request";
    EXPECT_LT(test_platform::now_ms() - start, 50u);
    EXPECT_EQ(timeout_error, 'n');
    EXPECT_EQ(wo, 17) << "no value taken from a wait that ended without a reply";
    EXPECT_EQ(test_platform::sent_bytes(), (std::vector<std::uint8_t>{'w'})) << "no further request";
    // The receive buffer is not touched either, so giving up cannot swallow a byte.
    EXPECT_EQ(test_platform::reads_of_receive_buffer(), 0);
}

TEST_F(SerialLink, ReplyReadyInThePollThatTimesOutIsLeftUnread) {
    test_platform::set_time(8, 0, 20);
    // Starting at the beginning of second 20 puts the timeout exactly 3000 ms ahead, at second 23.
    const unsigned long long timeout_at = test_platform::now_ms() + 3000;
    test_platform::set_idle_wait([timeout_at](int max_wait_ms) {
        test_platform::advance_ms(static_cast<unsigned>(max_wait_ms));
        // The byte arrives in the very poll that reaches the timeout. The timeout takes
        // precedence, so the byte stays in the buffer and 42 is never returned.
        if (test_platform::now_ms() >= timeout_at) test_platform::peer_sends(42);
    });
    EXPECT_EQ(daten_empfangen(), 1);
    EXPECT_EQ(timeout_error, 'j');
    EXPECT_EQ(test_platform::reads_of_receive_buffer(), 0);
}

TEST_F(SerialLink, AfterATimeoutOnTheSlotTheDirectionIsStillRequestedWithOnePoll) {
    wo = 17;
    s_laufrichtung = 'r';
    int idle_waits = 0;
    test_platform::set_idle_wait([&](int max_wait_ms) {
        ++idle_waits;
        test_platform::advance_ms(static_cast<unsigned>(max_wait_ms));
    });
    daten_anfordern();
    EXPECT_EQ(test_platform::sent_bytes(), (std::vector<std::uint8_t>{'w', 'l'}));
    EXPECT_EQ(timeout_error, 'j');
    // Both globals keep their earlier values, so the panel goes on showing the last known slot and
    // direction.
    EXPECT_EQ(wo, 17);
    EXPECT_EQ(s_laufrichtung, 'r');

    // With timeout_error at 'j', a further call returns 1 without idling or reading, even though a
    // reply is waiting.
    const int waits_before = idle_waits;
    test_platform::peer_sends('l');
    EXPECT_EQ(daten_empfangen(), 1) << "after a timeout nothing is read";
    EXPECT_EQ(test_platform::reads_of_receive_buffer(), 0);
    EXPECT_EQ(idle_waits, waits_before);
}

// Nothing is flushed before a request, so replies are matched by order alone: the first byte
// waiting becomes the slot, the second the direction.
TEST_F(SerialLink, AByteSentUnaskedIsTakenAsTheNextReply) {
    test_platform::peer_sends(7);
    test_platform::peer_sends('l');
    daten_anfordern();
    EXPECT_EQ(wo, 7);
    EXPECT_EQ(s_laufrichtung, 'l');
}

TEST_F(SerialLink, EnergyCommandIsPacedAndEchoedInThreeCells) {
    for (const auto& [value, echo] : {std::pair{5, "  5"}, {0, "  0"}, {42, " 42"}, {100, "100"}}) {
        // The log grows from pass to pass, so it is emptied before each command is compared.
        test_platform::clear_line_log();
        energie = static_cast<unsigned char>(value);
        sende_motor_energie();
        // The value travels as one raw byte; the digits exist just in the echo, right-aligned so
        // that a shorter number covers a longer one.
        const std::vector<line_event> expected = {sent('e'), pause_ms(1), sent(static_cast<std::uint8_t>(value)),
                                                  pause_ms(1)};
        EXPECT_EQ(test_platform::line_log(), expected);
        EXPECT_EQ(cells(25, 12, 3), echo);
    }
}

TEST_F(SerialLink, DirectionCommandIsPacedAndEchoed) {
    // 'D' goes out unchanged but is echoed as "links": what is not 'r' here counts as left. The
    // padding lets "links" cover the six letters of "rechts".
    const std::pair<unsigned char, const char*> cases[] = {{'r', "rechts  "}, {'l', "links  "}, {'D', "links  "}};
    for (const auto& [direction, echo] : cases) {
        test_platform::clear_line_log();
        m_laufrichtung = direction;
        sende_motor_richtung();
        const std::vector<line_event> expected = {sent('m'), pause_ms(1), sent(direction), pause_ms(1)};
        EXPECT_EQ(test_platform::line_log(), expected);
        EXPECT_EQ(cells(18, 13, std::string(echo).size()), echo);
    }
}

TEST_F(SerialLink, StopCommandShowsItselfAndBlanksTheKeyHelp) {
    // The panel is drawn first so that the key help is there to be blanked.
    oberflaeche_aufbauen();
    sende_stop_bei_schlitz0();
    const std::vector<line_event> expected = {sent('s'), pause_ms(1)};
    EXPECT_EQ(test_platform::line_log(), expected);
    // The text starts at column 10, where the same words stand in the hint "<s> = Motor-Stop bei
    // Schlitz 0" that begins at column 4.
    EXPECT_EQ(cells(10, 21, 24), "Motor-Stop bei Schlitz 0");
    for (int row = 16; row <= 19; ++row) EXPECT_EQ(cells(4, row, 33), std::string(33, ' ')) << "row " << row;
}

}  // namespace
