// SPDX-License-Identifier: GPL-2.0-or-later
// leitpult --terminal on a terminal that stops taking its output (a connection that stalls, a
// terminal emulator that no longer reads) or takes it slowly: the panel goes on asking the MC all
// the while, takes its keys and signals, and a pseudo-terminal that takes nothing for 18 s ends the
// panel with the motor off, the terminal's settings back and status 1.

#include "tests/support/child_process.h"
#include "tests/support/keys.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/terminal_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string_view>
#include <thread>

using namespace std::chrono_literals;

namespace {

using clock_type = std::chrono::steady_clock;

const std::vector<std::uint8_t> energy_0 = {'e', 0};

bool has_command(const e2e::line_traffic& t, const std::vector<std::uint8_t>& bytes) {
    for (const auto& c : t.commands) {
        if (c.bytes == bytes) return true;
    }
    return false;
}

// Milliseconds on the log's clock (since the simulator's start) of a moment of the test.
double log_ms(const e2e::line_traffic& t, clock_type::time_point at) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return static_cast<double>(ns - t.header->clock_ns) / 1e6;
}

// The longest time without a request from the panel between two moments.
double longest_request_pause_ms(const e2e::line_traffic& t, double from_ms, double until_ms) {
    double longest = 0;
    double before = from_ms;
    for (const auto& r : t.requests) {
        const double at = t.from_panel_ms[r.position];
        if (at < from_ms || at > until_ms) continue;
        longest = std::max(longest, at - before);
        before = at;
    }
    return std::max(longest, until_ms - before);
}

double ms_of_last_command(const e2e::line_traffic& t) {
    return static_cast<double>(t.commands.back().at_ns - t.header->clock_ns) / 1e6;
}

// The panel on a terminal of 80 x 30 cells, turning right at 30 %.
class panel_on_terminal {
public:
    enum class errors_to { file, terminal };
    explicit panel_on_terminal(errors_to errors = errors_to::file)
        : sim_(e2e::start_simulator({"--log", dir_.file("line.log")}, dir_)),
          panel_({e2e::program("leitpult"), "--terminal", "--port", sim_.device},
                 errors == errors_to::file ? dir_.file("errors") : "", {"TERM=xterm-256color", "LC_ALL=C.UTF-8"},
                 reliability::terminal_process::size{80, 30}) {}

    bool start_turning() {
        if (!panel_.wait_until_raw(10s)) return false;
        panel_.type("j");
        panel_.type(e2e::CURSOR_RIGHT);
        for (int i = 0; i < 30; ++i) panel_.type(e2e::CURSOR_UP);
        return e2e::wait_until([&] { return has_command(traffic_so_far(), {'e', 30}); }, 10s, 20ms);
    }

    // The terminal stops reading, and the panel's writes fill its queue (4 KB that the terminal's line discipline
    // holds, some KB more in the pseudo-terminal's buffers).
    void stall() {
        panel_.stop_reading();
        stalled_at_ = clock_type::now();
        fill_with_whole_frames();
    }

    // The whole frames that 15 resizes bring fill a queue that is not read fast at once.
    void fill_with_whole_frames() {
        for (int i = 0; i < 15; ++i) {
            panel_.resize({static_cast<unsigned short>(i % 2 == 0 ? 81 : 80), 30});
            std::this_thread::sleep_for(150ms);
        }
    }

    reliability::terminal_process& terminal() { return panel_; }
    clock_type::time_point stalled_at() const { return stalled_at_; }
    std::string errors() const { return e2e::read_file(dir_.file("errors")); }
    e2e::line_traffic traffic_so_far() const { return e2e::read_traffic(dir_.file("line.log")); }
    e2e::line_traffic traffic() {
        sim_.stop();
        return e2e::read_traffic(dir_.file("line.log"));
    }

private:
    e2e::temp_dir dir_;
    e2e::running_simulator sim_;
    reliability::terminal_process panel_;
    clock_type::time_point stalled_at_{};
};

struct stall_case {
    const char* name;
    void (*then)(reliability::terminal_process&);  // what happens once the terminal is stalled
    int status;
    bool lost;  // the panel ends because the terminal counts as lost
};

void PrintTo(const stall_case& c, std::ostream* os) { *os << c.name; }

class StalledTerminal : public ::testing::TestWithParam<stall_case> {};

