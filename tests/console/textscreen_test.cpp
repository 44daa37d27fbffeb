// SPDX-License-Identifier: GPL-2.0-or-later
// The text screen and the key buffer on the test terminal: bytes written, colours, echo, the two
// codes of an extended key, and the end of the input.

#include "platform/base/lifecycle.h"
#include "platform/core/textscreen.h"
#include "tests/fakes/test_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exercises the console calls against a terminal held in memory: a test types bytes or ends the
// input, calls cprintf, textcolor, kbhit, getch or getche, and compares the codes returned and the
// bytes written. Terminal, key buffer and request to leave are shared by the whole process, so
// SetUp resets the terminal before each test. Output starts as a pipe or file and becomes a
// terminal only when a test says so. Near the end the terminal is replaced by a scripted key
// source.
class TextScreen : public ::testing::Test {
protected:
    void SetUp() override { test_platform::reset(); }
};

TEST_F(TextScreen, CprintfWritesTheBytesAsTheyAre) {
    EXPECT_EQ(cprintf("\n\n\rAb\n\r\r\n"), 9);
    EXPECT_EQ(test_platform::terminal_output(), "\n\n\rAb\n\r\r\n") << "no CR added to LF, none taken away";
}

TEST_F(TextScreen, CprintfFormatsWithStrayPercentSignsKept) {
    // The lone percent signs, one before blanks and a bar, one last in the string, form no
    // conversion and come out unchanged, while %% still shrinks to one.
    cprintf("%3u %    |%d%%|%s|%", 7u, -12, "x");
    EXPECT_EQ(test_platform::terminal_output(), "  7 %    |-12%|x|%");
}

TEST_F(TextScreen, TextcolorOnATerminalGivesTheAnsiColour) {
    // Bit 7 of the colour selects blinking (5 instead of 25). The low four bits pick the colour,
    // with red and blue in swapped places: 1 gives 34, 4 gives 31. 142 is 128 + 14, so it gives
    // 5;93.
    struct {
        int pc;
        const char* sequence;
    } const cases[] = {
        {0, "\x1b[25;30m"},  {1, "\x1b[25;34m"},  {2, "\x1b[25;32m"},  {3, "\x1b[25;36m"},  {4, "\x1b[25;31m"},
        {5, "\x1b[25;35m"},  {6, "\x1b[25;33m"},  {7, "\x1b[25;37m"},  {8, "\x1b[25;90m"},  {9, "\x1b[25;94m"},
        {10, "\x1b[25;92m"}, {11, "\x1b[25;96m"}, {12, "\x1b[25;91m"}, {13, "\x1b[25;95m"}, {14, "\x1b[25;93m"},
        {15, "\x1b[25;97m"}, {142, "\x1b[5;93m"}, {128, "\x1b[5;30m"},
    };
    test_platform::set_output_is_tty(true);
    for (const auto& c : cases) {
        test_platform::clear_terminal_output();
        textcolor(c.pc);
        EXPECT_EQ(test_platform::terminal_output(), c.sequence) << "colour " << c.pc;
    }
}

TEST_F(TextScreen, TextmodeResetsTheAttributesOnATerminal) {
    test_platform::set_output_is_tty(true);
    textcolor(142);
    // Drops the colour sequence just written, so that only the bytes of textmode are compared.
    test_platform::clear_terminal_output();
    textmode(C80);
    EXPECT_EQ(test_platform::terminal_output(), "\x1b[0m");
}

TEST_F(TextScreen, NoSequencesIntoAPipeOrFile) {
    textcolor(14);
    cprintf("gelb");
    textcolor(142);
    textmode(C80);
    EXPECT_EQ(test_platform::terminal_output(), "gelb");
}

TEST_F(TextScreen, KbhitReturnsAtOnceWhenNothingIsTyped) {
    // The test terminal aborts a read that would wait for input nobody types.
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(kbhit(), 0);
    EXPECT_FALSE(keyboard_input_ended());
    EXPECT_FALSE(leave_requested());
}

TEST_F(TextScreen, AnExtendedKeyIsTwoCodesAndKbhitSeesTheSecond) {
    // The q straight after the sequence shows that decoding stops at the C and swallows nothing
    // further.
    test_platform::type("\x1b[Cq");
    ASSERT_NE(kbhit(), 0);
    EXPECT_EQ(getch(), 0);
    ASSERT_NE(kbhit(), 0) << "the scan code waits";
    EXPECT_EQ(getch(), 77);
    EXPECT_EQ(getch(), 'q');
    EXPECT_EQ(kbhit(), 0);
}

TEST_F(TextScreen, TypedAheadKeysComeOnePerCall) {
    test_platform::type("ab");
    test_platform::type("c");
    std::string got;
    while (kbhit()) got += static_cast<char>(getch());
    EXPECT_EQ(got, "abc");
}

