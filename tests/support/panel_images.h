// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's picture read back as its colour indices: a PNG snapshot, and a window captured
// with xwd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct snapshot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    int at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A PNG snapshot of the panel; none when it cannot be read or holds a colour that is none of
// the panel's 16.
std::optional<snapshot> read_snapshot(const std::string& path);
// A window captured with xwd, 24-bit TrueColor, holding the 640x480 panel scaled by a whole
// factor.
std::optional<snapshot> read_window_capture(const std::string& xwd_path);

}  // namespace e2e
