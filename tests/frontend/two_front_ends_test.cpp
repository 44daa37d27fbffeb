// SPDX-License-Identifier: GPL-2.0-or-later
// Two front-ends at once on the test platform: both are opened and closed with the screen, both
// pumps see every frame the program shows, only the key source waits, and every way out sends
// energy 0 before either front-end's clean-up and then runs both.

#include "platform/base/lifecycle.h"
#include "platform/core/frontend.h"
#include "platform/core/graphics.h"
#include "platform/core/textscreen.h"
#include "tests/support/keys.h"
#include "tests/support/panel_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace {

// What a front-end saw: each frame as the framebuffer's change count, the waits it was asked
// for, its opening, closing and clean-up.
struct recording {
    std::vector<std::uint64_t> frames;
    int waits = 0;
    int opened = 0;
    int closed = 0;
    int cleaned_up = 0;
    std::size_t bytes_sent_at_clean_up = 0;
};

recording shower;      // shows only
recording key_source;  // takes the terminal's keys

void note_frame(recording* r, bool wait) {
    if (r->frames.empty() || r->frames.back() != framebuffer_version()) r->frames.push_back(framebuffer_version());
    if (wait) ++r->waits;
}

void shower_pump(bool wait) { note_frame(&shower, wait); }

void key_source_pump(bool wait) {
    note_frame(&key_source, wait);
    bool key = keyboard_take_terminal_input();
    while (wait && !key && !leave_requested() && !keyboard_input_ended()) key = keyboard_take_terminal_input();
}

void note_clean_up(recording* r) {
    ++r->cleaned_up;
    r->bytes_sent_at_clean_up = test_platform::sent_bytes().size();
}

const presenter shower_presenter{[] {
                                     ++shower.opened;
                                     frontend_pump_start(shower_pump, pump_role::shows_only);
                                     lifecycle_at_leave(leave_stage::graphics_screen, [] { note_clean_up(&shower); });
                                 },
                                 [] {
                                     ++shower.closed;
                                     frontend_pump_stop(shower_pump);
                                 }};
const presenter key_source_presenter{[] {
                                         ++key_source.opened;
                                         frontend_pump_start(key_source_pump, pump_role::takes_keys);
                                         lifecycle_at_leave(leave_stage::graphics_screen,
                                                            [] { note_clean_up(&key_source); });
                                     },
                                     [] {
                                         ++key_source.closed;
                                         frontend_pump_stop(key_source_pump);
                                     }};

class TwoFrontEnds : public ::testing::Test {
protected:
    void SetUp() override {
        program_start_state();
        closegraph();
        graphics_remove_presenters();
        graphics_add_presenter(&shower_presenter);
        graphics_add_presenter(&key_source_presenter);
        shower = recording{};
        key_source = recording{};
        mc.attach();
    }
    scripted_mc mc;
};

std::vector<std::uint8_t> last_two(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() < 2 ? bytes : std::vector<std::uint8_t>(bytes.end() - 2, bytes.end());
}

TEST_F(TwoFrontEnds, BothShowEveryFrameAndOnlyTheKeySourceWaits) {
    mc.before_slot_reply = [this](int request) { mc.slot = request % 96; };
    test_platform::type("j" + e2e::CURSOR_RIGHT + e2e::CURSOR_UP + e2e::CURSOR_UP);
    test_platform::type("q");
    programmablauf();

    EXPECT_EQ(shower.opened, 1);
    EXPECT_EQ(shower.closed, 1);
    EXPECT_EQ(key_source.opened, 1);
    EXPECT_EQ(key_source.closed, 1);
    ASSERT_GT(shower.frames.size(), 3u) << "the slot changed in every turn";
    EXPECT_EQ(shower.frames, key_source.frames) << "both front-ends saw the same frames";
    EXPECT_EQ(last_two(test_platform::sent_bytes()), (std::vector<std::uint8_t>{'e', 0}));
}

// The pumps in getch and kbhit: which one is asked to wait, and where the keys come from.
struct pump_case {
    const char* name;
    std::vector<pump_role> roles;  // of the pumps started, in order
    std::vector<int> waits;        // how often each was called with wait set by one getch
};

void PrintTo(const pump_case& c, std::ostream* os) { *os << c.name; }

std::vector<int> wait_counts(3, 0);
template <int n>
void counting_pump(bool wait) {
    if (wait) ++wait_counts[n];
    keyboard_take_terminal_input();
}
void (*const counting_pumps[])(bool) = {counting_pump<0>, counting_pump<1>, counting_pump<2>};

class PumpRoles : public ::testing::TestWithParam<pump_case> {};

