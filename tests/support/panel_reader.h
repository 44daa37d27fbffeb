// SPDX-License-Identifier: GPL-2.0-or-later
// Reads the panel back from a framebuffer: the text of its cells and the colours of its pixels.
#pragma once

#include <cstdint>
#include <string>

namespace panel_reader {

// The text of count cells from (column, row), each cell matched against the glyphs that the
// panel text draws (light grey on black); a cell that shows none reads as unknown_cell.
std::string cell_text(const std::uint8_t* pixels, int column, int row, int count);

// What cell_text gives for a cell that holds no character of the font.
constexpr char unknown_cell = '\0';

// Number of pixels of the colour in the rectangle x0..x1, y0..y1 (inclusive).
int count_colour(const std::uint8_t* pixels, int colour, int x0, int y0, int x1, int y1);

// The column of the energy bar's last pixel at an energy of 0..100. The bar starts at column 30
// and includes its end, so energy 0 still shows one column; each unit adds 5.78 columns, the
// fraction cut off. Whole numbers keep the test free of the program's float rounding; for
// 0..100 they give the same columns.
constexpr int energy_bar_end(int energy) { return 30 + 578 * energy / 100; }

}  // namespace panel_reader