TEST_P(StalledTerminal, NeverHoldsUpTheRequestsAndEndsWithTheMotorOff) {
    const stall_case& c = GetParam();
    panel_on_terminal panel;
    ASSERT_TRUE(panel.start_turning()) << panel.errors();
    panel.stall();
    const auto acted_at = clock_type::now();
    c.then(panel.terminal());

    // A way out waits for the terminal as long as it may still take something: up to the time it counts as lost.
    const auto status = panel.terminal().wait(25s);
    const auto ended_at = clock_type::now();
    ASSERT_TRUE(status.has_value()) << "the panel does not end";
    EXPECT_EQ(*status, c.status) << panel.errors();
    if (c.lost) {
        EXPECT_GE(ended_at - panel.stalled_at(), 18s) << "lost only after 18 s without output taken";
        EXPECT_NE(panel.errors().find("took no output for 18 s and counts as lost"), std::string::npos)
            << panel.errors();
    }
    reliability::expect_terminal_restored(panel.terminal());

    const e2e::line_traffic t = panel.traffic();
    ASSERT_FALSE(t.commands.empty());
    EXPECT_EQ(t.commands.back().bytes, energy_0) << "energy 0 is the last command";
    const double pause_ms = longest_request_pause_ms(t, log_ms(t, panel.stalled_at()), ms_of_last_command(t));
    std::cout << c.name << ": longest pause of the requests " << pause_ms << " ms, last energy command "
              << int(t.commands.back().bytes.back()) << "\n";
    EXPECT_LT(pause_ms, 500) << "the requests go on while the terminal takes nothing, up to energy 0";
    if (!c.lost) {
        EXPECT_LT(ms_of_last_command(t), log_ms(t, acted_at) + 500) << "energy 0 within a turn of the request to leave";
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, StalledTerminal, ::testing::Values(
    stall_case{"TakesNothing",      [](reliability::terminal_process&) {},                   1,             true},
    stall_case{"Sigterm",           [](reliability::terminal_process& p) { p.signal(SIGTERM); }, 128 + SIGTERM, false},
    stall_case{"Crash",             [](reliability::terminal_process& p) { p.signal(SIGSEGV); }, 128 + SIGSEGV, false},
    stall_case{"QuitKey",           [](reliability::terminal_process& p) { p.type("q"); },   0,             false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// What a terminal shows after the bytes it got: the alternate screen or the normal one, the cursor hidden or shown,
// and whether the cursor was placed on the normal screen (a frame drawn over the shell's lines). The sequences are
// xterm's.
struct screen_state {
    bool alternate = false;
    bool cursor_hidden = false;
    bool drawn_on_normal_screen = false;
};

screen_state state_after(const std::string& output) {
    screen_state state;
    for (std::size_t at = output.find('\x1b'); at != std::string::npos; at = output.find('\x1b', at + 1)) {
        const std::string_view rest = std::string_view(output).substr(at);
        if (rest.starts_with("\x1b[?1049h")) state.alternate = true;
        if (rest.starts_with("\x1b[?1049l")) state.alternate = false;
        if (rest.starts_with("\x1b[?25l")) state.cursor_hidden = true;
        if (rest.starts_with("\x1b[?25h")) state.cursor_hidden = false;
        const std::size_t end = rest.find_first_not_of("0123456789;", 2);
        if (!state.alternate && rest.starts_with("\x1b[") && end != std::string::npos && rest[end] == 'H' &&
            rest.substr(2, end - 2).find(';') != std::string::npos) {
            state.drawn_on_normal_screen = true;
        }
    }
    return state;
}

// Standard error is the terminal that stopped taking output, as when the panel is started from a shell: its last
// message does not hold it up. The frame that the terminal never took is dropped: once it reads again it shows its
// normal screen with the cursor and the message, and no frame over them.
TEST(LostTerminal, WithStandardErrorOnItEndsAndIsLeftOnItsNormalScreen) {
    panel_on_terminal panel(panel_on_terminal::errors_to::terminal);
    ASSERT_TRUE(panel.start_turning()) << panel.terminal().output();
    panel.stall();
    const auto status = panel.terminal().wait(25s);
    panel.terminal().read_slowly(0);
    ASSERT_TRUE(status.has_value()) << "the panel does not end";
    EXPECT_EQ(*status, 1);
    reliability::expect_terminal_restored(panel.terminal());
    std::string output;
    e2e::wait_until(
        [&] {
            output = panel.terminal().output();
            return output.find("counts as lost") != std::string::npos;
        },
        2s, 20ms);
    EXPECT_NE(output.find("took no output for 18 s and counts as lost"), std::string::npos) << "the message";
    const screen_state shown = state_after(output);
    EXPECT_FALSE(shown.alternate) << "left on the alternate screen";
    EXPECT_FALSE(shown.cursor_hidden) << "left with the cursor hidden";
    EXPECT_FALSE(shown.drawn_on_normal_screen) << "a frame came after the normal screen";
    const e2e::line_traffic t = panel.traffic();
    ASSERT_FALSE(t.commands.empty());
    EXPECT_EQ(t.commands.back().bytes, energy_0) << "energy 0 is the last command";
}

// A console that takes 1000 bytes a second: the panel keeps at most one frame waiting and goes on asking, and the
// terminal is not lost as long as it takes something.
TEST(SlowTerminal, HoldsUpNeitherTheRequestsNorTheKeys) {
    panel_on_terminal panel;
    ASSERT_TRUE(panel.start_turning()) << panel.errors();
    panel.stall();
    const auto slow_from = panel.stalled_at();
    panel.terminal().read_slowly(1000);
    std::this_thread::sleep_for(7s);
    const auto slow_until = clock_type::now();
    panel.terminal().type("q");
    panel.terminal().read_slowly(0);
    EXPECT_EQ(panel.terminal().wait(8s), 0) << "a slow terminal is not lost: " << panel.errors();
    reliability::expect_terminal_restored(panel.terminal());

    const e2e::line_traffic t = panel.traffic();
    const double pause_ms = longest_request_pause_ms(t, log_ms(t, slow_from), log_ms(t, slow_until));
    std::cout << "slow terminal: longest pause of the requests " << pause_ms << " ms, last energy command "
              << int(t.commands.back().bytes.back()) << "\n";
    EXPECT_LT(pause_ms, 500);
    EXPECT_EQ(t.commands.back().bytes, energy_0);
}

struct slow_reader {
    const char* name;
    int bytes_per_second;
};

void PrintTo(const slow_reader& c, std::ostream* os) { *os << c.name; }

class SlowPseudoTerminal : public ::testing::TestWithParam<slow_reader> {};

// A pseudo-terminal read steadily but slowly (a pane or a connection behind a slow link) tells nothing of its queue
// and has room again only once a whole chunk of it is read. It is never lost, and the panel goes on asking the MC and
// taking its keys all the while: a key in the middle of 30 s of slow reading changes the energy.
TEST_P(SlowPseudoTerminal, IsNeverLostAndHoldsUpNeitherTheRequestsNorTheKeys) {
    panel_on_terminal panel;
    ASSERT_TRUE(panel.start_turning()) << panel.errors();
    const auto slow_from = clock_type::now();
    panel.terminal().read_slowly(GetParam().bytes_per_second);
    panel.fill_with_whole_frames();
    std::this_thread::sleep_until(slow_from + 15s);
    panel.terminal().type(e2e::CURSOR_DOWN);
    std::this_thread::sleep_until(slow_from + 30s);
    const auto slow_until = clock_type::now();
    const bool lost_meanwhile = panel.errors().find("counts as lost") != std::string::npos;
    panel.terminal().type("q");
    panel.terminal().read_slowly(0);
    EXPECT_FALSE(lost_meanwhile) << panel.errors();
    EXPECT_EQ(panel.terminal().wait(8s), 0) << "a slow terminal is not lost: " << panel.errors();
    reliability::expect_terminal_restored(panel.terminal());

    const e2e::line_traffic t = panel.traffic();
    EXPECT_TRUE(has_command(t, {'e', 29})) << "the key typed while the terminal reads slowly";
    const double pause_ms = longest_request_pause_ms(t, log_ms(t, slow_from), log_ms(t, slow_until));
    std::cout << GetParam().name << ": longest pause of the requests " << pause_ms << " ms\n";
    EXPECT_LT(pause_ms, 500);
    EXPECT_EQ(t.commands.back().bytes, energy_0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rates, SlowPseudoTerminal, ::testing::Values(
    slow_reader{"At32BytesASecond", 32},
    slow_reader{"At64BytesASecond", 64}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
