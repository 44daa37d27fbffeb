// SPDX-License-Identifier: GPL-2.0-or-later
// Long seeded random runs of the panel's key dispatch and stop-at-slot-0 ramp on the test
// platform: arbitrary key codes and reported slot numbers and directions. Whatever comes, the
// energy stays within 0..100, the emergency stop never clears and afterwards only energy 0 and
// direction 'r' go to the MC, and a stop at slot 0 is only ever sent in right rotation.
//
// The first test checks every turn against a small model of the panel's rules as well, and reads
// the panel back from the screen now and then; the second feeds arbitrary bytes to the whole
// program through the terminal.

#include "tests/support/panel_fixture.h"

#include "platform/base/lifecycle.h"
#include "platform/core/textscreen.h"
#include "tests/support/keys.h"
#include "tests/support/panel_reader.h"

#include <gtest/gtest.h>

#include "platform/core/graphics.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

using command = std::vector<std::uint8_t>;

std::string describe_commands(const std::vector<command>& commands) {
    std::string s;
    for (const auto& c : commands) s += "[" + describe(c) + "] ";
    return s;
}

// What may go to the MC, judged from the line alone: the commands, the direction replies.
class line_rules {
public:
    // Checks one command as it goes out; an empty string when it is allowed.
    std::string check(const command& c) {
        if (emergency_ && c != command{'e', 0} && c != command{'m', 'r'}) {
            return "after the emergency stop: " + describe(c);
        }
        if (c[0] == 'e' && c[1] > 100) return "energy out of range: " + describe(c);
        if (c[0] == 's' && last_direction_ != 'r') return "stop at slot 0 while the commanded direction is not 'r'";
        if (c[0] == 'm') last_direction_ = c[1];
        return "";
    }
    void emergency_stop_dispatched() { emergency_ = true; }

private:
    bool emergency_ = false;
    std::uint8_t last_direction_ = 0;
};

// The panel's rules for keys and the ramp, written down once more from the operator's side.
class panel_model {
public:
    std::vector<command> turn(int slot, std::uint8_t sensed) {
        sensed_ = sensed;
        std::vector<command> out;
        if (stopping_ && slot == 0) {
            set_energy(0, out, bar::redrawn);
            stopping_ = false;
        }
        if (stopping_) {
            const int to_go = 96 - slot;
            const int limit = to_go >= 12 ? 255 : to_go >= 5 ? 30 : to_go >= 3 ? 25 : 20;
            if (energy_ > limit) set_energy(limit, out, bar::redrawn);
        }
        return out;
    }

    std::vector<command> key(int code) {
        std::vector<command> out;
        if (!stopping_ && !emergency_) {
            if (code == scan_code::up && direction_chosen_ && energy_ < 100) set_energy(energy_ + 1, out);
            if (code == scan_code::down && direction_chosen_ && energy_ > 0) set_energy(energy_ - 1, out);
            if (code == scan_code::right || code == scan_code::left) {
                commanded_ = code == scan_code::right ? 'r' : 'l';
                out.push_back({'m', commanded_});
                direction_chosen_ = true;
            }
            if (code == 's' && commanded_ == 'r' && sensed_ == 'r' && energy_ >= 20) {
                out.push_back({'s'});
                stopping_ = true;
            }
            if (code == 'q') switch_off(out);
        }
        if (code == 'n') {
            emergency_ = true;
            switch_off(out);
        }
        return out;
    }

    int energy() const { return energy_; }
    bool emergency() const { return emergency_; }
    bool stopping() const { return stopping_; }
    std::uint8_t commanded() const { return commanded_; }
    std::uint8_t sensed() const { return sensed_; }
    int bar_energy() const { return bar_energy_; }
    bool bar_drawn() const { return bar_drawn_; }

private:
    // The bar follows the energy sent, but not while the emergency stop is set; the ramp and the
    // arrival at slot 0 redraw it in any case.
    enum class bar { follows, redrawn };
    void set_energy(int e, std::vector<command>& out, bar b = bar::follows) {
        energy_ = e;
        out.push_back({'e', static_cast<std::uint8_t>(e)});
        if (!emergency_ || b == bar::redrawn) {
            bar_energy_ = e;
            bar_drawn_ = true;
        }
    }
    void switch_off(std::vector<command>& out) {
        set_energy(0, out);
        if (commanded_ == 'l') {
            commanded_ = 'r';
            out.push_back({'m', 'r'});
        }
    }

