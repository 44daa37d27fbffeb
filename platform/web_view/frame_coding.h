// SPDX-License-Identifier: GPL-2.0-or-later
// How the screen travels to the browsers: the whole screen, or the 8x16 tiles that changed, as
// 4 bits a pixel, deflated (zlib format) and written as Server-Sent Events.
//
// A frame's data, once inflated:
//   whole screen  byte 0, then 640x480 pixels row by row, two a byte, the left one in the high
//                 four bits
//   changed tiles byte 1, the number of tiles (16 bits, little-endian), then for each tile its
//                 number (16 bits, little-endian, row by row, 80 a row) and its 16 rows of 8
//                 pixels, two a byte as above
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace web_frames {

constexpr int tile_width = 8;
constexpr int tile_height = 16;
constexpr int tile_columns = 640 / tile_width;
constexpr int tile_rows = 480 / tile_height;
constexpr int screen_pixels = 640 * 480;

enum class kind : std::uint8_t { whole = 0, tiles = 1 };

// A screen of colour indices 0..15, row by row.
using screen = std::vector<std::uint8_t>;

std::vector<std::uint8_t> whole_screen(const screen& pixels);
// The tiles whose pixels differ between before and after; empty when none does.
std::vector<std::uint8_t> changed_tiles(const screen& before, const screen& after);
// The numbers of the tiles that the data of a tiles frame carries.
std::vector<int> tiles_in(const std::vector<std::uint8_t>& frame_data);
// Paints a frame's data onto a screen; false when the data is not a frame.
bool apply(const std::vector<std::uint8_t>& frame_data, screen* pixels);

// zlib's format, as the browser's DecompressionStream("deflate") reads it.
std::vector<std::uint8_t> deflate(const std::vector<std::uint8_t>& data);
// The reverse, for tests and clients; false when the data is not zlib's format.
bool inflate(const std::vector<std::uint8_t>& compressed, std::vector<std::uint8_t>* data);

std::string base64(const std::vector<std::uint8_t>& bytes);
bool from_base64(const std::string& text, std::vector<std::uint8_t>* bytes);

// One event of the stream: "event: NAME" and one data line, ended by an empty line.
std::string event(const char* name, const std::string& data);
// A frame's data as the event "frame", deflated.
std::string frame_event(const std::vector<std::uint8_t>& frame_data);

}  // namespace web_frames
