// SPDX-License-Identifier: GPL-2.0-or-later
// The frames for the browsers, coded once per frame and shared by every viewer.
#include "platform/web_view/frame_coding.h"

#include <zlib.h>

namespace web_frames {

namespace {

constexpr int tile_count = tile_columns * tile_rows;
constexpr std::size_t tile_bytes = tile_width * tile_height / 2;

std::uint8_t pair_at(const screen& pixels, std::size_t offset) {
    return static_cast<std::uint8_t>((pixels[offset] & 0x0F) << 4 | (pixels[offset + 1] & 0x0F));
}

std::size_t first_pixel_of_tile(int tile) {
    const int x = (tile % tile_columns) * tile_width;
    const int y = (tile / tile_columns) * tile_height;
    return static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(x);
}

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

void append_u16(std::vector<std::uint8_t>* out, int value) {
    out->push_back(static_cast<std::uint8_t>(value & 0xFF));
    out->push_back(static_cast<std::uint8_t>(value >> 8));
}

int u16_at(const std::vector<std::uint8_t>& data, std::size_t at) { return data[at] | data[at + 1] << 8; }

void append_tile(const screen& pixels, int tile, std::vector<std::uint8_t>* out) {
    append_u16(out, tile);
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

bool apply_tiles(const std::vector<std::uint8_t>& data, screen* pixels) {
    if (data.size() < 3) return false;
    const int count = u16_at(data, 1);
    if (data.size() != 3 + static_cast<std::size_t>(count) * (2 + tile_bytes)) return false;
    std::size_t at = 3;
    for (int i = 0; i < count; ++i) {
        const int tile = u16_at(data, at);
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

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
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
    for (const int tile : changed) append_tile(after, tile, &data);
    return data;
}

std::vector<int> tiles_in(const std::vector<std::uint8_t>& data) {
    std::vector<int> tiles;
    if (data.size() < 3 || data[0] != static_cast<std::uint8_t>(kind::tiles)) return tiles;
    const int count = u16_at(data, 1);
    for (int i = 0; i < count; ++i) {
        const std::size_t at = 3 + static_cast<std::size_t>(i) * (2 + tile_bytes);
        if (at + 2 > data.size()) break;
        tiles.push_back(u16_at(data, at));
    }
    return tiles;
}

bool apply(const std::vector<std::uint8_t>& data, screen* pixels) {
    pixels->resize(screen_pixels);
    if (data.empty()) return false;
    if (data[0] == static_cast<std::uint8_t>(kind::tiles)) return apply_tiles(data, pixels);
    if (data[0] != static_cast<std::uint8_t>(kind::whole) || data.size() != 1 + screen_pixels / 2) return false;
    for (std::size_t i = 1; i < data.size(); ++i) paint_pair(data[i], (i - 1) * 2, pixels);
    return true;
}

std::vector<std::uint8_t> deflate(const std::vector<std::uint8_t>& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        return {};
    }
    out.resize(size);
    return out;
}

bool inflate(const std::vector<std::uint8_t>& compressed, std::vector<std::uint8_t>* data) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    data->clear();
    unsigned char chunk[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        status = ::inflate(&stream, Z_NO_FLUSH);
        data->insert(data->end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const unsigned group = bytes[i] << 16 | (left > 1 ? bytes[i + 1] << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
        text.push_back(base64_digits[group >> 18 & 63]);
        text.push_back(base64_digits[group >> 12 & 63]);
        text.push_back(left > 1 ? base64_digits[group >> 6 & 63] : '=');
        text.push_back(left > 2 ? base64_digits[group & 63] : '=');
    }
    return text;
}

bool from_base64(const std::string& text, std::vector<std::uint8_t>* bytes) {
    bytes->clear();
    if (text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned group = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            const int value = base64_value(c);
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
            } else if (value < 0 || padding > 0) {
                return false;
            }
            group = group << 6 | static_cast<unsigned>(value < 0 ? 0 : value);
        }
        bytes->push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) bytes->push_back(static_cast<std::uint8_t>(group >> 8 & 0xFF));
        if (padding < 1) bytes->push_back(static_cast<std::uint8_t>(group & 0xFF));
    }
    return true;
}

std::string event(const char* name, const std::string& data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

std::string frame_event(const std::vector<std::uint8_t>& frame_data) {
    return event("frame", base64(deflate(frame_data)));
}

}  // namespace web_frames