    int energy_ = 0;
    std::uint8_t commanded_ = 'D';
    std::uint8_t sensed_ = 0;
    bool direction_chosen_ = false;
    bool stopping_ = false;
    bool emergency_ = false;
    int bar_energy_ = 0;
    bool bar_drawn_ = false;  // the static panel has no bar
};

// A carousel that turns roughly as commanded, and a line that now and then reports nonsense.
class random_carousel {
public:
    explicit random_carousel(unsigned seed) : random_(seed) {}

    void turn(int energy, std::uint8_t commanded) {
        if (energy > 0 && chance(energy / 100.0)) slot_ = (slot_ + (commanded == 'l' ? 95 : 1)) % 96;
        if (chance(0.01)) slot_ = below(96);
        if (energy > 0 && (commanded == 'r' || commanded == 'l')) sensed_ = commanded;
    }
    int reported_slot() { return chance(0.03) ? 96 + below(160) : slot_; }
    std::uint8_t reported_direction() {
        if (chance(0.02)) return static_cast<std::uint8_t>(below(256));
        if (chance(0.02)) return sensed_ == 'r' ? 'l' : 'r';
        return sensed_;
    }

    // Mostly the keys that do something, often their capitals' and the extended keys' codes,
    // sometimes any code at all.
    std::optional<int> key(bool emergency_allowed) {
        if (chance(0.5)) return std::nullopt;
        static constexpr int active[] = {0,
                                         scan_code::up,
                                         scan_code::up,
                                         scan_code::up,
                                         scan_code::up,
                                         scan_code::up,
                                         scan_code::down,
                                         scan_code::down,
                                         scan_code::right,
                                         scan_code::right,
                                         scan_code::left,
                                         's',
                                         's',
                                         'S',
                                         'N',
                                         'Q'};
        int code = chance(0.75) ? active[below(std::size(active))] : below(256);
        if (code == 'q' && !chance(0.05)) code = 0;  // rarer, or the energy never gets high
        if (code == 'n' && !emergency_allowed) code = 'N';
        return code;
    }

    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

private:
    std::mt19937 random_;
    int slot_ = 0;
    std::uint8_t sensed_ = 'r';
};

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    const double t = length2 == 0 ? 0 : std::clamp(((px - ax) * dx + (py - ay) * dy) / length2, 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Where a yellow pixel may be: on the pointer figure of the slot, from the dial's centre to the
// tip and round the arrowhead.
bool on_pointer(int slot, int x, int y) {
    const int* p = position[slot];
    const double corners[4][2] = {
        {459, 199}, {double(p[0]), double(p[1])}, {double(p[2]), double(p[3])}, {double(p[4]), double(p[5])}};
    const int path[] = {0, 1, 2, 3, 1};
    for (int i = 0; i + 1 < 5; ++i) {
        const auto& a = corners[path[i]];
        const auto& b = corners[path[i + 1]];
        if (distance_to_segment(x, y, a[0], a[1], b[0], b[1]) <= 1.5) return true;
    }
    return false;
}

// What the panel must show after a turn is drawn, from the model's state and the slot the MC
// reported; an empty string when it does.
std::string screen_differences(const panel_model& m, int slot) {
    std::string wrong;
    const auto expect_cells = [&](int column, int row, const std::string& text) {
        const std::string shown = cells(column, row, static_cast<int>(text.size()));
        if (shown != text) {
            wrong += "cells (" + std::to_string(column) + "," + std::to_string(row) + ") show '" + shown +
                     "' instead of '" + text + "'\n";
        }
    };
    char number[8];
    std::snprintf(number, sizeof number, "%02d", slot);
    expect_cells(23, 7, slot < 96 ? number : "??");
    expect_cells(19, 8, m.sensed() == 'r' ? "rechts     " : m.sensed() == 'l' ? "links      " : "undefiniert");
    const bool hint = m.sensed() == 'r' && m.commanded() == 'r' && !m.stopping() && m.energy() >= 20;
    expect_cells(4, 21, hint ? "<s> = Motor-Stop bei Schlitz 0   " : std::string(33, ' '));
    std::snprintf(number, sizeof number, "%3u", static_cast<unsigned>(m.energy()));
    expect_cells(25, 12, number);
    expect_cells(18, 13, m.commanded() == 'r' ? "rechts " : m.commanded() == 'l' ? "links  " : ".......");
    const char* help[] = {"<Cursor_up>    mehr Energie      ", "<Cursor_down>  weniger Energie   ",
                          "<Cursor_right> Motor Rechtslauf  ", "<Cursor_left>  Motor Linkslauf   "};
    for (int row = 16; row <= 19; ++row) expect_cells(4, row, m.stopping() ? std::string(33, ' ') : help[row - 16]);

    const int before_the_bar = panel_reader::energy_bar_end(0) - 1;
    const int bar_end = m.bar_drawn() ? panel_reader::energy_bar_end(m.bar_energy()) : before_the_bar;
    if ((m.bar_drawn() && getpixel(bar_end, 415) != light_red) || getpixel(bar_end + 1, 415) != black) {
        wrong += "the energy bar does not end at " + std::to_string(bar_end) + "\n";
    }

    if (slot < 96) {
        const int* p = position[slot];
        for (int corner = 0; corner < 3; ++corner) {
            if (getpixel(p[2 * corner], p[2 * corner + 1]) != yellow) wrong += "the pointer is not complete\n";
        }
    }
    for (int y = 105; y <= 293; ++y) {
        for (int x = 365; x <= 553; ++x) {
            if (getpixel(x, y) == yellow && (slot >= 96 || !on_pointer(slot, x, y))) {
                return wrong + "yellow at (" + std::to_string(x) + ", " + std::to_string(y) + ") off the pointer\n";
            }
        }
    }
    return wrong;
}

struct run_kind {
    unsigned seed;
    int emergency_from;  // turn from which 'n' may come; -1: never
};

void PrintTo(const run_kind& k, std::ostream* out) { *out << "seed " << k.seed << ", 'n' from " << k.emergency_from; }

class RandomDispatch : public ::testing::TestWithParam<run_kind> {
protected:
    void SetUp() override {
        program_start_state();
        koordinaten_initialisieren();
        oberflaeche_aufbauen();
        mc.attach();
    }
    scripted_mc mc;
};

constexpr int TURNS = 100000;
// The screen is read back every so many turns; a prime, so that the checks fall on every phase
// of the carousel's turns.
constexpr int SCREEN_CHECK_EVERY = 29;

TEST_P(RandomDispatch, KeysAndRampKeepTheirRulesAndMatchTheModel) {
    random_carousel carousel(GetParam().seed);
    panel_model model;
    line_rules rules;
    int stops = 0, arrivals = 0, emergency_turns = 0;
    for (int turn = 0; turn < TURNS; ++turn) {
        SCOPED_TRACE("turn " + std::to_string(turn));
        carousel.turn(model.energy(), model.commanded());
        mc.slot = carousel.reported_slot();
        mc.direction = carousel.reported_direction();
        mc.commands.clear();
        test_platform::clear_line_log();

        daten_anfordern();
        const bool was_stopping = model.stopping();
        std::vector<command> expected = model.turn(mc.slot, mc.direction);
        daten_bearbeiten();
        oberflaeche_restaurieren();
        daten_visualisieren();
        arrivals += was_stopping && !model.stopping() ? 1 : 0;
        if (turn % SCREEN_CHECK_EVERY == 0) {
            ASSERT_EQ(screen_differences(model, mc.slot), "");
        }
        const auto key = carousel.key(GetParam().emergency_from >= 0 && turn >= GetParam().emergency_from);
        if (key) {
            const std::vector<command> by_key = model.key(*key);
            expected.insert(expected.end(), by_key.begin(), by_key.end());
            console_in_bearbeiten(static_cast<unsigned char>(*key));
            stops += !was_stopping && model.stopping() ? 1 : 0;
        }

        for (const command& c : mc.commands) ASSERT_EQ(rules.check(c), "") << "key " << key.value_or(-1);
        if (key == 'n') rules.emergency_stop_dispatched();
        ASSERT_EQ(describe_commands(mc.commands), describe_commands(expected))
            << "slot " << mc.slot << ", direction " << int(mc.direction) << ", key " << key.value_or(-1);
        ASSERT_LE(energie, 100);
        ASSERT_EQ(not_aus, model.emergency() ? 1 : 0) << "the emergency stop never clears";
        ASSERT_EQ(int(energie), model.energy());
        ASSERT_EQ(stop_bei_schlitz0, model.stopping() ? 1 : 0);
        emergency_turns += not_aus;
    }
    // The run proves little unless the interesting states came up.
    if (GetParam().emergency_from != 0) {
        EXPECT_GT(stops, 5);
        EXPECT_GT(arrivals, 2);
    }
    if (GetParam().emergency_from >= 0) {
        EXPECT_GT(emergency_turns, 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomDispatch,
                         ::testing::Values(run_kind{1, -1}, run_kind{2, -1}, run_kind{3, 50000}, run_kind{4, 50000},
                                           run_kind{5, 90000}, run_kind{6, 0}),
                         [](const auto& info) { return "Seed" + std::to_string(info.param.seed); });

// Arbitrary bytes on the terminal, escape sequences and NUL included, in arrivals of random
// size; the MC reports arbitrary slots and directions. The input ends after the bytes, which
// ends the program.
class RandomTerminalInput : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        program_start_state();
        mc.attach();
    }
    scripted_mc mc;
};

constexpr int TERMINAL_BYTES = 100000;

TEST_P(RandomTerminalInput, TheWholeProgramKeepsTheRules) {
    std::mt19937 random(GetParam());
    const auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    const int emergency_at = below(2 * TERMINAL_BYTES);  // in about half the runs
    test_platform::type("j");
    for (int typed = 0; typed < TERMINAL_BYTES;) {
        std::string arrival;
        for (int n = 1 + below(8); n > 0; --n, ++typed) {
            static const std::string keys[] = {e2e::CURSOR_UP,
                                               e2e::CURSOR_DOWN,
                                               e2e::CURSOR_RIGHT,
                                               e2e::CURSOR_LEFT,
                                               "s",
                                               "\x1b",
                                               "\x1b[",
                                               "\x1bO",
                                               std::string(1, '\0'),
                                               "M",
                                               "H"};
            char byte = static_cast<char>(below(256));
            if (below(3) == 0) {
                arrival += keys[below(std::size(keys))];
                continue;
            }
            if (byte == 'q') byte = 'Q';  // 'q' would end the run early
            if (byte == 'n') byte = typed >= emergency_at ? 'n' : 'N';
            arrival += byte;
        }
        test_platform::type(arrival);
    }
    test_platform::end_input();

    line_rules rules;
    std::size_t checked = 0;
    int turns = 0, emergency_seen_at = -1;
    const auto check_new_commands = [&] {
        for (; checked < mc.commands.size(); ++checked) {
            const std::string verdict = rules.check(mc.commands[checked]);
            if (!verdict.empty()) ADD_FAILURE() << verdict << " (turn " << turns << ")";
        }
    };
    mc.before_slot_reply = [&](int n) {
        turns = n;
        check_new_commands();
        if (not_aus == 1 && emergency_seen_at < 0) {
            emergency_seen_at = n;
            rules.emergency_stop_dispatched();  // from the turn after the one with the key 'n'
        }
        if (emergency_seen_at >= 0) {
            EXPECT_EQ(not_aus, 1) << "the emergency stop never clears";
        }
        EXPECT_LE(energie, 100);
        mc.slot = below(8) == 0 ? below(256) : (n / 3) % 96;
        mc.direction = static_cast<std::uint8_t>(below(4) == 0 ? below(256) : 'r');
    };
    programmablauf();
    check_new_commands();

    EXPECT_EQ(leave_status(), 0) << "the end of the input ends the program";
    ASSERT_FALSE(mc.commands.empty());
    EXPECT_EQ(mc.commands.back(), (command{'e', 0})) << "the motor is switched off on the way out";
    EXPECT_GT(turns, TERMINAL_BYTES / 4) << "one key code per turn";
    const auto stops = std::count(mc.commands.begin(), mc.commands.end(), command{'s'});
    EXPECT_GT(stops, 3) << "the run proves little unless stops at slot 0 came up";
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomTerminalInput, ::testing::Values(11u, 12u, 13u, 14u),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
