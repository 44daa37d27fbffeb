// SPDX-License-Identifier: GPL-2.0-or-later
// Graphics: the PC graphics library's drawing operations on a 640x480 screen of 16 colours.
//
// The screen is an in-memory framebuffer of colour indices 0..15. Lines include both end pixels
// (Bresenham), circles are the integer midpoint circle, rectangles are their four edges, so the
// same figure drawn again hits exactly the same pixels. Drawing outside the screen is clipped.
// Front-ends that show the screen (a window, the terminal, the web) add their presenters
// (frontend.h); without one the screen exists in memory only.
#pragma once

#include <cstdint>

enum graphics_drivers { DETECT = 0, VGA = 9 };
enum graphics_modes { VGAHI = 2 };

constexpr int SCREEN_WIDTH = 640;
constexpr int SCREEN_HEIGHT = 480;

// The 16 colours by name, each as its index in the palette (palette_rgb gives its RGB value).
enum colour {
    black,
    blue,
    green,
    cyan,
    red,
    magenta,
    brown,
    light_grey,
    dark_grey,
    light_blue,
    light_green,
    light_cyan,
    light_red,
    light_magenta,
    yellow,
    white
};

void detectgraph(int* graphdriver, int* graphmode);
void initgraph(int* graphdriver, int* graphmode, const char* pathtodriver);
void closegraph();

void setcolor(int color);
int getcolor();
void setbkcolor(int color);

void putpixel(int x, int y, int color);
// Writes count pixels of row y from x on (colour indices 0..15), clipped to the screen. Pixels
// that already hold their colour are left alone: a run that changes nothing is no change.
void putpixels(int x, int y, const std::uint8_t* colours, int count);
// Counts the changes of the 8x16 tile at (column, row), counted from 1 like the text cells: it
// moves on whenever a pixel of the tile may have changed, and never goes back. A text layer that
// remembers it after drawing into a cell can then tell whether the cell still shows what it drew.
// 0 for a tile off the screen.
std::uint64_t tile_version(int column, int row);
int getpixel(int x, int y);
void line(int x1, int y1, int x2, int y2);
void moveto(int x, int y);
void lineto(int x, int y);
void rectangle(int left, int top, int right, int bottom);
void circle(int x, int y, int radius);

// The framebuffer, SCREEN_WIDTH * SCREEN_HEIGHT colour indices, row by row.
const std::uint8_t* framebuffer();
// Counts the changes of the framebuffer, so a presenter can skip frames where nothing changed.
std::uint64_t framebuffer_version();
// Standard VGA palette as 0xRRGGBB.
std::uint32_t palette_rgb(int color);

// Writes the screen as a 640x480 palette PNG to this file when closegraph runs.
void graphics_set_snapshot_file(const char* path);
// True once the snapshot could not be written; the message said why.
bool graphics_snapshot_failed();
// Writes the screen as a PNG now; false (with errno set) when the file cannot be written.
bool graphics_write_png(const char* path);
