// SPDX-License-Identifier: GPL-2.0-or-later
// The frames for the browsers, coded once per frame and shared by every viewer.
#include "platform/web_view/frame_coding.h"

namespace web_frames {

namespace {

// Both directions count tiles through these two, so coder and decoder agree on a tile's size; two
// pixels share a byte, hence the half.
constexpr int tile_count = tile_columns * tile_rows;
constexpr std::size_t tile_bytes = tile_width * tile_height / 2;

// The left pixel takes the high four bits: colours 3 and 12 give 0x3C. The masks keep a larger
// value from spilling into its neighbour.
std::uint8_t pair_at(const screen& pixels, std::size_t offset) {
    return static_cast<std::uint8_t>((pixels[offset] & 0x0F) << 4 | (pixels[offset + 1] & 0x0F));
}

// Tiles are numbered from left to right, then downwards; 640 is the step from one pixel row to the
// next.
std::size_t first_pixel_of_tile(int tile) {
    const int x = (tile % tile_columns) * tile_width;
    const int y = (tile / tile_columns) * tile_height;
    return static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(x);
}

// Stops at the first pixel that differs, so an unchanged tile costs the most. Both screens must
// hold all their pixels, since nothing is checked here.
bool tile_differs(const screen& before, const screen& after, int tile) {
    const std::size_t first = first_pixel_of_tile(tile);
    for (int row = 0; row < tile_height; ++row) {
        const std::size_t at = first + static_cast<std::size_t>(row) * 640;
        for (int x = 0; x < tile_width; ++x) {
            if (before[at + static_cast<std::size_t>(x)] != after[at + static_cast<std::size_t>(x)]) return true;
        }
    }
    return false;
}

// Low byte first: 300 goes out as 0x2C 0x01. Only values 0..65535 survive the trip through u16_at.
void append_u16(std::vector<std::uint8_t>* out, int value) {
    out->push_back(static_cast<std::uint8_t>(value & 0xFF));
    out->push_back(static_cast<std::uint8_t>(value >> 8));
}

// The caller makes sure that both bytes are there.
int u16_at(const std::vector<std::uint8_t>& data, std::size_t at) { return data[at] | data[at + 1] << 8; }

// The skipped count stands in front of the pixels and tells how many unchanged tiles lie between
// this one and the last one sent.
void append_tile(const screen& pixels, int tile, int skipped, std::vector<std::uint8_t>* out) {
    append_u16(out, skipped);
    const std::size_t first = first_pixel_of_tile(tile);
    for (int row = 0; row < tile_height; ++row) {
        for (int x = 0; x < tile_width; x += 2) {
            out->push_back(pair_at(pixels, first + static_cast<std::size_t>(row) * 640 + static_cast<std::size_t>(x)));
        }
    }
}

void paint_pair(std::uint8_t pair, std::size_t offset, screen* pixels) {
    (*pixels)[offset] = pair >> 4;
    (*pixels)[offset + 1] = pair & 0x0F;
}

// The exact size is checked before any pixel is painted, so the loop can read without further
// checks. A tile number past the end is noticed only on the way, when the tiles before it are
// already painted.
bool apply_tiles(const std::vector<std::uint8_t>& data, screen* pixels) {
    if (data.size() < 3) return false;
    const int count = u16_at(data, 1);
    if (data.size() != 3 + static_cast<std::size_t>(count) * (2 + tile_bytes)) return false;
    std::size_t at = 3;
    int tile = -1;
    for (int i = 0; i < count; ++i) {
        // Starting from -1, the skips 5, 0, 2 lead to tiles 5, 6 and 9.
        tile += 1 + u16_at(data, at);
        if (tile >= tile_count) return false;
        at += 2;
        const std::size_t first = first_pixel_of_tile(tile);
        for (int row = 0; row < tile_height; ++row) {
            for (int x = 0; x < tile_width; x += 2) {
                paint_pair(data[at++], first + static_cast<std::size_t>(row) * 640 + static_cast<std::size_t>(x),
                           pixels);
            }
        }
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> whole_screen(const screen& pixels) {
    std::vector<std::uint8_t> data;
    data.reserve(1 + screen_pixels / 2);
    data.push_back(static_cast<std::uint8_t>(kind::whole));
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(screen_pixels); offset += 2) {
        data.push_back(pair_at(pixels, offset));
    }
    return data;
}

// An empty result means that nothing changed; it is no frame, and apply refuses it.
std::vector<std::uint8_t> changed_tiles(const screen& before, const screen& after) {
    std::vector<int> changed;
    for (int tile = 0; tile < tile_count; ++tile) {
        if (tile_differs(before, after, tile)) changed.push_back(tile);
    }
    if (changed.empty()) return {};
    std::vector<std::uint8_t> data;
    data.reserve(3 + changed.size() * (2 + tile_bytes));
    data.push_back(static_cast<std::uint8_t>(kind::tiles));
    append_u16(&data, static_cast<int>(changed.size()));
    int before_it = -1;
    for (const int tile : changed) {
        // The reverse of the sum in apply_tiles: tiles 5, 6, 9 are written with skips 5, 0, 2.
        append_tile(after, tile, tile - before_it - 1, &data);
        before_it = tile;
    }
    return data;
}

std::vector<int> tiles_in(const std::vector<std::uint8_t>& data) {
    std::vector<int> tiles;
    if (data.size() < 3 || data[0] != static_cast<std::uint8_t>(kind::tiles)) return tiles;
    const int count = u16_at(data, 1);
    int tile = -1;
    for (int i = 0; i < count; ++i) {
        const std::size_t at = 3 + static_cast<std::size_t>(i) * (2 + tile_bytes);
        // Data cut short gives the tiles whose skip count is still whole; their pixels are not
        // looked at.
        if (at + 2 > data.size()) break;
        tile += 1 + u16_at(data, at);
        tiles.push_back(tile);
    }
    return tiles;
}

bool apply(const std::vector<std::uint8_t>& data, screen* pixels) {
    // Gives the painting its full room; pixels already there stay, as a tiles frame changes only
    // part of the picture before it.
    pixels->resize(screen_pixels);
    if (data.empty()) return false;
    if (data[0] == static_cast<std::uint8_t>(kind::tiles)) return apply_tiles(data, pixels);
    if (data[0] != static_cast<std::uint8_t>(kind::whole) || data.size() != 1 + screen_pixels / 2) return false;
    for (std::size_t i = 1; i < data.size(); ++i) paint_pair(data[i], (i - 1) * 2, pixels);
    return true;
}

// 0 asks for more bytes, -1 means an unknown kind. The length may exceed count, as a tiles frame
// tells it from its first three bytes.
long frame_length(const std::uint8_t* bytes, std::size_t count) {
    if (count == 0) return 0;
    if (bytes[0] == static_cast<std::uint8_t>(kind::whole)) return 1 + screen_pixels / 2;
    if (bytes[0] != static_cast<std::uint8_t>(kind::tiles)) return -1;
    if (count < 3) return 0;
    return 3 + static_cast<long>(bytes[1] | bytes[2] << 8) * static_cast<long>(2 + tile_bytes);
}

// The browsers' inflater keeps a window of 32 KiB; a smaller memory level costs bytes here.
deflater::deflater()
    : ready_(deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {}

deflater::~deflater() {
    if (ready_) deflateEnd(&stream_);
}

// The sync flush brings out everything put in so far, so the receiver can show the frame at once.
// The window lives on between pieces, so they must be inflated in order with none left out.
std::string deflater::piece(const std::vector<std::uint8_t>& data) { return deflated(data, Z_SYNC_FLUSH); }

// Ends the stream; a piece asked for afterwards comes back empty.
std::string deflater::last_piece() { return deflated({}, Z_FINISH); }

std::string deflater::deflated(const std::vector<std::uint8_t>& data, int flush) {
    if (!ready_) return {};
    // The output must fit in one call; the spare bytes are for the flush, which deflateBound does
    // not count.
    std::string out(deflateBound(&stream_, static_cast<uLong>(data.size())) + 16, '\0');
    stream_.next_in = const_cast<Bytef*>(data.data());
    stream_.avail_in = static_cast<uInt>(data.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    const int status = ::deflate(&stream_, flush);
    // A completely filled buffer counts as failure too, because zlib may still hold output back.
    if ((status != Z_OK && status != Z_STREAM_END) || stream_.avail_in != 0 || stream_.avail_out == 0) return {};
    out.resize(out.size() - stream_.avail_out);
    return out;
}

inflater::inflater() : ready_(inflateInit(&stream_) == Z_OK) {}

inflater::~inflater() {
    if (ready_) inflateEnd(&stream_);
}

// Appends to out, and what was inflated before a failure stays there.
bool inflater::take(const std::string& piece, std::vector<std::uint8_t>* out) {
    if (!ready_) return false;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    stream_.avail_in = static_cast<uInt>(piece.size());
    unsigned char chunk[16384];
    do {
        stream_.next_out = chunk;
        stream_.avail_out = sizeof chunk;
        const int status = ::inflate(&stream_, Z_SYNC_FLUSH);
        // With the input used up, Z_BUF_ERROR only says there is nothing more to give, as after
        // output that exactly filled the last chunk.
        if (status != Z_OK && status != Z_STREAM_END && !(status == Z_BUF_ERROR && stream_.avail_in == 0)) return false;
        out->insert(out->end(), chunk, chunk + (sizeof chunk - stream_.avail_out));
        // Bytes behind the stream's end make the piece invalid.
        if (status == Z_STREAM_END) return stream_.avail_in == 0;
    } while (stream_.avail_in > 0 || stream_.avail_out == 0);
    return true;
}

std::string record_of(record kind, const std::string& payload) {
    std::string out;
    out.reserve(record_header + payload.size());
    out.push_back(static_cast<char>(kind));
    // Three length bytes, lowest first: a payload of 300 bytes gives 0x2C 0x01 0x00. The payload
    // must stay below 16 MiB.
    for (int shift = 0; shift < 24; shift += 8) out.push_back(static_cast<char>(payload.size() >> shift & 0xFF));
    return out + payload;
}

std::string palette_record(const std::uint32_t (&colours)[16]) {
    std::string rgb;
    for (const std::uint32_t c : colours) {
        // Red, green, blue: 0xAA5500 becomes AA 55 00, and bits above the 24 are dropped. Sixteen
        // colours make 48 bytes.
        for (int shift = 16; shift >= 0; shift -= 8) rgb.push_back(static_cast<char>(c >> shift & 0xFF));
    }
    return record_of(record::palette, rgb);
}

}  // namespace web_frames