TEST_F(TextScreen, GetcheEchoesWhatWasTypedAndNothingOfAnExtendedKey) {
    struct {
        const char* typed;
        std::vector<int> codes;
        const char* echo;
    } const cases[] = {
        {"j", {'j'}, "j"},
        {"N", {'N'}, "N"},
        {"\r", {13}, "\r"},
        {"\x7f", {8}, "\b"},
        {"\x1b[A", {0, 72}, ""},
        {"\x1b[1~", {0, 71}, ""},  // the scan code 71 is 'G', which is not shown
        {"\x1b", {27}, ""},
        {"\x01", {1}, ""},
        {"\xc3\xa4", {0xc3, 0xa4}, ""},  // the halves of a UTF-8 character, not shown alone
    };
    for (const auto& c : cases) {
        test_platform::reset();
        test_platform::type(c.typed);
        std::vector<int> codes;
        // Reads exactly as many codes as expected; one more call would wait for input nobody
        // types, which the test terminal aborts.
        for (std::size_t i = 0; i < c.codes.size(); ++i) codes.push_back(getche());
        EXPECT_EQ(codes, c.codes) << "typed " << testing::PrintToString(std::string(c.typed));
        EXPECT_EQ(test_platform::terminal_output(), c.echo) << "typed " << testing::PrintToString(std::string(c.typed));
    }
}

// The 0 is read by getch and the 71 by getche, so both must share the knowledge that a scan code
// is due; otherwise getche would echo a G.
TEST_F(TextScreen, GetchAndGetcheMixedKeepTheScanCodeUnshown) {
    test_platform::type("\x1b[Hx");
    EXPECT_EQ(getch(), 0);
    EXPECT_EQ(getche(), 71);
    EXPECT_EQ(getche(), 'x');
    EXPECT_EQ(test_platform::terminal_output(), "x");
}

TEST_F(TextScreen, TheEndOfTheInputComesAfterTheTypedKeysAndAsksToLeave) {
    test_platform::type("jq");
    test_platform::end_input();
    EXPECT_EQ(getch(), 'j');
    EXPECT_EQ(getch(), 'q');
    EXPECT_FALSE(keyboard_input_ended()) << "nothing has looked past the keys yet";
    EXPECT_EQ(kbhit(), 0);
    EXPECT_TRUE(keyboard_input_ended());
    EXPECT_TRUE(leave_requested());
    EXPECT_EQ(leave_status(), 0);
    EXPECT_EQ(kbhit(), 0) << "kbhit stays quiet after the end";
}

// An escape byte could start a longer sequence; the end of the input settles that it stands alone.
TEST_F(TextScreen, AnEscapeAtTheEndOfTheInputIsTheEscapeKey) {
    test_platform::type("\x1b");
    test_platform::end_input();
    EXPECT_EQ(getch(), 27);
    EXPECT_EQ(kbhit(), 0);
    EXPECT_TRUE(keyboard_input_ended());
}

using TextScreenDeathTest = TextScreen;

TEST_F(TextScreenDeathTest, GetchWaitingAtTheEndOfTheInputEndsTheProgram) {
    test_platform::type("x");
    test_platform::end_input();
    // The first getche takes the x; the second finds the end and exits with status 0.
    EXPECT_EXIT(
        {
            getche();
            getche();
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(TextScreenDeathTest, GetchWaitingWhenLeaveIsRequestedEndsWithItsStatus) {
    request_leave(128 + 1);
    EXPECT_EXIT(getch(), testing::ExitedWithCode(129), "");
}

// A key source in place of the terminal, as the window is one.
std::vector<bool> pump_calls;
// Records how it was called and delivers the two codes of an extended key only when asked to wait.
void scripted_pump(bool wait) {
    pump_calls.push_back(wait);
    if (wait) {
        keyboard_put(0);
        keyboard_put(80);
    }
}

TEST_F(TextScreen, AKeySourceIsPumpedByKbhitAndGetchAndGivesTheTerminalBack) {
    pump_calls.clear();
    test_platform::type("t");
    keyboard_set_event_pump(scripted_pump);
    EXPECT_EQ(kbhit(), 0) << "the terminal is not read while another source is set";
    EXPECT_EQ(getch(), 0);
    EXPECT_NE(kbhit(), 0);
    EXPECT_EQ(getch(), 80);
    // The false entries are the two kbhit calls, the true one the first getch. The second getch
    // takes the buffered 80 without pumping.
    EXPECT_EQ(pump_calls, (std::vector<bool>{false, true, false}))
        << "kbhit pumps without waiting even with a code buffered; getch waits only when empty";
    // Unsetting the source must leave the t typed earlier in place for the terminal read below.
    keyboard_set_event_pump(nullptr);
    EXPECT_EQ(getch(), 't');
    EXPECT_EQ(pump_calls.size(), 3u);
}

}  // namespace
