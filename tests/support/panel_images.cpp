// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/panel_images.h"

#include "platform/core/graphics.h"
#include "tests/support/child_process.h"

#include <algorithm>
#include <png.h>

namespace e2e {

namespace {

// The panel's colour index of an RGB value; -1 for a colour that is none of its 16.
int palette_index(std::uint32_t rgb) {
    constexpr int COLOURS = 16;
    for (int k = 0; k < COLOURS; ++k) {
        if (palette_rgb(k) == rgb) return k;
    }
    return -1;
}

std::uint32_t big_endian_32(const std::string& data, std::size_t at) {
    // Through unsigned char first, as a plain char may be signed and a byte such as 0xff would
    // then fill the upper bits with ones.
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

int mask_shift(std::uint32_t mask) {
    int shift = 0;
    // A mask of 0xff0000 gives 16; the test for zero keeps an empty mask from looping forever.
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

std::optional<snapshot> read_window_capture(const std::string& xwd_path) {
    const std::string data = read_file(xwd_path);
    // Room for 25 header fields of four bytes each; the highest one read below is number 19.
    if (data.size() < 100) return std::nullopt;
    const auto field = [&](int n) { return big_endian_32(data, static_cast<std::size_t>(n) * 4); };
    const std::uint32_t header_size = field(0), width = field(4), height = field(5), byte_order = field(7),
                        bits_per_pixel = field(11), bytes_per_line = field(12), red_mask = field(14),
                        green_mask = field(15), blue_mask = field(16), colours = field(19);
    if (field(1) != 7 || bits_per_pixel != 32) return std::nullopt;
    // The pixels follow the header and a colour table with 12 bytes for each entry.
    const std::size_t pixels_at = header_size + static_cast<std::size_t>(colours) * 12;
    // Checked before any pixel is read, so a capture cut short gives no picture instead of a read
    // past its end.
    if (data.size() < pixels_at + static_cast<std::size_t>(bytes_per_line) * height) return std::nullopt;
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t at = pixels_at + static_cast<std::size_t>(y) * bytes_per_line + x * 4;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t b = static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
            // With byte order 0 the lowest byte comes first: 33 22 11 00 in hex becomes
            // 0x00112233. Otherwise the first byte is the highest.
            v |= byte_order == 0 ? b << (8 * i) : b << (8 * (3 - i));
        }
        const std::uint32_t r = (v & red_mask) >> mask_shift(red_mask);
        const std::uint32_t g = (v & green_mask) >> mask_shift(green_mask);
        const std::uint32_t bl = (v & blue_mask) >> mask_shift(blue_mask);
        return r << 16 | g << 8 | bl;
    };
    constexpr std::uint32_t panel_width = SCREEN_WIDTH, panel_height = SCREEN_HEIGHT;
    // The largest whole factor that fits both ways: a window of 1300x1000 gives min(2, 2) = 2,
    // with margins of 10 at the left and 20 at the top. A window smaller than the panel gives 0
    // and is refused.
    const std::uint32_t scale = std::min(width / panel_width, height / panel_height);
    if (scale == 0) return std::nullopt;
    const std::uint32_t left = (width - panel_width * scale) / 2, top = (height - panel_height * scale) / 2;
    snapshot s;
    s.width = SCREEN_WIDTH;
    s.height = SCREEN_HEIGHT;
    s.pixels.resize(panel_width * panel_height);
    for (std::uint32_t y = 0; y < panel_height; ++y) {
        for (std::uint32_t x = 0; x < panel_width; ++x) {
            // Takes the middle of each scaled block: at factor 2 and a left margin of 10, panel
            // column 5 is read at 10 + 10 + 1 = 21.
            const int index = palette_index(pixel(left + x * scale + scale / 2, top + y * scale + scale / 2));
            // One colour outside the palette, such as something covering the window, discards the
            // whole picture.
            if (index < 0) return std::nullopt;
            s.pixels[y * panel_width + x] = static_cast<std::uint8_t>(index);
        }
    }
    return s;
}

std::optional<snapshot> read_snapshot(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // Read as RGB and map back to palette indices by colour, so the test does not depend on the
    // writer's choice of PNG colour type.
    image.format = PNG_FORMAT_RGB;
    // PNG_IMAGE_SIZE depends on the format, so the format has to be set before the buffer is
    // sized.
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without padding, which the index 3 * i below relies on.
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return std::nullopt;
    snapshot s;
    s.width = static_cast<int>(image.width);
    s.height = static_cast<int>(image.height);
    s.pixels.resize(static_cast<std::size_t>(s.width) * s.height);
    for (std::size_t i = 0; i < s.pixels.size(); ++i) {
        const std::uint32_t c = (rgb[3 * i] << 16) | (rgb[3 * i + 1] << 8) | rgb[3 * i + 2];
        const int index = palette_index(c);
        if (index < 0) return std::nullopt;
        s.pixels[i] = static_cast<std::uint8_t>(index);
    }
    return s;
}

}  // namespace e2e
