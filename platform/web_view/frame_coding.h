// SPDX-License-Identifier: GPL-2.0-or-later
// How the screen travels to the browsers: the whole screen, or the 8x16 tiles that changed, as
// 4 bits a pixel, in one deflate stream (zlib format) that goes on from frame to frame, so that
// each frame is compressed against everything the viewer already has.
//
// A frame's data, once inflated:
//   whole screen  byte 0, then 640x480 pixels row by row, two a byte, the left one in the high
//                 four bits
//   changed tiles byte 1, the number of tiles (16 bits, little-endian), then for each tile the
//                 number of tiles skipped since the one before (16 bits, little-endian; tiles
//                 are counted row by row, 80 a row) and its 16 rows of 8 pixels, two a byte as
//                 above. The gaps repeat from frame to frame where the numbers would not, and
//                 deflate better.
//
// The body of the stream is binary, a run of records: a kind (one byte), the length of what
// follows (24 bits, little-endian), then that many bytes:
//   palette         16 colours of 3 bytes, red, green, blue
//   stream begins   the first piece of a new deflate stream: zlib's header and a whole screen
//   stream goes on  the next piece of the current deflate stream: one frame
//   keep alive      nothing; keeps an idle connection from being dropped
//   end             nothing; the panel has ended and the body ends here
// Each piece is flushed to a byte's end (zlib's sync flush), so that the frames in it inflate as
// soon as it has come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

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
// The length of the frame at the start of the bytes: 0 while they hold only part of one,
// -1 when they begin with no frame.
long frame_length(const std::uint8_t* bytes, std::size_t count);

// One deflate stream, kept across frames.
class deflater {
public:
    deflater();
    ~deflater();
    deflater(const deflater&) = delete;
    deflater& operator=(const deflater&) = delete;
    // The data's piece of the stream, flushed to a byte's end; the first one starts with zlib's
    // header. Empty when zlib failed.
    std::string piece(const std::vector<std::uint8_t>& data);
    // The stream's end, so that the other side knows it has had all of it.
    std::string last_piece();

private:
    std::string deflated(const std::vector<std::uint8_t>& data, int flush);

    z_stream stream_{};
    bool ready_ = false;
};

// The reverse, for tests and clients.
class inflater {
public:
    inflater();
    ~inflater();
    inflater(const inflater&) = delete;
    inflater& operator=(const inflater&) = delete;
    // Appends what the piece inflates to; false when it does not go on the stream, or goes on
    // after its end.
    bool take(const std::string& piece, std::vector<std::uint8_t>* out);

private:
    z_stream stream_{};
    bool ready_ = false;
};

enum class record : std::uint8_t { palette = 0, stream_begins = 1, stream_goes_on = 2, keep_alive = 3, end = 4 };
constexpr std::size_t record_header = 4;
// Pieces beyond this cannot be told in the length.
constexpr std::size_t longest_record = (1u << 24) - 1;

std::string record_of(record kind, const std::string& payload);
// The palette's record from 16 colours as 0xRRGGBB.
std::string palette_record(const std::uint32_t (&colours)[16]);

}  // namespace web_frames
