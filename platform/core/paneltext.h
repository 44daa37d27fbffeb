// SPDX-License-Identifier: GPL-2.0-or-later
// Text on the graphics screen: a console of 80x30 cells of 8x16 pixels laid over the panel.
//
// Each character fills its whole cell with the code page 437 VGA font: the glyph in light grey (7),
// the rest black (0). Columns and rows count from 1. Writing past column 80 continues on the next
// row; nothing is written below row 30.
#pragma once

constexpr int TEXT_COLUMNS = 80;
constexpr int TEXT_ROWS = 30;

void gotoxy(int column, int row);
int wherex();
int wherey();

// printf onto the panel at the text cursor. A percent sign that starts no conversion is written
// as it stands.
int panel_printf(const char* format, ...);

// The character that the cell at (column, row) shows: the last one written there, as long as no
// pixel of its cell has changed since. -1 when nothing was written there or the cell was drawn over.
int paneltext_character_at(int column, int row);
