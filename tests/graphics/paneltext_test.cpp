// SPDX-License-Identifier: GPL-2.0-or-later
// Panel text: characters in their 8x16 cells with the embedded VGA font, cursor and clipping.
#include "platform/core/font.h"
#include "platform/core/paneltext.h"
#include "screen_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using cell_rows = std::array<std::uint8_t, 16>;

// The cell's pixels read back as glyph rows; fails the test on a pixel that is neither the
// glyph colour light grey nor the background black.
cell_rows read_cell(int column, int row) {
    // Starts zeroed because the loop only ORs in lit pixels, so a black pixel leaves its bit at 0.
    cell_rows bits{};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Cells count from 1 and pixels from 0, hence the -1: cell (53, 5) has its top left
            // pixel at (416, 64).
            const int pixel = getpixel(8 * (column - 1) + x, 16 * (row - 1) + y);
            EXPECT_TRUE(pixel == black || pixel == light_grey)
                << "cell " << column << "," << row << " pixel " << x << "," << y << " is " << pixel;
            if (pixel == light_grey) {
                // The leftmost pixel is the highest bit, as in the font's rows: x = 0 gives 0x80,
                // x = 3 gives 0x10.
                bits[static_cast<std::size_t>(y)] |= static_cast<std::uint8_t>(0x80 >> x);
            }
        }
    }
    return bits;
}

// Takes an unsigned char so that codes above 127, such as 248, index the font table from its start
// and never as a negative number.
cell_rows glyph(unsigned char character) {
    cell_rows bits{};
    std::memcpy(bits.data(), font_vga8x16[character], bits.size());
    return bits;
}

// With a background other than black, a cell's black pixels show that they were written and not
// merely left alone.
void fill_screen(int colour) {
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            putpixel(x, y, colour);
        }
    }
}

// Pixels of the screen that are not colour `colour`, outside the given cells.
int pixels_not_of_colour_outside(int colour, const std::vector<std::pair<int, int>>& cells) {
    int count = 0;
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            // The inverse of the mapping in read_cell, by integer division: pixel (639, 479)
            // belongs to cell (80, 30).
            const std::pair<int, int> cell = {x / 8 + 1, y / 16 + 1};
            const bool in_cells = std::find(cells.begin(), cells.end(), cell) != cells.end();
            if (!in_cells && getpixel(x, y) != colour) {
                ++count;
            }
        }
    }
    return count;
}

class PanelText : public ::testing::Test {
protected:
    void SetUp() override {
        open_fresh_screen();
        // Puts the cursor at a known place, whatever position the test before left.
        gotoxy(1, 1);
    }
};

TEST_F(PanelText, EmbeddedFontIsTheVgaCodePage437Font) {
    EXPECT_EQ(glyph('A'), (cell_rows{0x00, 0x00, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0xc6, 0x00, 0x00,
                                     0x00, 0x00}));
    EXPECT_EQ(glyph(248), (cell_rows{0x00, 0x38, 0x6c, 0x6c, 0x38, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00}));
    EXPECT_EQ(glyph(' '), cell_rows{});
}

TEST_F(PanelText, CharactersFillTheirCellsWithTheGlyph) {
    gotoxy(53, 5);
    // The hex escape ends at '[', which is no hex digit, so \xF8 is one character. The text has 3
    // + 1 + 6 = 10 characters, filling columns 53 to 62 and leaving the cursor at 63.
    panel_printf("270\xF8[Z=72]");
    EXPECT_EQ(read_cell(53, 5), glyph('2'));
    EXPECT_EQ(read_cell(56, 5), glyph(248));
    EXPECT_EQ(read_cell(58, 5), glyph('Z'));
    EXPECT_EQ(read_cell(62, 5), glyph(']'));
    std::vector<std::pair<int, int>> written;
    for (int column = 53; column <= 62; ++column) {
        written.push_back({column, 5});
    }
    EXPECT_EQ(pixels_not_of_colour_outside(black, written), 0);
    EXPECT_EQ(wherex(), 63);
    EXPECT_EQ(wherey(), 5);
}