TEST_P(PumpRoles, OnlyTheLastKeySourceWaitsAndTheShowingPumpsAreTold) {
    const pump_case& c = GetParam();
    test_platform::reset();
    wait_counts.assign(3, 0);
    for (std::size_t i = 0; i < c.roles.size(); ++i) frontend_pump_start(counting_pumps[i], c.roles[i]);
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(wait_counts, std::vector<int>(3, 0)) << "kbhit never asks to wait";
    test_platform::type("x");
    EXPECT_EQ(getch(), 'x') << "the key came through";
    std::vector<int> expected = c.waits;
    expected.resize(3, 0);
    EXPECT_EQ(wait_counts, expected);
    for (void (*pump)(bool) : counting_pumps) frontend_pump_stop(pump);
    test_platform::type("y");
    EXPECT_EQ(getch(), 'y') << "with every pump stopped the terminal gives the keys";
    EXPECT_EQ(wait_counts, expected) << "a stopped pump is not called";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Roles, PumpRoles, ::testing::Values(
    pump_case{"ShowingOnly",         {pump_role::shows_only},                                               {1}},
    pump_case{"ShowingAndKeySource", {pump_role::shows_only, pump_role::takes_keys},                        {1, 1}},
    pump_case{"KeySourceAndShowing", {pump_role::takes_keys, pump_role::shows_only},                        {1, 1}},
    pump_case{"TwoKeySources",       {pump_role::takes_keys, pump_role::shows_only, pump_role::takes_keys}, {0, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The ways out through exit(): the clean-ups of both front-ends run after energy 0 went out.
struct exit_way {
    const char* name;
    void (*leave)();
};

void PrintTo(const exit_way& w, std::ostream* os) { *os << w.name; }

class TwoFrontEndsWayOut : public TwoFrontEnds, public ::testing::WithParamInterface<exit_way> {};

// A clean-up of the last stage reports what the earlier stages did, since the death test's child
// can tell the test only through its output.
void report_after_every_stage() {
    const std::vector<std::uint8_t> sent = test_platform::sent_bytes();
    const bool energy_0_last = last_two(sent) == std::vector<std::uint8_t>{'e', 0};
    const bool both_once = shower.cleaned_up == 1 && key_source.cleaned_up == 1;
    const bool both_after_the_line =
        shower.bytes_sent_at_clean_up == sent.size() && key_source.bytes_sent_at_clean_up == sent.size();
    std::fprintf(stderr, "%s: energy 0 last %d, each cleaned up once %d, after everything was sent %d\n",
                 energy_0_last && both_once && both_after_the_line ? "good" : "bad", energy_0_last, both_once,
                 both_after_the_line);
}

// The run in the death test's child: the way out comes in the 21st turn.
void run_and_leave(scripted_mc* mc, exit_way way) {
    lifecycle_at_leave(leave_stage::terminal, report_after_every_stage);
    // Once: an exit() inside the request leaves the MC's count where it was.
    mc->before_slot_reply = [way, left = false](int request) mutable {
        if (request == 20 && !left) {
            left = true;
            way.leave();
        }
    };
    test_platform::type("j" + e2e::CURSOR_RIGHT + e2e::CURSOR_UP);
    programmablauf();
    std::exit(leave_status());
}

TEST_P(TwoFrontEndsWayOut, SendsEnergy0ThenCleansUpBoth) {
    EXPECT_EXIT(run_and_leave(&mc, GetParam()), ::testing::ExitedWithCode(7), "good: ");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, TwoFrontEndsWayOut, ::testing::Values(
    exit_way{"RequestToLeave", [] { request_leave(7); }},
    exit_way{"ExitInTheTurn",  [] { std::exit(7); }}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A stage takes the clean-ups of LEAVE_STAGE_PARTS front-ends; one more is a fault of the
// program, which stops it at once rather than leave a front-end's screen unrestored.
// Each a function of its own, with a count of its own, so that no two can be merged into one.
template <int part>
void clean_up_of_part() {
    static volatile int runs = 0;
    runs = runs + 1;
}

template <int N>
void register_front_end_clean_ups() {
    static void (*const clean_ups[])() = {clean_up_of_part<0>, clean_up_of_part<1>, clean_up_of_part<2>,
                                          clean_up_of_part<3>, clean_up_of_part<4>};
    static_assert(N <= static_cast<int>(std::size(clean_ups)));
    lifecycle_forget_clean_ups();  // those of the tests before, in this child
    for (int i = 0; i < N; ++i) lifecycle_at_leave(leave_stage::graphics_screen, clean_ups[i]);
}

TEST(FrontEndCleanUps, AStageTakesAsManyAsTheContractSaysAndNoMore) {
    static_assert(LEAVE_STAGE_PARTS == 4, "the contract's text names the number");
    EXPECT_EXIT(
        {
            register_front_end_clean_ups<LEAVE_STAGE_PARTS>();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(register_front_end_clean_ups<LEAVE_STAGE_PARTS + 1>(), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
