// SPDX-License-Identifier: GPL-2.0-or-later
// The dial's pointer: its geometry table, where it is drawn, and how it is erased.

#include "tests/support/panel_fixture.h"

#include "leitpult/zeigertabelle.h"
#include "platform/core/graphics.h"
#include "tests/support/panel_reader.h"

#include <gtest/gtest.h>

namespace {

// Checks the dial's pointer from two sides: the numbers in position, and the pixels and text cells
// the panel draws from them. The drawing tests set the global wo, then call
// oberflaeche_restaurieren() to clear the old pointer and daten_visualisieren() to draw the new
// one, in that order, and read the result back from the screen. alt_wo carries the slot last drawn
// from one turn to the next, so a test that changes wo without both calls would leave the picture
// and the state out of step.
struct reference_row {
    int slot;
    int values[6];
};

// Tip, corner 1 and corner 2 of the pointer for the reference slots.
// clang-format off
const reference_row REFERENCE[] = {
    {0, {559, 199, 530, 191, 530, 206}},  {1, {558, 204, 529, 194, 528, 210}},
    {2, {558, 211, 530, 199, 528, 215}},  {3, {557, 218, 530, 204, 527, 220}},
    {4, {555, 225, 529, 210, 525, 225}},  {8, {545, 249, 523, 227, 516, 241}},
    {12, {529, 270, 513, 244, 503, 255}}, {16, {509, 286, 501, 257, 487, 264}},
    {20, {484, 296, 483, 266, 468, 270}}, {24, {459, 299, 466, 270, 451, 270}},
    {28, {433, 296, 448, 270, 432, 266}}, {32, {409, 286, 430, 264, 416, 257}},
    {36, {388, 270, 413, 254, 403, 244}}, {40, {372, 249, 400, 241, 393, 227}},
    {44, {362, 225, 392, 224, 387, 209}}, {48, {359, 199, 387, 206, 387, 191}},
    {52, {362, 173, 387, 188, 392, 172}}, {56, {372, 149, 393, 170, 400, 156}},
    {60, {388, 128, 403, 153, 413, 143}}, {64, {408, 112, 415, 140, 429, 133}},
    {68, {433, 102, 433, 132, 448, 127}}, {72, {458, 99, 450, 127, 465, 127}},
    {76, {484, 102, 469, 127, 484, 132}}, {80, {509, 112, 487, 133, 501, 140}},
    {84, {529, 128, 503, 142, 514, 153}}, {88, {545, 149, 516, 156, 523, 170}},
    {92, {555, 173, 525, 173, 529, 187}}, {95, {558, 192, 528, 186, 529, 201}},
};
// clang-format on

class Pointer : public ::testing::Test {
protected:
    // The state is reset before the table is set up, because the tests read position directly as
    // the expected geometry.
    void SetUp() override {
        program_start_state();
        koordinaten_initialisieren();
    }
    // The square reaches 100 pixels from the centre (459, 199) to each side, so it holds the whole
    // pointer at any slot, tip included.
    int yellow_inside_dial() { return panel_reader::count_colour(framebuffer(), yellow, 359, 99, 559, 299); }
};

TEST_F(Pointer, GeometryTableMatchesAllReferenceRows) {
    for (const auto& row : REFERENCE) {
        for (int column = 0; column < 6; ++column) {
            EXPECT_EQ(position[row.slot][column], row.values[column]) << "slot " << row.slot << ", column " << column;
        }
    }
}

// The tip must lie close to the circle of radius 100: slot 4 has its tip at (555, 225), so 96 * 96
// + 26 * 26 = 9892, within the 300 allowed for rounding to whole pixels. The corners are held to
// one loose range shared by x and y, from 99, the topmost y, to 559, the rightmost x.
TEST_F(Pointer, EverySlotsFigureLiesOnTheDial) {
    for (int slot = 0; slot < 96; ++slot) {
        const int dx = position[slot][0] - 459;
        const int dy = position[slot][1] - 199;
        EXPECT_NEAR(dx * dx + dy * dy, 100 * 100, 300) << "slot " << slot;
        for (int column = 0; column < 6; ++column) {
            EXPECT_GE(position[slot][column], 99);
            EXPECT_LE(position[slot][column], 559);
        }
    }
}

TEST_F(Pointer, IsDrawnInYellowAtItsSlot) {
    for (const int slot : {0, 72, 95}) {
        // A fresh screen for each slot, so that yellow left by the slot before cannot satisfy the
        // checks. The table from SetUp() has to outlive this reset.
        program_start_state();
        wo = slot;
        oberflaeche_restaurieren();
        daten_visualisieren();
        const int* p = position[slot];
        EXPECT_EQ(getpixel(459, 199), yellow) << "centre, slot " << slot;
        EXPECT_EQ(getpixel(p[0], p[1]), yellow) << "tip, slot " << slot;
        EXPECT_EQ(getpixel(p[2], p[3]), yellow) << "corner 1, slot " << slot;
        EXPECT_EQ(getpixel(p[4], p[5]), yellow) << "corner 2, slot " << slot;
        // Drawing records the slot as the one to erase next, and puts the drawing colour back to
        // white after using yellow.
        EXPECT_EQ(alt_wo, slot);
        EXPECT_EQ(getcolor(), white);
    }
    // Slot 72 is three quarters of the way round, straight up, where x would be the centre's 459;
    // the table holds 458, and the drawn tip must follow the table.
    EXPECT_EQ(position[72][0], 458) << "slot 72 points at x 458, not 459";
}

TEST_F(Pointer, ShowsTheSlotNumberWithTwoDigits) {
    // Valid slots end at 95, so 96 is the first to give question marks and 255 is the largest
    // value a byte can bring.
    for (const auto& [slot, text] : {std::pair{0, "00"}, {5, "05"}, {95, "95"}, {96, "??"}, {255, "??"}}) {
        wo = slot;
        daten_visualisieren();
        EXPECT_EQ(cells(23, 7, 2), text) << "slot " << slot;
    }
}

TEST_F(Pointer, LeavesNoYellowBehindWhenItMovesOn) {
    // Steps of 7 visit slots 0 to 91 without a reset, so each pass has to erase what the one
    // before drew.
    for (int slot = 0; slot < 96; slot += 7) {
        wo = slot;
        oberflaeche_restaurieren();
        daten_visualisieren();
    }
    wo = 40;
    oberflaeche_restaurieren();
    daten_visualisieren();
    // An invalid slot draws no pointer, so this turn just erases the one at slot 40, and any
    // yellow still counted is a leftover.
    wo = 96;
    oberflaeche_restaurieren();
    daten_visualisieren();
    EXPECT_EQ(yellow_inside_dial(), 0);
    EXPECT_EQ(getpixel(559, 199), light_green) << "the circle is repaired where the tip touched it";
    EXPECT_EQ(getpixel(461, 199), light_green) << "the hub is repaired";
}

TEST_F(Pointer, InvalidSlotShowsNoPointerAndKeepsTheLastDrawn) {
    for (const int invalid : {96, 255}) {
        program_start_state();
        wo = 30;
        oberflaeche_restaurieren();
        daten_visualisieren();
        wo = invalid;
        oberflaeche_restaurieren();
        daten_visualisieren();
        EXPECT_EQ(yellow_inside_dial(), 0) << "slot " << invalid;
        // alt_wo stays at 30 although wo was invalid; the restore for slot 31 therefore starts
        // from 30 again, not from 96 or 255.
        EXPECT_EQ(alt_wo, 30);
        EXPECT_EQ(cells(23, 7, 2), "??");
        wo = 31;
        oberflaeche_restaurieren();
        daten_visualisieren();
        EXPECT_EQ(getpixel(position[31][0], position[31][1]), yellow) << "the next valid slot is drawn";
    }
}

TEST_F(Pointer, DirectionTextFillsElevenCells) {
    // The shorter words are padded to the eleven letters of "undefiniert", so that a new text
    // covers the old one completely. Capital R is no direction.
    const std::pair<unsigned char, const char*> cases[] = {
        {'r', "rechts     "}, {'l', "links      "}, {0, "undefiniert"}, {'R', "undefiniert"}, {'x', "undefiniert"}};
    for (const auto& [direction, text] : cases) {
        s_laufrichtung = direction;
        daten_visualisieren();
        EXPECT_EQ(cells(19, 8, 11), text) << "direction byte " << int(direction);
    }
}

TEST_F(Pointer, StopHintShowsExactlyWhenAStopWouldBeAccepted) {
    struct hint_case {
        unsigned char sensed, commanded;
        char stop;
        unsigned char energy;
        bool shown;
    };
    // The hint needs 'r' both sensed and commanded, no stop pending and an energy of at least 20;
    // 19 and 20 mark the edge. As nothing is reset between cases, the third also proves that a
    // hint already on the screen is blanked.
    const hint_case cases[] = {
        {'r', 'r', 0, 20, true},  {'r', 'r', 0, 100, true}, {'r', 'r', 0, 19, false},
        {'l', 'l', 0, 50, false}, {'r', 'D', 0, 50, false}, {'l', 'r', 0, 50, false},
        {'r', 'l', 0, 50, false}, {'r', 'r', 1, 50, false}, {0, 'r', 0, 50, false},
    };
    // Three trailing spaces bring the 30 characters to the 33 cells compared.
    const std::string hint = "<s> = Motor-Stop bei Schlitz 0   ";
    const std::string blank(33, ' ');
    for (const auto& c : cases) {
        s_laufrichtung = c.sensed;
        m_laufrichtung = c.commanded;
        stop_bei_schlitz0 = c.stop;
        energie = c.energy;
        daten_visualisieren();
        EXPECT_EQ(cells(4, 21, 33), c.shown ? hint : blank) << "sensed " << c.sensed << ", commanded " << c.commanded
                                                            << ", stop " << int(c.stop) << ", energy " << int(c.energy);
    }
}

// On x86 the panel computes the table with the x87's 64-bit intermediates, on the ARM boards it
// takes the stored copy: the two must agree in every cell, or the pointer would stand elsewhere
// on a board. (Where the copy is taken, this checks that it is taken whole.)
TEST_F(Pointer, ComputedTableEqualsTheStoredOneCellForCell) {
    // Covers 96 * 6 = 576 cells, where the reference rows cover 28 slots.
    for (int slot = 0; slot < 96; ++slot) {
        for (int column = 0; column < 6; ++column) {
            EXPECT_EQ(position[slot][column], ZEIGERTABELLE[slot][column]) << "slot " << slot << ", column " << column;
        }
    }
}

}  // namespace