TEST_F(PanelText, WholeCellIsWrittenSoBlanksErase) {
    fill_screen(white);
    gotoxy(1, 30);
    panel_printf("A");
    EXPECT_EQ(read_cell(1, 30), glyph('A'));
    gotoxy(1, 30);
    panel_printf(" ");
    EXPECT_EQ(read_cell(1, 30), cell_rows{});
    // The blank's cell is now black on a white screen, and no neighbour may have been touched.
    EXPECT_EQ(pixels_not_of_colour_outside(white, {{1, 30}}), 0);
}

// The same text written again into its cells must repair whatever a figure drew over them, and
// a cell that nobody touched stays as it is.
TEST_F(PanelText, SameTextAgainRepairsCellsThatFiguresDrewOver) {
    gotoxy(10, 8);
    panel_printf("AB");
    setcolor(yellow);
    line(72, 112, 79, 127);                    // across cell (10, 8) only
    putpixel(8 * 10 + 3, 16 * 7 + 5, yellow);  // one pixel of cell (11, 8)
    gotoxy(10, 8);
    panel_printf("AB");
    EXPECT_EQ(read_cell(10, 8), glyph('A'));
    EXPECT_EQ(read_cell(11, 8), glyph('B'));

    // Taken after the repair, when the cells already hold "AB", so that any further write would
    // show as a new version.
    const std::uint64_t before = framebuffer_version();
    gotoxy(10, 8);
    panel_printf("AB");
    EXPECT_EQ(framebuffer_version(), before) << "nothing changed, nothing written";
    gotoxy(10, 8);
    panel_printf("AC");
    EXPECT_EQ(read_cell(11, 8), glyph('C'));
}

TEST_F(PanelText, TextContinuesOnTheNextRowAfterColumn80) {
    gotoxy(79, 4);
    // A and B take columns 79 and 80, C wraps to column 1 of row 5, and the cursor ends behind it
    // at column 2.
    panel_printf("ABC");
    EXPECT_EQ(read_cell(79, 4), glyph('A'));
    EXPECT_EQ(read_cell(80, 4), glyph('B'));
    EXPECT_EQ(read_cell(1, 5), glyph('C'));
    EXPECT_EQ(wherex(), 2);
    EXPECT_EQ(wherey(), 5);
}

TEST_F(PanelText, NothingIsWrittenBelowRow30) {
    fill_screen(white);
    gotoxy(80, 30);
    // The result counts all three characters although only X has a cell. The white screen would
    // reveal Y or Z drawn elsewhere, or a scroll.
    EXPECT_EQ(panel_printf("XYZ"), 3);
    EXPECT_EQ(read_cell(80, 30), glyph('X'));
    EXPECT_EQ(pixels_not_of_colour_outside(white, {{80, 30}}), 0);
}

TEST_F(PanelText, PositionsOffTheGridLeaveTheCursorWhereItWas) {
    gotoxy(23, 7);
    // 0, 81 and 31 lie just outside columns 1 to 80 and rows 1 to 30. The corner (80, 30) below
    // must still be accepted.
    for (const auto& [column, row] :
         std::vector<std::pair<int, int>>{{0, 7}, {81, 7}, {23, 0}, {23, 31}, {-1, -1}, {1000, 1000}}) {
        gotoxy(column, row);
        EXPECT_EQ(wherex(), 23) << column << "," << row;
        EXPECT_EQ(wherey(), 7) << column << "," << row;
    }
    gotoxy(80, 30);
    EXPECT_EQ(wherex(), 80);
    EXPECT_EQ(wherey(), 30);
}

TEST_F(PanelText, FormatsWithStrayPercentSignsAndLeavesDrawingColourAndStdoutAlone) {
    // Text drawn in the current colour would come out yellow, which read_cell reports as a
    // failure.
    setcolor(yellow);
    ::testing::internal::CaptureStdout();
    gotoxy(4, 12);
    // The last % is followed only by blanks, so it is no complete conversion and must appear as
    // itself. The length is 21 up to the number, 3 for "  0", 2 for " %" and 4 blanks: 30.
    const int written = panel_printf("zugefuehrte Energie: %3u %    ", 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(written, 30);
    const std::string expected = "zugefuehrte Energie:   0 %    ";
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(read_cell(4 + i, 12), glyph(static_cast<unsigned char>(expected[i]))) << "column " << 4 + i;
    }
    EXPECT_EQ(getcolor(), yellow);
}

}  // namespace
