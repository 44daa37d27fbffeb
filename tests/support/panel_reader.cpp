// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/panel_reader.h"

#include "platform/core/graphics.h"
#include "platform/core/paneltext.h"

#include <array>
#include <map>

namespace panel_reader {

namespace {

constexpr int CELL_W = 8;
constexpr int CELL_H = 16;
using cell_pattern = std::array<std::uint8_t, CELL_W * CELL_H>;

cell_pattern pattern_at(const std::uint8_t* pixels, int column, int row) {
    cell_pattern p{};
    const int x0 = (column - 1) * CELL_W;
    const int y0 = (row - 1) * CELL_H;
    for (int y = 0; y < CELL_H; ++y) {
        for (int x = 0; x < CELL_W; ++x) {
            p[y * CELL_W + x] = pixels[(y0 + y) * SCREEN_WIDTH + x0 + x];
        }
    }
    return p;
}

// The patterns of all characters, learnt once by drawing each into cell (1,1) of the screen and
// putting the cell back afterwards. Where several characters look alike, the lowest code wins,
// so a blank reads as ' '.
const std::map<cell_pattern, char>& glyphs() {
    static const std::map<cell_pattern, char> table = [] {
        std::map<cell_pattern, char> t;
        const cell_pattern saved = pattern_at(framebuffer(), 1, 1);
        const int column = wherex();
        const int row = wherey();
        for (int c = 254; c >= 1; --c) {
            gotoxy(1, 1);
            panel_printf("%c", c);
            t[pattern_at(framebuffer(), 1, 1)] = static_cast<char>(c);
        }
        for (int y = 0; y < CELL_H; ++y) {
            for (int x = 0; x < CELL_W; ++x) putpixel(x, y, saved[y * CELL_W + x]);
        }
        gotoxy(column, row);
        return t;
    }();
    return table;
}

}  // namespace

std::string cell_text(const std::uint8_t* pixels, int column, int row, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        const auto found = glyphs().find(pattern_at(pixels, column + i, row));
        text += found == glyphs().end() ? unknown_cell : found->second;
    }
    return text;
}

int count_colour(const std::uint8_t* pixels, int colour, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) n += pixels[y * SCREEN_WIDTH + x] == colour;
    }
    return n;
}

}  // namespace panel_reader
