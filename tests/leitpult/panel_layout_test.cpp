// SPDX-License-Identifier: GPL-2.0-or-later
// The static panel and the energy bar, pixel by pixel.

#include "tests/support/panel_fixture.h"

#include "platform/core/graphics.h"
#include "tests/support/panel_reader.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// Each test starts from a freshly drawn panel and reads it back from the screen, so a test may
// change the energy or the bar without disturbing the next.
class PanelLayout : public ::testing::Test {
protected:
    void SetUp() override {
        program_start_state();
        koordinaten_initialisieren();
        oberflaeche_aufbauen();
    }
};

// Every pixel of the rectangle's four edges has the colour.
void expect_rectangle(int left, int top, int right, int bottom, int colour) {
    // The bounds are inclusive. A failed assertion leaves only this helper; the calling test goes
    // on with its next rectangle.
    for (int x = left; x <= right; ++x) {
        ASSERT_EQ(getpixel(x, top), colour) << "top edge at x " << x;
        ASSERT_EQ(getpixel(x, bottom), colour) << "bottom edge at x " << x;
    }
    for (int y = top; y <= bottom; ++y) {
        ASSERT_EQ(getpixel(left, y), colour) << "left edge at y " << y;
        ASSERT_EQ(getpixel(right, y), colour) << "right edge at y " << y;
    }
}

// Checks the whole box between the two points, so it suits only horizontal and vertical lines; a
// slanted one would be expected as a filled area. The ends may come in either order.
void expect_line(int x1, int y1, int x2, int y2, int colour) {
    for (int x = std::min(x1, x2); x <= std::max(x1, x2); ++x) {
        for (int y = std::min(y1, y2); y <= std::max(y1, y2); ++y) {
            ASSERT_EQ(getpixel(x, y), colour) << "at (" << x << ", " << y << ")";
        }
    }
}

TEST_F(PanelLayout, FramesAndBoxesStandAtTheirPixels) {
    expect_rectangle(0, 0, 638, 479, light_blue);
    EXPECT_EQ(getpixel(639, 240), black) << "the outer frame's right edge is at 638";
    expect_rectangle(2, 2, 636, 477, light_blue);
    expect_rectangle(12, 65, 290, 140, light_green);
    expect_rectangle(12, 155, 290, 220, light_red);
    expect_rectangle(12, 230, 290, 310, blue);
    expect_rectangle(12, 316, 290, 340, blue);
    expect_rectangle(12, 346, 290, 370, blue);
    expect_rectangle(360, 346, 575, 370, white);
    EXPECT_EQ(getpixel(12, 400), white) << "the bar frame is drawn; the bar is not yet";
    EXPECT_EQ(getpixel(624, 451), white);
    EXPECT_EQ(getpixel(30, 400), black);
}

// The 50 % mark stands halfway between the others: (30 + 608) / 2 = 319.
TEST_F(PanelLayout, ScaleMarksAndDialTicks) {
    expect_line(30, 430, 30, 440, yellow);
    expect_line(608, 430, 608, 440, yellow);
    expect_line(319, 430, 319, 440, yellow);
    expect_line(459, 93, 459, 98, yellow);
    expect_line(459, 300, 459, 306, yellow);
    expect_line(352, 199, 358, 199, yellow);
    expect_line(560, 199, 565, 199, yellow);
    // These two pixels lie one beyond the outer ends of the top and right ticks, so a tick that is
    // too long is noticed.
    EXPECT_EQ(getpixel(459, 92), black);
    EXPECT_EQ(getpixel(566, 199), black);
}

// The points lie around the centre (459, 199): 100 pixels away for the dial, 2 pixels away for the
// hub.
TEST_F(PanelLayout, DialAndHubAreLightGreenCircles) {
    for (const auto& [x, y] : {std::pair{359, 199}, {459, 299}, {461, 199}, {457, 199}, {459, 201}}) {
        EXPECT_EQ(getpixel(x, y), light_green) << "(" << x << ", " << y << ")";
    }
    EXPECT_EQ(getpixel(459, 99), yellow) << "the top tick is drawn over the circle";
    EXPECT_EQ(getpixel(559, 199), yellow) << "so is the right tick";
    EXPECT_EQ(getpixel(459, 199), black) << "inside the hub";
    EXPECT_EQ(getcolor(), white);
}

