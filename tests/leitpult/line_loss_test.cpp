// SPDX-License-Identifier: GPL-2.0-or-later
// A line that goes away during the run (the adapter pulled out), on the test platform: the
// hang-up at each point of a turn, the note on the panel while the panel waits, the ways out of
// the wait, and the panel's state and first bytes once the line is back.

#include "tests/support/panel_fixture.h"

#include "platform/base/lifecycle.h"
#include "platform/core/graphics.h"
#include "tests/support/keys.h"
#include "tests/support/panel_texts.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using test_platform::line_event;

// The bytes sent after the line came back.
std::vector<std::uint8_t> sent_after_return() {
    std::vector<std::uint8_t> bytes;
    bool back = false;
    for (const line_event& e : test_platform::line_log()) {
        if (e.kind == line_event::back) back = true;
        if (back && e.kind == line_event::sent) bytes.push_back(e.byte);
    }
    return bytes;
}

// The bytes sent before the line went away.
std::vector<std::uint8_t> sent_before_hang_up() {
    std::vector<std::uint8_t> bytes;
    for (const line_event& e : test_platform::line_log()) {
        if (e.kind == line_event::gone) break;
        if (e.kind == line_event::sent) bytes.push_back(e.byte);
    }
    return bytes;
}

std::vector<std::uint8_t> tail(const std::vector<std::uint8_t>& bytes, std::size_t n) {
    return {bytes.end() - static_cast<long>(std::min(n, bytes.size())), bytes.end()};
}

// The hint rows, as the panel shows them.
std::vector<std::string> hint_rows() {
    return {cells(4, 16, 33), cells(4, 17, 33), cells(4, 18, 33), cells(4, 19, 33)};
}

const std::vector<std::string> WAITING_NOTE = {
    "Verbindung zum MC unterbrochen   ",
    "- warte auf den Adapter          ",
    "(q = Ende)                       ",
    "                                 ",
};
const std::vector<std::string> KEY_HINTS = {
    "<Cursor_up>    mehr Energie      ",
    "<Cursor_down>  weniger Energie   ",
    "<Cursor_right> Motor Rechtslauf  ",
    "<Cursor_left>  Motor Linkslauf   ",
};

constexpr int BAR_LEFT_X = 30;  // where the energy bar begins

class LineLoss : public ::testing::Test {
protected:
    void SetUp() override {
        program_start_state();
        test_platform::set_time(9, 15, 30);
        mc.slot = 50;
        mc.attach();
    }
    // The line hangs up right after the panel has sent the byte for the count-th time.
    void hang_up_at(std::uint8_t byte, int count) {
        test_platform::set_sent_watch([this, byte, count, seen = 0](std::uint8_t sent) mutable {
            if (sent == byte && ++seen == count) {
                test_platform::hang_up();
                hung_up_at_ms = test_platform::now_ms();
            }
        });
    }
    // The wait notes what the panel shows and when it began, then the line comes back and the
    // operator presses q.
    void line_comes_back() {
        test_platform::set_line_return([this](bool (*)()) {
            wait_began_at_ms = test_platform::now_ms();
            rows_while_waiting = hint_rows();
            energy_while_waiting = energie;
            test_platform::type("q");
            return serial_line_return::back;
        });
    }
    scripted_mc mc;
    unsigned long long hung_up_at_ms = 0;
    unsigned long long wait_began_at_ms = 0;
    std::vector<std::string> rows_while_waiting;
    unsigned char energy_while_waiting = 0;
};

// Where in a turn the line goes away: right after the panel sent this byte for the count-th
// time (the start's 'e' counts).
struct hang_up_case {
    const char* name;
    std::string keys;  // after 'j'
    std::uint8_t byte;
    int count;
    std::vector<std::uint8_t> last_sent;  // the last bytes that went out before
};
void PrintTo(const hang_up_case& c, std::ostream* out) { *out << c.name; }

class HangUpPoint : public LineLoss, public ::testing::WithParamInterface<hang_up_case> {};

// clang-format off
const hang_up_case HANG_UP_CASES[] = {
    // after the command of the key right: the next request's 'w' finds the line gone
    {"BeforeARequest", e2e::CURSOR_RIGHT, 'r', 1, {'m', 'r'}},
    {"InTheReplyWait", e2e::CURSOR_RIGHT, 'w', 4, {'w'}},
    {"BetweenACommandAndItsArgument", e2e::CURSOR_RIGHT + e2e::CURSOR_UP, 'e', 2, {'e'}},
};
// clang-format on

