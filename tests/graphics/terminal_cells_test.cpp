// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's cells as a terminal shows them: text cells as their characters, figure cells as
// braille dots or ASCII shapes, each in the colour of most of its lit pixels.
#include "platform/core/paneltext.h"
#include "platform/terminal_view/cell_picture.h"
#include "platform/terminal_view/cp437.h"
#include "screen_helpers.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// The pixel's place in the cell (column 10, row 5), counted from the cell's top left.
void light_in_cell(int x, int y, int colour) { putpixel(9 * 8 + x, 4 * 16 + y, colour); }

cell_look cell_under_test(character_set set = character_set::unicode) { return look_of_cell(10, 5, set); }

TEST(TerminalCells, TextCellShowsItsCharacterInItsColour) {
    open_fresh_screen();
    gotoxy(10, 5);
    panel_printf("A\xF8 ");
    EXPECT_EQ(look_of_cell(10, 5, character_set::unicode), (cell_look{U'A', light_grey}));
    EXPECT_EQ(look_of_cell(11, 5, character_set::unicode), (cell_look{U'\u00B0', light_grey}));
    EXPECT_EQ(look_of_cell(11, 5, character_set::ascii).character, U'o');
    EXPECT_EQ(look_of_cell(12, 5, character_set::unicode).character, U' ');
}

// A figure drawn over a character makes the cell a figure cell; the text written again makes it
// a text cell again.
TEST(TerminalCells, TextDrawnOverIsShownByItsPixels) {
    open_fresh_screen();
    gotoxy(10, 5);
    panel_printf("-");
    light_in_cell(0, 0, yellow);
    const cell_look drawn_over = cell_under_test();
    EXPECT_GE(drawn_over.character, U'\u2800');
    EXPECT_LE(drawn_over.character, U'\u28FF');
    gotoxy(10, 5);
    panel_printf("-");
    EXPECT_EQ(cell_under_test().character, U'-');
}

TEST(TerminalCells, EachDotStandsForAFourByFourBlock) {
    // clang-format off
    const std::vector<std::pair<std::pair<int, int>, char32_t>> cases = {
        {{0, 0},  U'\u2801'}, {{3, 3},  U'\u2801'},   // dot 1: top left block
        {{4, 0},  U'\u2808'}, {{7, 3},  U'\u2808'},   // dot 4: top right
        {{0, 4},  U'\u2802'}, {{5, 6},  U'\u2810'},   // dots 2 and 5: second row
        {{2, 9},  U'\u2804'}, {{6, 11}, U'\u2820'},   // dots 3 and 6: third row
        {{1, 12}, U'\u2840'}, {{7, 15}, U'\u2880'},   // dots 7 and 8: bottom row
    };
    // clang-format on
    for (const auto& [pixel, braille] : cases) {
        open_fresh_screen();
        light_in_cell(pixel.first, pixel.second, light_green);
        EXPECT_EQ(cell_under_test(), (cell_look{braille, light_green})) << pixel.first << "," << pixel.second;
    }
}

TEST(TerminalCells, EmptyCellIsABlank) {
    open_fresh_screen();
    EXPECT_EQ(cell_under_test().character, U' ');
    EXPECT_EQ(cell_under_test(character_set::ascii).character, U' ');
}

TEST(TerminalCells, ColourIsThatOfMostLitPixels) {
    open_fresh_screen();
    for (int x = 0; x < 3; ++x) light_in_cell(x, 0, light_red);
    for (int x = 0; x < 2; ++x) light_in_cell(x, 8, yellow);
    EXPECT_EQ(cell_under_test().colour, light_red);
    light_in_cell(2, 8, yellow);
    EXPECT_EQ(cell_under_test().colour, light_red) << "a tie goes to the lower palette index";
    light_in_cell(3, 8, yellow);
    EXPECT_EQ(cell_under_test().colour, yellow);
}

// The shapes of the figures the panel has: frames, bars, slopes of the dial and the pointer.
TEST(TerminalCells, AsciiShapesKeepTheFiguresReadable) {
    // clang-format off
    struct shape { const char* what; std::vector<std::pair<int, int>> from_to; char expected; };
    const std::vector<shape> cases = {
        {"line across the top",    {{0, 1}, {7, 1}},    '-'},
        {"line across the bottom", {{0, 14}, {7, 14}},  '_'},
        {"two lines across",       {{0, 2}, {7, 2}, {0, 10}, {7, 10}}, '='},
        {"line down the left",     {{1, 0}, {1, 15}},   '|'},
        {"line down the right",    {{6, 0}, {6, 15}},   '|'},
        {"falling slope",          {{0, 0}, {7, 15}},   '\\'},
        {"rising slope",           {{0, 15}, {7, 0}},   '/'},
        {"one dot at the top",     {{2, 1}, {2, 1}},    '\''},
        {"one dot at the bottom",  {{2, 13}, {2, 13}},  '.'},
        {"corner",                 {{0, 0}, {7, 0}, {0, 0}, {0, 15}}, '+'},
    };
    // clang-format on
    for (const shape& s : cases) {
        open_fresh_screen();
        setcolor(white);
        for (std::size_t i = 0; i + 1 < s.from_to.size(); i += 2) {
            line(72 + s.from_to[i].first, 64 + s.from_to[i].second, 72 + s.from_to[i + 1].first,
                 64 + s.from_to[i + 1].second);
        }
        EXPECT_EQ(cell_under_test(character_set::ascii).character, static_cast<char32_t>(s.expected)) << s.what;
    }
    open_fresh_screen();
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 8; ++x) light_in_cell(x, y, light_red);
    }
    EXPECT_EQ(cell_under_test(character_set::ascii).character, U'#') << "a filled cell";
    EXPECT_EQ(cell_under_test().character, U'\u28FF');
}

TEST(TerminalCells, CharacterSetsCoverEveryCode) {
    EXPECT_EQ(cp437_unicode(0), U' ');
    EXPECT_EQ(cp437_unicode('A'), U'A');
    EXPECT_EQ(cp437_unicode(0x81), U'\u00FC');  // u umlaut
    EXPECT_EQ(cp437_unicode(0xC4), U'\u2500');  // box drawing, across
    EXPECT_EQ(cp437_unicode(0xDB), U'\u2588');  // full block
    for (int code = 0; code < 256; ++code) {
        const char c = cp437_ascii(static_cast<unsigned char>(code));
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "code " << code;
        if (code >= 0x20 && code < 0x7f) {
            EXPECT_EQ(c, code);
        }
    }
    EXPECT_EQ(cp437_ascii(0x81), 'u');
    EXPECT_EQ(cp437_ascii(0xB3), '|');
    EXPECT_EQ(cp437_ascii(0xC4), '-');
    EXPECT_EQ(cp437_ascii(0xC5), '+');
}

}  // namespace
