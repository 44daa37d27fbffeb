// SPDX-License-Identifier: GPL-2.0-or-later
// The operator's keys and the stop at slot 0: each case is a starting state, key codes or
// reported slots, the exact bytes that must reach the MC, and the state afterwards.

#include "tests/support/panel_fixture.h"

#include "platform/core/graphics.h"
#include "platform/core/textscreen.h"
#include "tests/support/panel_reader.h"

#include <gtest/gtest.h>

namespace {

// The five panel globals that a case sets beforehand and compares afterwards. The defaulted
// comparison covers every field, so a key that changes something it should leave alone fails the
// case even when the bytes are right. In the cases, commanded 'D' stands before the first
// direction key.
struct panel_state {
    unsigned char energy;
    unsigned char commanded;
    unsigned char sensed;
    char stop;
    int emergency;
    bool operator==(const panel_state&) const = default;
};

// Test failures print states through this. Energy, stop and the emergency flag go out as numbers;
// without the cast an energy of 10 would come out as a line break.
std::ostream& operator<<(std::ostream& out, const panel_state& s) {
    return out << "{energy " << int(s.energy) << ", commanded '" << s.commanded << "', sensed '" << s.sensed
               << "', stop " << int(s.stop) << ", emergency " << s.emergency << "}";
}

// The initialiser fills the fields by position, so the globals must stand in the order in which
// the struct declares them.
panel_state current_state() { return {energie, m_laufrichtung, s_laufrichtung, stop_bei_schlitz0, not_aus}; }

// Writes the globals directly: nothing is sent and nothing is redrawn. The latch that a direction
// key sets is not among them, which is why the cases need keys_before as well.
void set_state(const panel_state& s) {
    energie = s.energy;
    m_laufrichtung = s.commanded;
    s_laufrichtung = s.sensed;
    stop_bei_schlitz0 = s.stop;
    not_aus = s.emergency;
}

// An extended key is two codes, 0 and then the scan code, and each is dispatched by itself. An
// empty list of sent bytes means that nothing at all may go out.
struct key_case {
    const char* name;
    std::vector<int> keys_before;  // dispatched first (a direction key sets the latch); not checked
    panel_state start;
    std::vector<int> keys;
    std::vector<std::uint8_t> sent;
    panel_state after;
};

// Makes the test framework show a case by its name instead of dumping the bytes of the struct. It
// has to stay in the namespace of the type to be found.
void PrintTo(const key_case& c, std::ostream* out) { *out << c.name; }

// clang-format off
const key_case KEY_CASES[] = {
    {"UpBeforeAnyDirectionKey", {}, {0, 'D', 'r', 0, 0}, {0, scan_code::up}, {}, {0, 'D', 'r', 0, 0}},
    {"DownBeforeAnyDirectionKey", {}, {5, 'D', 'r', 0, 0}, {0, scan_code::down}, {}, {5, 'D', 'r', 0, 0}},
    {"UpAfterDirectionKey", {scan_code::right}, {0, 'r', 'r', 0, 0}, {0, scan_code::up}, {'e', 1}, {1, 'r', 'r', 0, 0}},
    {"DownAfterDirectionKey", {scan_code::left}, {50, 'l', 'l', 0, 0}, {0, scan_code::down}, {'e', 49}, {49, 'l', 'l', 0, 0}},
    {"UpAt100", {scan_code::right}, {100, 'r', 'r', 0, 0}, {scan_code::up}, {}, {100, 'r', 'r', 0, 0}},
    {"DownAt0", {scan_code::right}, {0, 'r', 'r', 0, 0}, {scan_code::down}, {}, {0, 'r', 'r', 0, 0}},
    {"EnergyKeysIgnoreTheSensedDirection", {scan_code::left}, {10, 'l', 'r', 0, 0}, {scan_code::up, scan_code::up}, {'e', 11, 'e', 12}, {12, 'l', 'r', 0, 0}},
    {"RightRepeatedIsSentEachTime", {}, {30, 'D', 'r', 0, 0}, {0, scan_code::right, 0, scan_code::right}, {'m', 'r', 'm', 'r'}, {30, 'r', 'r', 0, 0}},
    {"LeftWhileTurningKeepsTheEnergy", {scan_code::right}, {40, 'r', 'r', 0, 0}, {scan_code::left}, {'m', 'l'}, {40, 'l', 'r', 0, 0}},
    {"CapitalLettersActAsCursorKeys", {}, {0, 'D', 'r', 0, 0}, {'M', 'H', 'P', 'K'}, {'m', 'r', 'e', 1, 'e', 0, 'm', 'l'}, {0, 'l', 'r', 0, 0}},
    {"StopAtEnergy19IsRefused", {scan_code::right}, {19, 'r', 'r', 0, 0}, {'s'}, {}, {19, 'r', 'r', 0, 0}},
    {"StopAtEnergy20IsAccepted", {scan_code::right}, {20, 'r', 'r', 0, 0}, {'s'}, {'s'}, {20, 'r', 'r', 1, 0}},
    {"StopWhileSensorReportsLeft", {scan_code::right}, {50, 'r', 'l', 0, 0}, {'s'}, {}, {50, 'r', 'l', 0, 0}},
    {"StopWhileCommandedLeft", {scan_code::left}, {50, 'l', 'l', 0, 0}, {'s'}, {}, {50, 'l', 'l', 0, 0}},
    {"StopBeforeAnyDirectionKey", {}, {50, 'D', 'r', 0, 0}, {'s'}, {}, {50, 'D', 'r', 0, 0}},
    {"CapitalSDoesNothing", {scan_code::right}, {50, 'r', 'r', 0, 0}, {'S', 'N', 'Q'}, {}, {50, 'r', 'r', 0, 0}},
    {"QuitTurningRight", {scan_code::right}, {30, 'r', 'r', 0, 0}, {'q'}, {'e', 0}, {0, 'r', 'r', 0, 0}},
    {"QuitTurningLeftTurnsBackToRight", {scan_code::left}, {30, 'l', 'l', 0, 0}, {'q'}, {'e', 0, 'm', 'r'}, {0, 'r', 'l', 0, 0}},
    {"QuitBeforeAnyDirectionKey", {}, {0, 'D', 0, 0, 0}, {'q'}, {'e', 0}, {0, 'D', 0, 0, 0}},
    {"QuitDuringStopSendsNothing", {scan_code::right}, {25, 'r', 'r', 1, 0}, {'q'}, {}, {25, 'r', 'r', 1, 0}},
    {"QuitAfterEmergencyStopSendsNothing", {scan_code::right}, {0, 'r', 'r', 0, 1}, {'q'}, {}, {0, 'r', 'r', 0, 1}},
    {"KeysDuringStopAreRefused", {scan_code::right}, {25, 'r', 'r', 1, 0}, {0, scan_code::up, 0, scan_code::down, 0, scan_code::right, 0, scan_code::left, 's'}, {}, {25, 'r', 'r', 1, 0}},
    {"EmergencyStopTurningRight", {scan_code::right}, {40, 'r', 'r', 0, 0}, {'n'}, {'e', 0}, {0, 'r', 'r', 0, 1}},
    {"EmergencyStopTurningLeft", {scan_code::left}, {40, 'l', 'l', 0, 0}, {'n'}, {'e', 0, 'm', 'r'}, {0, 'r', 'l', 0, 1}},
    {"EmergencyStopDuringStopKeepsTheStop", {scan_code::right}, {25, 'r', 'r', 1, 0}, {'n'}, {'e', 0}, {0, 'r', 'r', 1, 1}},
    {"EmergencyStopAgainSendsEnergyAgain", {scan_code::left}, {0, 'l', 'l', 0, 1}, {'n', 'n'}, {'e', 0, 'm', 'r', 'e', 0}, {0, 'r', 'l', 0, 1}},
    {"EmergencyStopIsFinal", {scan_code::right}, {0, 'r', 'r', 0, 1}, {0, scan_code::up, 0, scan_code::right, 0, scan_code::left, 's'}, {}, {0, 'r', 'r', 0, 1}},
    {"ExtendedKeyWithSecondCodeN", {scan_code::right}, {40, 'r', 'r', 0, 0}, {0, 'n'}, {'e', 0}, {0, 'r', 'r', 0, 1}},
};
// clang-format on

class KeyDispatch : public ::testing::TestWithParam<key_case> {
protected:
    void SetUp() override {
        program_start_state();
        oberflaeche_aufbauen();
    }
};

// DownAfterDirectionKey, for example: the left key sets the latch, the state is set to energy 50,
// the log is emptied, then 0 and the down code must send exactly 'e', 49 and leave the energy at
// 49.
TEST_P(KeyDispatch, SendsExactlyTheseBytes) {
    const key_case& c = GetParam();
    for (const int key : c.keys_before) console_in_bearbeiten(static_cast<unsigned char>(key));
    // Must come after keys_before, because those keys change the commanded direction themselves;
    // the starting state overwrites whatever they left.
    set_state(c.start);
    // Drops the bytes of the preparing keys, such as 'm', 'r', so that only those of the keys
    // under test are compared.
    test_platform::clear_line_log();
    for (const int key : c.keys) console_in_bearbeiten(static_cast<unsigned char>(key));
    EXPECT_EQ(describe(test_platform::sent_bytes()), describe(c.sent));
    EXPECT_EQ(current_state(), c.after);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, KeyDispatch, ::testing::ValuesIn(KEY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// One stop in progress and the slots reported during it. The ramp only lowers the energy: starting
// at 35, slot 85 gives 30, slot 92 gives 25 and slot 94 gives 20, while a value already at or
// below the step sends nothing. Slot 0 alone sends 'e', 0 and ends the stop.
struct ramp_case {
    const char* name;
    // Has to be at least 20, since the s key is refused below that and the case would end before
    // its first slot.
    unsigned char energy;
    std::vector<int> slots;  // reported in consecutive turns
    std::vector<std::uint8_t> sent;
    unsigned char energy_after;
    // Stays 1 as long as slot 0 has not been reported, even if the disc has gone past it, as in
    // the case that jumps from 93 to 1.
    char stop_after;
};

void PrintTo(const ramp_case& c, std::ostream* out) { *out << c.name; }

// clang-format off
const ramp_case RAMP_CASES[] = {
    {"FarFromSlot0NothingHappens", 35, {1, 40, 84}, {}, 35, 1},
    {"ThreeStepsThenArrival", 35, {80, 85, 86, 91, 92, 93, 94, 95, 0}, {'e', 30, 'e', 25, 'e', 20, 'e', 0}, 0, 0},
    {"SkippedWindow84To92GoesStraightTo25", 35, {84, 92, 0}, {'e', 25, 'e', 0}, 0, 0},
    {"Skipped93To1MissesSlot0AndGoesOn", 35, {93, 1, 50, 85, 94}, {'e', 25, 'e', 20}, 20, 1},
    {"StopStartedAt24OnlyStep3Acts", 24, {85, 91, 92, 93, 94, 95}, {'e', 20}, 20, 1},
    {"EnergyAtStepValueIsLeftAlone", 30, {85, 90}, {}, 30, 1},
    {"SlotOf96LowersTo20AtOnce", 35, {96}, {'e', 20}, 20, 1},
    {"SlotOf255LowersTo20AndDoesNotEndTheStop", 35, {255, 255}, {'e', 20}, 20, 1},
    {"Slot0RightAwayArrivesWithoutAStep", 35, {0}, {'e', 0}, 0, 0},
    {"ArrivalOnlyOnce", 35, {0, 0, 95}, {'e', 0}, 0, 0},
};
// clang-format on

class StopAtSlot0 : public ::testing::TestWithParam<ramp_case> {
protected:
    void SetUp() override {
        program_start_state();
        oberflaeche_aufbauen();
    }
};

// The stop is started with real keys, so the right key must come first for its latch; only then is
// the energy of the case put in.
TEST_P(StopAtSlot0, RampStepsAndArrival) {
    const ramp_case& c = GetParam();
    console_in_bearbeiten(scan_code::right);
    set_state({c.energy, 'r', 'r', 0, 0});
    console_in_bearbeiten('s');
    // Ends the case here if the stop was refused; the mismatches of a ramp that never began would
    // only mislead.
    ASSERT_EQ(stop_bei_schlitz0, 1);
    // Takes the 's' byte out of the log, so the expected bytes begin with the first ramp step.
    test_platform::clear_line_log();
    for (const int slot : c.slots) {
        // The reported slot is handed over in this global, so it must be set before each turn is
        // processed.
        wo = slot;
        daten_bearbeiten();
    }
    EXPECT_EQ(describe(test_platform::sent_bytes()), describe(c.sent));
    // Converted to int so that a failure shows numbers and not characters.
    EXPECT_EQ(int(energie), int(c.energy_after));
    EXPECT_EQ(int(stop_bei_schlitz0), int(c.stop_after));
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAtSlot0, ::testing::ValuesIn(RAMP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks what the stop does on the screen. The energy of 35 is reached with keys and not with
// set_state, because only the keys bring the bar and the number along.
class StopPanel : public ::testing::Test {
protected:
    void SetUp() override {
        program_start_state();
        koordinaten_initialisieren();
        oberflaeche_aufbauen();
        console_in_bearbeiten(scan_code::right);
        for (int i = 0; i < 35; ++i) console_in_bearbeiten(scan_code::up);
        // No slot or direction has been reported yet, and the s key is refused unless the sensed
        // direction is right too.
        s_laufrichtung = 'r';
    }
    // Finds the last light red pixel in row 415, in the middle of the bar. The result 29, one
    // column left of the bar's first, means no bar at all; energy 0 still gives 30.
    static int bar_end() {
        int end = 29;
        for (int x = 30; x <= 608; ++x) {
            if (getpixel(x, 415) == light_red) end = x;
        }
        return end;
    }
};

TEST_F(StopPanel, ArrivalWritesTheKeyHelpBackThirtyThreeCellsWide) {
    console_in_bearbeiten('s');
    EXPECT_EQ(cells(4, 16, 33), std::string(33, ' '));
    // Slot 90 lies in the first step of the ramp, so the energy goes from 35 to 30.
    wo = 90;
    daten_bearbeiten();
    EXPECT_EQ(bar_end(), panel_reader::energy_bar_end(30)) << "the bar follows the ramp";
    EXPECT_EQ(cells(25, 12, 3), " 30");
    wo = 0;
    daten_bearbeiten();
    EXPECT_EQ(cells(4, 16, 33), "<Cursor_up>    mehr Energie      ");
    EXPECT_EQ(cells(4, 17, 33), "<Cursor_down>  weniger Energie   ");
    EXPECT_EQ(cells(4, 18, 33), "<Cursor_right> Motor Rechtslauf  ");
    EXPECT_EQ(cells(4, 19, 33), "<Cursor_left>  Motor Linkslauf   ");
    EXPECT_EQ(bar_end(), panel_reader::energy_bar_end(0));
    EXPECT_EQ(cells(25, 12, 3), "  0");
    test_platform::clear_line_log();
    console_in_bearbeiten(scan_code::up);
    EXPECT_EQ(describe(test_platform::sent_bytes()), describe({'e', 1})) << "energy keys work at once";
}

// During a stop, the n key sets the energy and its number to 0 at once but leaves the stop
// pending. The bar therefore still shows 35 until slot 0 comes.
TEST_F(StopPanel, EmergencyStopKeepsTheBarUntilTheStopArrives) {
    console_in_bearbeiten('s');
    console_in_bearbeiten('n');
    EXPECT_EQ(bar_end(), panel_reader::energy_bar_end(35)) << "the emergency stop does not redraw the bar";
    EXPECT_EQ(cells(25, 12, 3), "  0");
    test_platform::clear_line_log();
    wo = 0;
    daten_bearbeiten();
    // The log was emptied after the n key, so this 'e', 0 is a second one, sent by the arrival
    // itself.
    EXPECT_EQ(describe(test_platform::sent_bytes()), describe({'e', 0}));
    EXPECT_EQ(bar_end(), panel_reader::energy_bar_end(0)) << "the arrival redraws the bar at 0";
    EXPECT_EQ(cells(4, 16, 33), "<Cursor_up>    mehr Energie      ");
    EXPECT_EQ(not_aus, 1);
    test_platform::clear_line_log();
    // The arrival brings the key help back but does not lift the emergency stop, so the key still
    // sends nothing.
    console_in_bearbeiten(scan_code::up);
    EXPECT_TRUE(test_platform::sent_bytes().empty());
}

}  // namespace