TEST_P(HangUpPoint, ThePanelWaitsAtOnceAndIsBackWithEnergy0First) {
    const hang_up_case& c = GetParam();
    hang_up_at(c.byte, c.count);
    line_comes_back();
    test_platform::type("j" + c.keys);
    programmablauf();

    EXPECT_EQ(describe(tail(sent_before_hang_up(), c.last_sent.size())), describe(c.last_sent));
    ASSERT_EQ(test_platform::return_waits(), 1);
    EXPECT_LT(wait_began_at_ms - hung_up_at_ms, 100u) << "no reply timeout waited out for a line that went away";
    EXPECT_EQ(rows_while_waiting, WAITING_NOTE);
    EXPECT_EQ(describe(sent_after_return()), describe({'e', 0, 'w', 'l', 'e', 0}))
        << "energy 0 first, then the requests go on, and the q";
    EXPECT_EQ(timeout_error, 'n');
    EXPECT_FALSE(leave_requested());
    EXPECT_EQ(count_of(test_platform::terminal_output(), "FEHLER"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Turn, HangUpPoint, ::testing::ValuesIn(HANG_UP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineLoss, BackTheEnergyIsShownAs0TheHintsAreBackAndTheDirectionStays) {
    hang_up_at('e', 4);  // the start's, then 'e' 1, 'e' 2 went out; the 'e' of 3 hangs up
    line_comes_back();
    // The panel as the first request after the return finds it, before the q.
    std::string energy_field;
    int bar_pixel = -1;
    std::vector<std::string> hints;
    unsigned char energy = 255;
    mc.before_slot_reply = [&](int) {
        if (test_platform::line_set_up_again() != 1 || bar_pixel >= 0) return;
        energy_field = cells(25, 12, 3);
        bar_pixel = getpixel(BAR_LEFT_X + 1, 415);
        hints = hint_rows();
        energy = energie;
    };
    test_platform::type("j" + e2e::CURSOR_RIGHT + e2e::CURSOR_UP + e2e::CURSOR_UP + e2e::CURSOR_UP);
    programmablauf();

    EXPECT_EQ(energy_while_waiting, 3) << "the panel counted on while its bytes were dropped";
    EXPECT_EQ(energy, 0);
    EXPECT_EQ(energy_field, "  0");
    EXPECT_EQ(bar_pixel, black) << "the bar is redrawn at 0";
    EXPECT_EQ(hints, KEY_HINTS);
    EXPECT_EQ(m_laufrichtung, 'r');
}

TEST_F(LineLoss, AStopAtSlot0InProgressIsDroppedAndTheNoteSaysSo) {
    std::string keys = "j" + e2e::CURSOR_RIGHT;
    for (int i = 0; i < 20; ++i) keys += e2e::CURSOR_UP;
    hang_up_at('s', 1);
    line_comes_back();
    test_platform::type(keys + "s");
    programmablauf();

    EXPECT_EQ(rows_while_waiting[3], "Stop bei Schlitz 0 abgebrochen   ");
    EXPECT_EQ(stop_bei_schlitz0, 0);
    EXPECT_EQ(energie, 0);
    EXPECT_EQ(hint_rows(), KEY_HINTS);
    EXPECT_EQ(describe(sent_after_return()), describe({'e', 0, 'w', 'l', 'e', 0}));
}

TEST_F(LineLoss, TheEmergencyStopLatchOutlastsTheReturn) {
    hang_up_at('w', 3);  // two turns after the emergency stop
    line_comes_back();
    test_platform::type("jn");
    programmablauf();

    ASSERT_EQ(test_platform::return_waits(), 1);
    EXPECT_EQ(not_aus, 1);
    EXPECT_EQ(describe(sent_after_return()), describe({'e', 0, 'w', 'l'}))
        << "q after the emergency stop sends nothing";
}

// The ways out while the panel waits: at once, with the status of the way out, no error message.
struct leave_case {
    const char* name;
    void (*operator_does)();
    int status;
};
void PrintTo(const leave_case& c, std::ostream* out) { *out << c.name; }

class LeaveWhileWaiting : public LineLoss, public ::testing::WithParamInterface<leave_case> {};

// clang-format off
const leave_case LEAVE_CASES[] = {
    {"KeyQ", [] { test_platform::type("q"); }, 0},
    {"KeyQAfterOtherKeys", [] { test_platform::type(e2e::CURSOR_UP + "xQ" + e2e::CURSOR_RIGHT + "q"); }, 0},
    {"CtrlC", [] { request_leave(128 + SIGINT); }, 128 + SIGINT},
};
// clang-format on

TEST_P(LeaveWhileWaiting, EndsTheWaitAtOnce) {
    const leave_case& c = GetParam();
    hang_up_at('w', 2);
    int looks = 0;
    static const leave_case* current;
    current = &c;
    test_platform::set_line_return([&looks](bool (*keep_waiting)()) {
        for (; looks < 100; ++looks) {
            if (looks == 3) current->operator_does();
            if (!keep_waiting()) return serial_line_return::left;
        }
        return serial_line_return::not_back;
    });
    test_platform::type("j");
    programmablauf();

    EXPECT_EQ(looks, 3) << "the wait ends at the first look after the key";
    EXPECT_TRUE(leave_requested());
    EXPECT_EQ(leave_status(), c.status);
    EXPECT_EQ(timeout_error, 'n');
    EXPECT_EQ(count_of(test_platform::terminal_output(), "FEHLER"), 0u);
    EXPECT_EQ(describe(test_platform::bytes_sent_on_crash()), describe({'e', 0}));
}

INSTANTIATE_TEST_SUITE_P(Ways, LeaveWhileWaiting, ::testing::ValuesIn(LEAVE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Not back within the wait, or not waited for: the end of a timeout, with its message.
TEST_F(LineLoss, NotBackEndsAsATimeoutWithTheMessage) {
    for (const unsigned wait_s : {60u, 0u}) {
        SCOPED_TRACE(wait_s);
        program_start_state();
        mc.attach();
        serial_line_set_return_wait(wait_s);
        hang_up_at('w', 3);
        test_platform::type("j");
        programmablauf();

        EXPECT_EQ(timeout_error, 'j');
        const std::string out = test_platform::terminal_output();
        ASSERT_GE(out.size(), MC_NOT_ANSWERING_MESSAGE.size());
        EXPECT_EQ(out.substr(out.size() - MC_NOT_ANSWERING_MESSAGE.size()), MC_NOT_ANSWERING_MESSAGE);
        EXPECT_EQ(test_platform::return_waits(), wait_s == 0 ? 0 : 1);
        EXPECT_EQ(hint_rows(), wait_s == 0 ? KEY_HINTS : WAITING_NOTE) << "no note where nothing is waited for";
    }
}

}  // namespace
