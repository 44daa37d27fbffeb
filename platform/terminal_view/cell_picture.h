// SPDX-License-Identifier: GPL-2.0-or-later
// The panel as a terminal shows it: one character cell for each of the 80x30 text cells of 8x16
// pixels.
//
// A cell that shows a character of the panel's text is that character. Any other cell is drawn
// from its pixels: a braille character whose 2x4 dots stand for the cell's 4x4 pixel blocks, a
// dot lit where its block holds a lit pixel (any colour but the background, 0). Where the
// terminal takes only ASCII, the text keeps its nearest ASCII characters and the pixels become
// one of a few ASCII shapes (- | / \ ...). A cell is shown in the colour of most of its lit pixels.
#pragma once

#include <cstdint>

enum class character_set { unicode, ascii };

struct cell_look {
    char32_t character;   // ' ' for a cell with nothing lit
    std::uint8_t colour;  // palette index 0..15

    bool operator==(const cell_look& other) const { return character == other.character && colour == other.colour; }
    bool operator!=(const cell_look& other) const { return !(*this == other); }
};

// The cell at column 1..80, row 1..30 as it is now on the screen.
cell_look look_of_cell(int column, int row, character_set set);

// The braille pattern of U+2800 + dots: bit 0..2 the left column's upper three dots, bits 3..5
// the right column's, bits 6 and 7 the bottom dots, left and right.
char32_t braille_character(std::uint8_t dots);
// An ASCII character with about the shape of the dots.
char ascii_shape(std::uint8_t dots);
