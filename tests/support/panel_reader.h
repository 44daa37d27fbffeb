// Reads the panel back from a framebuffer: the text of its cells and the colours of its pixels.
#pragma once

#include <cstdint>
#include <string>

namespace panel_reader {

// The text of count cells from (column, row), each cell matched against the glyphs that the
// panel text draws (glyph in colour 7 on 0); a cell that shows none reads as unknown_cell.
std::string cell_text(const std::uint8_t* pixels, int column, int row, int count);

// What cell_text gives for a cell that holds no character of the font.
constexpr char unknown_cell = '\0';

// Number of pixels of the colour in the rectangle x0..x1, y0..y1 (inclusive).
int count_colour(const std::uint8_t* pixels, int colour, int x0, int y0, int x1, int y1);

}  // namespace panel_reader
