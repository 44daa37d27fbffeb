// SPDX-License-Identifier: GPL-2.0-or-later
// Text on the panel: characters drawn with the VGA font into the 80x30 grid of 8x16 cells.
#include "platform/core/paneltext.h"

#include "platform/format/dos_format.h"
#include "platform/core/font.h"
#include "platform/core/graphics.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace {

// The graphics keep a change count per 8x16 tile, and a cell must be one tile for it to tell
// whether the cell still shows its character.
static_assert(FONT_WIDTH == 8 && FONT_HEIGHT == 16);

constexpr int GLYPH_COLOUR = light_grey;
constexpr int CELL_BACKGROUND = black;

// 1-based; after the last cell the row is TEXT_ROWS + 1 and further text is dropped.
int cursor_column = 1;
int cursor_row = 1;

using pixel_row = std::array<std::uint8_t, FONT_WIDTH>;
using glyph_pixels = std::array<pixel_row, FONT_HEIGHT>;

// Every glyph as the colours of its cell, worked out once: the panel writes the same few texts
// every turn, and a row that is already on the screen then costs one comparison.
const std::array<glyph_pixels, 256>& glyphs_in_colour() {
    static const std::array<glyph_pixels, 256> table = [] {
        std::array<glyph_pixels, 256> t{};
        for (int c = 0; c < 256; ++c) {
            for (int y = 0; y < FONT_HEIGHT; ++y) {
                for (int x = 0; x < FONT_WIDTH; ++x) {
                    const bool set = (font_vga8x16[c][y] & (0x80u >> x)) != 0;
                    t[c][y][x] = set ? GLYPH_COLOUR : CELL_BACKGROUND;
                }
            }
        }
        return t;
    }();
    return table;
}

// What each cell was last given: its character, -1 where the cell may show anything, and the
// change count of its tile right after.
struct shown_cell {
    short character = -1;
    std::uint64_t tile_version = 0;
};
std::array<shown_cell, TEXT_COLUMNS * TEXT_ROWS> shown_cells{};

shown_cell& shown_cell_at(int column, int row) {
    return shown_cells[static_cast<std::size_t>(row - 1) * TEXT_COLUMNS + static_cast<std::size_t>(column - 1)];
}

// The whole cell is written, background included, so a blank erases what was there. A cell that
// still shows the character, with no pixel of it changed since, is left as it is: the panel
// writes the same texts in every turn.
void draw_cell(int column, int row, unsigned char character) {
    shown_cell& shown = shown_cell_at(column, row);
    if (shown.character == character && shown.tile_version == tile_version(column, row)) {
        return;
    }
    const int left = (column - 1) * FONT_WIDTH;
    const int top = (row - 1) * FONT_HEIGHT;
    const glyph_pixels& glyph = glyphs_in_colour()[character];
    for (int y = 0; y < FONT_HEIGHT; ++y) {
        putpixels(left, top + y, glyph[y].data(), FONT_WIDTH);
    }
    shown = {character, tile_version(column, row)};
}

void write_character(unsigned char character) {
    if (cursor_row > TEXT_ROWS) {
        return;
    }
    draw_cell(cursor_column, cursor_row, character);
    if (++cursor_column > TEXT_COLUMNS) {
        cursor_column = 1;
        ++cursor_row;
    }
}

}  // namespace

// A position off the grid is ignored and the cursor stays where it was.
void gotoxy(int column, int row) {
    if (column < 1 || column > TEXT_COLUMNS || row < 1 || row > TEXT_ROWS) {
        return;
    }
    cursor_column = column;
    cursor_row = row;
}

int wherex() { return cursor_column; }

int wherey() { return cursor_row; }

int panel_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = dos_vformat(format, args);
    va_end(args);
    for (const char c : text) {
        write_character(static_cast<unsigned char>(c));
    }
    return static_cast<int>(text.size());
}

int paneltext_character_at(int column, int row) {
    if (column < 1 || column > TEXT_COLUMNS || row < 1 || row > TEXT_ROWS) {
        return -1;
    }
    const shown_cell& shown = shown_cell_at(column, row);
    return shown.tile_version == tile_version(column, row) ? shown.character : -1;
}
