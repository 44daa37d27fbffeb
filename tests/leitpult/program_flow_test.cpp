// SPDX-License-Identifier: GPL-2.0-or-later
// The whole run on the test platform: the start-up question, the turns of the main loop, and
// the two ways out.

#include "tests/support/panel_fixture.h"

#include "platform/core/graphics.h"
#include "platform/base/lifecycle.h"
#include "tests/support/keys.h"
#include "tests/support/panel_texts.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

namespace {

// Runs programmablauf() from the question to its end with the keys typed beforehand, then judges
// the run by what it left behind: terminal text, bytes sent, panel cells and globals. A turn sends
// 'w' and 'l', takes in the replies, draws, and then reads a key, so the number of 'w' 'l' pairs
// tells how many turns were made. Once the question is answered with j or J, the ways out tested
// here, by q, timeout or leave request, end with energy 0.
const std::string QUESTION =
    "\n\n\rDieses Programm benoetigt eine serielle Verbindung zum MC!"
    "\n\rDer MC muss karussel.h86 bereits ausfuehren!"
    "\n\n\rSind die Voraussetzungen erfuellt (j/n)? ";

class ProgramFlow : public ::testing::Test {
protected:
    // The clock and the MC are set after program_start_state(), which would otherwise run over a
    // prepared state. The fixed time makes the 'u' command's arguments predictable.
    void SetUp() override {
        program_start_state();
        test_platform::set_time(9, 15, 30);
        mc.attach();
    }
    // The bytes of the start: the time of day 09:15:30, then energy 0.
    static std::vector<std::uint8_t> start_bytes() { return {'u', 30, 15, 9, 'e', 0}; }
    // Takes the first list by value, so appending leaves the caller's list as it was.
    static std::vector<std::uint8_t> with(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    scripted_mc mc;
};

TEST_F(ProgramFlow, AnswerNLeavesTheLineUntouched) {
    test_platform::type("n");
    programmablauf();
    EXPECT_EQ(test_platform::terminal_output(), QUESTION + "n");
    EXPECT_FALSE(test_platform::line_opened());
    EXPECT_TRUE(test_platform::sent_bytes().empty());
}

// Until it is answered the question does not treat q as quit: it asks again, as after x. Each key
// is echoed behind its question.
TEST_F(ProgramFlow, OtherKeysAskAgainAndCapitalsCount) {
    test_platform::type("xqN");
    programmablauf();
    EXPECT_EQ(test_platform::terminal_output(), QUESTION + "x" + QUESTION + "q" + QUESTION + "N");
    EXPECT_FALSE(test_platform::line_opened());
}

// A cursor key reaches the program as two key codes, and neither is an answer: one question at the
// start and two repeats make three.
TEST_F(ProgramFlow, AnExtendedKeyAsksTwiceMore) {
    test_platform::type(e2e::CURSOR_UP + "n");
    programmablauf();
    EXPECT_EQ(count_of(test_platform::terminal_output(), QUESTION), 3u);
    EXPECT_FALSE(test_platform::line_opened());
}

// The key is read after the requests, so even an immediate q costs one full 'w' 'l' turn before
// energy 0 is sent.
TEST_F(ProgramFlow, QuitAfterOneTurn) {
    test_platform::type("Jq");
    programmablauf();
    EXPECT_EQ(describe(test_platform::sent_bytes()), describe(with(start_bytes(), {'w', 'l', 'e', 0})));
    EXPECT_EQ(test_platform::configured_settings().baud, 57600u);
    EXPECT_EQ(test_platform::terminal_output(), QUESTION + "J") << "nothing more on the text screen";
}

TEST_F(ProgramFlow, CapitalQDoesNotEnd) {
    test_platform::type("jQq");
    programmablauf();
    EXPECT_EQ(describe(test_platform::sent_bytes()), describe(with(start_bytes(), {'w', 'l', 'w', 'l', 'e', 0})));
}

TEST_F(ProgramFlow, ACursorKeyTakesTwoTurns) {
    test_platform::type("j" + e2e::CURSOR_RIGHT + "q");
    programmablauf();
    // The first turn reads the first half of the cursor key and sends nothing for it, the second
    // reads the other half and sends 'm' 'r', and the third reads q.
    EXPECT_EQ(describe(test_platform::sent_bytes()),
              describe(with(start_bytes(), {'w', 'l', 'w', 'l', 'm', 'r', 'w', 'l', 'e', 0})));
}

TEST_F(ProgramFlow, EveryTurnShowsTheReportedSlot) {
    // n counts from 0, so the third turn reports slot 10 + 2 = 12.
    mc.before_slot_reply = [this](int n) { mc.slot = 10 + n; };
    test_platform::type("jQQq");
    programmablauf();
    EXPECT_EQ(cells(23, 7, 2), "12") << "three turns: slots 10, 11, 12";
    EXPECT_EQ(cells(19, 8, 11), "rechts     ");
}

TEST_F(ProgramFlow, SilentMcEndsWithTheMessageAfterTheTurnIsDrawn) {
    mc.before_slot_reply = [this](int n) {
        mc.slot = 30;
        // The second slot request goes unanswered. The Q typed after j is used up by the first
        // turn, which lets the loop reach that request.
        if (n == 1) test_platform::set_peer(nullptr);  // the MC falls silent after one turn
    };
    // Each idle wait moves the simulated clock on, so the timeout comes without real time passing.
    test_platform::set_idle_wait(
        [](int max_wait_ms) { test_platform::advance_ms(static_cast<unsigned>(max_wait_ms)); });
    test_platform::type("jQ");
    programmablauf();
    const std::string out = test_platform::terminal_output();
    // Guards the subtraction below: with a shorter output the unsigned difference would wrap and
    // substr() would throw.
    ASSERT_GE(out.size(), MC_NOT_ANSWERING_MESSAGE.size());
    EXPECT_EQ(out.substr(out.size() - MC_NOT_ANSWERING_MESSAGE.size()), MC_NOT_ANSWERING_MESSAGE);
    EXPECT_EQ(timeout_error, 'j');
    EXPECT_EQ(getpixel(position[30][0], position[30][1]), yellow) << "the last turn drew the pointer";
}

TEST_F(ProgramFlow, AKeyWaitingAtTheTimeoutIsNotReadAndTheMotorIsSwitchedOff) {
    test_platform::set_peer(nullptr);
    test_platform::type("jM");
    programmablauf();
    // The direction is still requested after the slot timed out, hence 'w' and 'l'.
    EXPECT_EQ(describe(test_platform::sent_bytes()), describe(with(start_bytes(), {'w', 'l', 'e', 0})))
        << "no 'm' 'r' from the waiting key; energy 0 on the way out";
    EXPECT_EQ(timeout_error, 'j');
}

TEST_F(ProgramFlow, LeaveRequestEndsTheTurnAndSwitchesTheMotorOff) {
    mc.before_slot_reply = [](int n) {
        // n is 3 at the fourth slot request, while typed keys are still waiting; the request to
        // leave has to win over them. 128 + 15 is the usual exit status for SIGTERM.
        if (n == 3) request_leave(128 + 15);
    };
    test_platform::type("j" + e2e::CURSOR_RIGHT + e2e::CURSOR_UP + e2e::CURSOR_UP + e2e::CURSOR_UP);
    programmablauf();
    const std::vector<std::uint8_t> sent = test_platform::sent_bytes();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(describe({sent.end() - 2, sent.end()}), describe({'e', 0}));
    EXPECT_EQ(leave_status(), 128 + 15);
}

TEST_F(ProgramFlow, OnceTheLineIsSetUpACrashWouldSendEnergy0) {
    for (const auto& [answer, expected] :
         {std::pair<std::string, std::vector<std::uint8_t>>{"n", {}}, {"jq", {'e', 0}}}) {
        // SetUp() runs once for the whole test, so the second answer needs its own reset and a
        // newly attached MC.
        program_start_state();
        mc.attach();
        test_platform::type(answer);
        programmablauf();
        EXPECT_EQ(describe(test_platform::bytes_sent_on_crash()), describe(expected)) << "answer " << answer;
    }
}

TEST_F(ProgramFlow, ASignalDuringTheReplyWaitEndsTheRunAtOnceWithEnergy0) {
    test_platform::set_peer(nullptr);
    test_platform::set_idle_wait([](int max_wait_ms) {
        request_leave(128 + 15);
        test_platform::advance_ms(static_cast<unsigned>(max_wait_ms));
    });
    test_platform::type("j");
    const unsigned long long start = test_platform::now_ms();
    programmablauf();
    EXPECT_LT(test_platform::now_ms() - start, 100u) << "no wait for the timeout";
    // No 'l' here, unlike after a timeout: a request to leave stops the turn before the direction
    // is asked for.
    EXPECT_EQ(describe(test_platform::sent_bytes()), describe(with(start_bytes(), {'w', 'e', 0})));
    EXPECT_EQ(timeout_error, 'n');
    EXPECT_EQ(count_of(test_platform::terminal_output(), "FEHLER"), 0u);
}

}  // namespace
