// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers of the graphics tests: a fresh screen and the screen's pixels as sets.
#pragma once

#include "platform/core/frontend.h"
#include "platform/core/graphics.h"

#include <set>
#include <utility>

using pixel_set = std::set<std::pair<int, int>>;

inline void open_fresh_screen() {
    graphics_remove_presenters();
    graphics_set_snapshot_file(nullptr);
    int driver = DETECT;
    int mode = 0;
    initgraph(&driver, &mode, "");
}

// Every pixel that is not background.
inline pixel_set lit_pixels() {
    pixel_set lit;
    const std::uint8_t* pixels = framebuffer();
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            if (pixels[y * SCREEN_WIDTH + x] != black) {
                lit.insert({x, y});
            }
        }
    }
    return lit;
}

inline pixel_set on_screen(const pixel_set& pixels) {
    pixel_set visible;
    for (const auto& [x, y] : pixels) {
        if (x >= 0 && x < SCREEN_WIDTH && y >= 0 && y < SCREEN_HEIGHT) {
            visible.insert({x, y});
        }
    }
    return visible;
}
