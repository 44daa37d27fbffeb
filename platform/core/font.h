// SPDX-License-Identifier: GPL-2.0-or-later
// The VGA 8x16 font of the panel text, in code page 437 order, embedded at build time.
#pragma once

#include <cstdint>

constexpr int FONT_WIDTH = 8;
constexpr int FONT_HEIGHT = 16;

// One glyph per character: 16 rows from the top, the leftmost pixel in the most significant bit.
extern const std::uint8_t font_vga8x16[256][FONT_HEIGHT];
