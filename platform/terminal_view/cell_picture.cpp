// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/terminal_view/cell_picture.h"

#include "platform/core/font.h"
#include "platform/core/graphics.h"
#include "platform/core/paneltext.h"
#include "platform/terminal_view/cp437.h"

#include <array>
#include <bitset>

namespace {

constexpr int BLOCK = 4;  // a dot stands for BLOCK x BLOCK pixels
constexpr int DOT_COLUMNS = FONT_WIDTH / BLOCK;
constexpr int DOT_ROWS = FONT_HEIGHT / BLOCK;
static_assert(DOT_COLUMNS == 2 && DOT_ROWS == 4);

// The bit of each dot, by its column and row in the cell, in the order of the braille block.
// clang-format off
constexpr std::uint8_t dot_bit[DOT_ROWS][DOT_COLUMNS] = {
    {0x01, 0x08},
    {0x02, 0x10},
    {0x04, 0x20},
    {0x40, 0x80},
};
// clang-format on

struct cell_pixels {
    std::uint8_t dots = 0;
    std::array<int, 16> lit_per_colour{};
};

cell_pixels read_cell(int column, int row) {
    cell_pixels cell;
    const int left = (column - 1) * FONT_WIDTH;
    const int top = (row - 1) * FONT_HEIGHT;
    const std::uint8_t* screen = framebuffer();
    for (int y = 0; y < FONT_HEIGHT; ++y) {
        const std::uint8_t* pixel = screen + static_cast<std::size_t>(top + y) * SCREEN_WIDTH + left;
        for (int x = 0; x < FONT_WIDTH; ++x) {
            const std::uint8_t colour = pixel[x] & 15;
            if (colour != black) {
                cell.dots |= dot_bit[y / BLOCK][x / BLOCK];
                ++cell.lit_per_colour[colour];
            }
        }
    }
    return cell;
}

// The colour with the most lit pixels; of two with as many, the lower index.
std::uint8_t main_colour(const cell_pixels& cell) {
    std::uint8_t best = light_grey;
    int most = 0;
    for (int c = 0; c < 16; ++c) {
        if (cell.lit_per_colour[static_cast<std::size_t>(c)] > most) {
            most = cell.lit_per_colour[static_cast<std::size_t>(c)];
            best = static_cast<std::uint8_t>(c);
        }
    }
    return best;
}

char32_t text_character(int character, character_set set) {
    const auto code = static_cast<unsigned char>(character);
    return set == character_set::unicode ? cp437_unicode(code) : static_cast<char32_t>(cp437_ascii(code));
}

// The rows (bit 0 the top one) in which a dot column has dots.
unsigned rows_of_column(std::uint8_t dots, int column) {
    unsigned rows = 0;
    for (int r = 0; r < DOT_ROWS; ++r) {
        if ((dots & dot_bit[r][column]) != 0) rows |= 1u << r;
    }
    return rows;
}

int lowest_row(unsigned rows) {
    int r = 0;
    while ((rows & (1u << r)) == 0) ++r;
    return r;
}

int highest_row(unsigned rows) {
    int r = DOT_ROWS - 1;
    while ((rows & (1u << r)) == 0) --r;
    return r;
}

char shape_of_one_column(unsigned rows) {
    if (highest_row(rows) > lowest_row(rows)) return '|';
    return lowest_row(rows) < DOT_ROWS / 2 ? '\'' : '.';
}

// Both columns lit: one or two lines across, a slope one way or the other, a band, or a corner.
char shape_of_two_columns(unsigned left, unsigned right) {
    const unsigned rows = left | right;
    if (highest_row(rows) == lowest_row(rows)) {
        return lowest_row(rows) == DOT_ROWS - 1 ? '_' : '-';
    }
    if (highest_row(left) < lowest_row(right)) return '\\';
    if (highest_row(right) < lowest_row(left)) return '/';
    if (left == right) return std::bitset<DOT_ROWS>(rows).count() == 2 ? '=' : '#';
    return '+';
}

}  // namespace

char32_t braille_character(std::uint8_t dots) { return 0x2800 + dots; }

char ascii_shape(std::uint8_t dots) {
    if (dots == 0) return ' ';
    if (std::bitset<8>(dots).count() >= 7) return '#';
    const unsigned left = rows_of_column(dots, 0);
    const unsigned right = rows_of_column(dots, 1);
    if (left == 0 || right == 0) return shape_of_one_column(left | right);
    return shape_of_two_columns(left, right);
}

cell_look look_of_cell(int column, int row, character_set set) {
    const cell_pixels cell = read_cell(column, row);
    const std::uint8_t colour = main_colour(cell);
    const int character = paneltext_character_at(column, row);
    if (character >= 0) {
        return {text_character(character, set), colour};
    }
    if (cell.dots == 0) {
        return {U' ', colour};
    }
    return {
        set == character_set::unicode ? braille_character(cell.dots) : static_cast<char32_t>(ascii_shape(cell.dots)),
        colour};
}