TEST_F(PanelLayout, EveryTextStandsInItsCells) {
    struct text_at {
        int column, row;
        std::string text;
    };
    // Columns and rows count from 1. The escape \xF8 is the degree sign of the PC character set; a
    // hexadecimal digit right behind it would be read as part of the escape.
    const text_at texts[] = {
        {4, 3, "Bedienoberflaeche:    ***   Demonstrationsmodell Karussell  ***"},
        {72, 13, "0\xF8[Z=0]"},
        {72, 14, "  [Z=96]"},
        {53, 21, "90\xF8[Z=24]"},
        {39, 13, "180\xF8"},
        {39, 14, "[Z=48]"},
        {53, 5, "270\xF8[Z=72]"},
        {4, 6, "Info: Motorwelle, Taktscheibe: "},
        {4, 7, "aktueller Schlitz:             "},
        {4, 8, "Drehrichtung = ......          "},
        {4, 11, "Info: Motor (Tastatureingabe)  "},
        {4, 12, "zugefuehrte Energie:   0 %    "},
        {4, 13, "Drehrichtung: .......          "},
        {4, 16, "<Cursor_up>    mehr Energie    "},
        {4, 17, "<Cursor_down>  weniger Energie "},
        {4, 18, "<Cursor_right> Motor Rechtslauf"},
        {4, 19, "<Cursor_left>  Motor Linkslauf "},
        {4, 23, "<n> = \"NOT AUS\""},
        {47, 23, "<q> = Programmende (quit)"},
        {4, 25, "0%"},
        {40, 25, "50%"},
        {74, 25, "100%"},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(cells(t.column, t.row, static_cast<int>(t.text.size())), t.text)
            << "at (" << t.column << ", " << t.row << ")";
    }
    // A cell without text reads as a zero byte, which tells it from one where a blank was written.
    EXPECT_EQ(cells(1, 1, 80), std::string(80, '\0')) << "row 1 has no text cells, only the frame";
}

TEST_F(PanelLayout, TextIsLightGreyOnBlackOverTheWholeCell) {
    // Cell (4, 3) holds 'B': only light grey and black, and both of them.
    EXPECT_GT(panel_reader::count_colour(framebuffer(), light_grey, 24, 32, 31, 47), 0);
    // A cell is 8 by 16 pixels, so cell (4, 3) begins at x (4 - 1) * 8 = 24 and y (3 - 1) * 16 =
    // 32. If the two colours add up to all 128 pixels, no other colour is in it.
    EXPECT_EQ(panel_reader::count_colour(framebuffer(), light_grey, 24, 32, 31, 47) +
                  panel_reader::count_colour(framebuffer(), black, 24, 32, 31, 47),
              8 * 16);
}

// Takes the last column of the bar, inclusive. The bar begins at 30, so each of its rows must hold
// x_end - 29 red pixels, 116 for an end at 145, with none to the right. For 608 the range on the
// right is empty and must count as 0.
void expect_bar(int x_end) {
    for (int y = 400; y <= 430; ++y) {
        ASSERT_EQ(panel_reader::count_colour(framebuffer(), light_red, 30, y, x_end, y), x_end - 29) << "row " << y;
        ASSERT_EQ(panel_reader::count_colour(framebuffer(), light_red, x_end + 1, y, 608, y), 0) << "row " << y;
    }
    EXPECT_EQ(getpixel(30, 399), black);
    EXPECT_NE(getpixel(30, 431), light_red);
}

TEST_F(PanelLayout, BarLengthFollowsTheEnergy) {
    // The ends follow 30 + value * 578 / 100, rounded down: 20 gives 115.6 and so 145. Energy 0
    // still leaves one column, at 30.
    const std::pair<int, int> cases[] = {{0, 30},   {1, 35},   {20, 145}, {25, 174},
                                         {49, 313}, {50, 319}, {99, 602}, {100, 608}};
    for (const auto& [value, x_end] : cases) {
        energie = 0;
        energie_balken();  // an empty bar first, so every case starts from the same length
        energie = static_cast<unsigned char>(value);
        energie_balken();
        expect_bar(x_end);
        // Drawing the bar must leave white as the current colour for whatever is drawn next.
        EXPECT_EQ(getcolor(), white);
    }
}

// The cleared area reaches down to row 430, where the scale marks begin, so each mark loses its
// top pixel. The new bar ends at 313 and cannot cover the one at 319.
TEST_F(PanelLayout, ShrinkingBarClearsTheAreaAndTheTopsOfTheScaleMarks) {
    energie = 50;
    energie_balken();
    energie = 49;
    energie_balken();
    expect_bar(panel_reader::energy_bar_end(49));
    EXPECT_EQ(getpixel(319, 430), black) << "50 % mark top is cleared";
    EXPECT_EQ(getpixel(608, 430), black) << "100 % mark top is cleared";
    EXPECT_EQ(getpixel(30, 430), light_red) << "the bar covers the 0 % mark";
    EXPECT_EQ(getpixel(319, 431), yellow) << "the rest of the mark stays";
}

// From 49 to 50 the end moves from 313 to 319. The untouched top of the 100 % mark is the proof
// that no clearing took place.
TEST_F(PanelLayout, GrowingBarPaintsOverWithoutClearing) {
    energie = 49;
    energie_balken();
    energie = 50;
    energie_balken();
    expect_bar(panel_reader::energy_bar_end(50));
    EXPECT_EQ(getpixel(608, 430), yellow) << "nothing was cleared";
}

}  // namespace
