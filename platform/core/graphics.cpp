// SPDX-License-Identifier: GPL-2.0-or-later
// The graphics screen as an in-memory framebuffer of colour indices.
//
// Every figure is rasterised with integer arithmetic in a fixed order, so drawing the same figure
// again (in black, to erase it) hits exactly the same pixels. Coordinates are taken as 64-bit
// values and figures are clipped by visiting only the part that can reach the screen, so any int
// input is safe and costs at most a few screen widths of work.
#include "platform/core/graphics.h"

#include "platform/core/frontend.h"

#include "platform/base/messages.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using coord = std::int64_t;

constexpr int COLOUR_COUNT = 16;
constexpr int TILE_WIDTH = 8;
constexpr int TILE_HEIGHT = 16;
constexpr int TILE_COLUMNS = SCREEN_WIDTH / TILE_WIDTH;
constexpr int TILE_ROWS = SCREEN_HEIGHT / TILE_HEIGHT;

constexpr std::array<std::uint32_t, COLOUR_COUNT> vga_palette = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

struct screen_state {
    std::array<std::uint8_t, SCREEN_WIDTH * SCREEN_HEIGHT> pixels{};
    std::uint64_t version = 0;
    // One change count per 8x16 tile, the size of a text cell.
    std::array<std::uint64_t, TILE_COLUMNS * TILE_ROWS> tile_versions{};
    int colour = white;
    int background = black;
    int current_x = 0;
    int current_y = 0;
    std::vector<const presenter*> shown_by;
    std::string snapshot_file;
    bool snapshot_failed = false;
};

screen_state screen;

// The screen has 16 colours; like the VGA's four bit planes, only the low four bits count.
int colour_index(int colour) { return colour & (COLOUR_COUNT - 1); }

std::size_t tile_of(std::size_t offset) {
    const std::size_t x = offset % SCREEN_WIDTH;
    const std::size_t y = offset / SCREEN_WIDTH;
    return (y / TILE_HEIGHT) * TILE_COLUMNS + x / TILE_WIDTH;
}

void mark_tile_of(std::size_t offset) { ++screen.tile_versions[tile_of(offset)]; }

// Marks every tile that the box x0..x1, y0..y1 (on the screen) touches: cheaper for a whole
// figure than a mark for each of its pixels.
void mark_tiles_in(coord x0, coord y0, coord x1, coord y1) {
    for (coord row = y0 / TILE_HEIGHT; row <= y1 / TILE_HEIGHT; ++row) {
        for (coord column = x0 / TILE_WIDTH; column <= x1 / TILE_WIDTH; ++column) {
            ++screen.tile_versions[static_cast<std::size_t>(row * TILE_COLUMNS + column)];
        }
    }
}

void plot(coord x, coord y, int colour) {
    if (x < 0 || x >= SCREEN_WIDTH || y < 0 || y >= SCREEN_HEIGHT) {
        return;
    }
    const auto offset = static_cast<std::size_t>(y * SCREEN_WIDTH + x);
    std::uint8_t& pixel = screen.pixels[offset];
    const auto value = static_cast<std::uint8_t>(colour);
    if (pixel != value) {
        pixel = value;
        ++screen.version;
        mark_tile_of(offset);
    }
}

// The same steps as below for a line that lies on the screen as a whole, walking the framebuffer
// directly: the panel redraws its pointer in every turn.
void draw_on_screen_steps(coord major0, coord minor0, coord run, coord rise, coord minor_step, bool major_is_x) {
    const std::ptrdiff_t major_stride = major_is_x ? 1 : SCREEN_WIDTH;
    const std::ptrdiff_t minor_stride = (major_is_x ? SCREEN_WIDTH : 1) * minor_step;
    std::ptrdiff_t at = major_is_x ? minor0 * SCREEN_WIDTH + major0 : major0 * SCREEN_WIDTH + minor0;
    const auto colour = static_cast<std::uint8_t>(screen.colour);
    const coord denominator = 2 * run;
    coord remainder = run - 1;
    bool changed = false;
    for (coord step = 0; step <= run; ++step) {
        std::uint8_t& pixel = screen.pixels[static_cast<std::size_t>(at)];
        if (pixel != colour) {
            pixel = colour;
            changed = true;
        }
        at += major_stride;
        remainder += 2 * rise;
        if (remainder >= denominator) {
            remainder -= denominator;
            at += minor_stride;
        }
    }
    if (changed) {
        ++screen.version;
        const coord minor_end = minor0 + minor_step * rise;
        const coord major_end = major0 + run;
        if (major_is_x) {
            mark_tiles_in(major0, std::min(minor0, minor_end), major_end, std::max(minor0, minor_end));
        } else {
            mark_tiles_in(std::min(minor0, minor_end), major0, std::max(minor0, minor_end), major_end);
        }
    }
}

// Where step i of a line stands: offset(i) = floor((2 i rise + run - 1) / (2 run)) and the
// remainder of that division. The product i rise needs more than 64 bits when the line starts far
// off the screen, and 32-bit ARM has no 128-bit integer: i rise is split into whole runs,
// (i / run) rise run, and the rest, (i % run) rise, which stays below 2^64 for the int
// coordinates that lines are given in (i % run and rise are below 2^32).
struct line_step {
    coord offset;
    coord remainder;
};
line_step step_at(coord i, coord rise, coord run) {
    const auto r = static_cast<std::uint64_t>(run);
    const auto part = static_cast<std::uint64_t>(i % run) * static_cast<std::uint64_t>(rise);
    const std::uint64_t quotient = static_cast<std::uint64_t>(i / run) * static_cast<std::uint64_t>(rise) + part / r;
    // 2 i rise + run - 1 = quotient 2 run + (2 (part % run) + run - 1), whose second term is below
    // 3 run: it adds at most one more step.
    const std::uint64_t rest = 2 * (part % r) + r - 1;
    const std::uint64_t carry = rest / (2 * r);
    return {static_cast<coord>(quotient + carry), static_cast<coord>(rest - carry * 2 * r)};
}

// A Bresenham line stepped along its major axis (the one with the larger extent). At step i the
// minor coordinate has moved by i * rise / run rounded to nearest, halves toward the start, as
// the classic decision variable that steps only when it is above zero. The line always starts at
// its lower major coordinate, so drawing it in either direction gives the same pixels; only the
// steps that fall on the screen are visited.
void draw_along_major_axis(coord major0, coord minor0, coord major1, coord minor1, coord major_extent,
                           bool major_is_x) {
    if (major0 > major1) {
        std::swap(major0, major1);
        std::swap(minor0, minor1);
    }
    const auto plot_step = [&](coord major, coord minor) {
        if (major_is_x) {
            plot(major, minor, screen.colour);
        } else {
            plot(minor, major, screen.colour);
        }
    };
    const coord run = major1 - major0;
    if (run == 0) {
        plot_step(major0, minor0);
        return;
    }
    const coord rise = minor1 >= minor0 ? minor1 - minor0 : minor0 - minor1;
    const coord minor_step = minor1 >= minor0 ? 1 : -1;
    const coord minor_extent = major_is_x ? SCREEN_HEIGHT : SCREEN_WIDTH;
    if (major0 >= 0 && major1 < major_extent && minor0 >= 0 && minor1 >= 0 && minor0 < minor_extent &&
        minor1 < minor_extent) {
        draw_on_screen_steps(major0, minor0, run, rise, minor_step, major_is_x);
        return;
    }
    const coord first = std::max<coord>(major0, 0);
    const coord last = std::min<coord>(major1, major_extent - 1);
    if (first > last) {
        return;
    }
    const coord denominator = 2 * run;
    auto [offset, remainder] = step_at(first - major0, rise, run);
    for (coord major = first; major <= last; ++major) {
        plot_step(major, minor0 + minor_step * offset);
        remainder += 2 * rise;
        if (remainder >= denominator) {
            remainder -= denominator;
            ++offset;
        }
    }
}

void draw_line(coord x1, coord y1, coord x2, coord y2) {
    const coord width = x2 > x1 ? x2 - x1 : x1 - x2;
    const coord height = y2 > y1 ? y2 - y1 : y1 - y2;
    if (width >= height) {
        draw_along_major_axis(x1, y1, x2, y2, SCREEN_WIDTH, true);
    } else {
        draw_along_major_axis(y1, x1, y2, x2, SCREEN_HEIGHT, false);
    }
}

// Midpoint circle, first octant (0 <= y <= x): the column offset of row offset y is the largest x
// with x(x-1) + y^2 < r^2, that is (x - 1/2)^2 + y^2 < r^2 in integers. This is exactly where the
// incremental algorithm starting at (r, 0) with decision value 1 - r arrives; computing it per row
// lets a clipped circle visit only the rows that can reach the screen. -1 when no x exists.
coord octant_column(coord radius, coord y) {
    const coord limit = radius * radius - y * y;
    if (limit <= 0) {
        return -1;
    }
    auto x = static_cast<coord>(std::sqrt(static_cast<long double>(limit))) + 1;
    while (x * (x - 1) >= limit) {
        --x;
    }
    while ((x + 1) * x < limit) {
        ++x;
    }
    return x;
}

void plot_eight_ways(coord cx, coord cy, coord x, coord y) {
    plot(cx + x, cy + y, screen.colour);
    plot(cx - x, cy + y, screen.colour);
    plot(cx + x, cy - y, screen.colour);
    plot(cx - x, cy - y, screen.colour);
    plot(cx + y, cy + x, screen.colour);
    plot(cx - y, cy + x, screen.colour);
    plot(cx + y, cy - x, screen.colour);
    plot(cx - y, cy - x, screen.colour);
}

struct row_span {
    coord first;
    coord last;
};

// The octant rows y whose eight points can fall on the screen: the points (cx +- x, cy +- y) need
// cy +- y on a screen row, the points (cx +- y, cy +- x) need cx +- y on a screen column. The
// spans come back sorted and merged, clamped to 0..radius.
std::array<row_span, 4> visible_octant_rows(coord cx, coord cy, coord radius, int* count) {
    std::array<row_span, 4> spans = {{{-cy, SCREEN_HEIGHT - 1 - cy},
                                      {cy - (SCREEN_HEIGHT - 1), cy},
                                      {-cx, SCREEN_WIDTH - 1 - cx},
                                      {cx - (SCREEN_WIDTH - 1), cx}}};
    for (row_span& span : spans) {
        span.first = std::max<coord>(span.first, 0);
        span.last = std::min(span.last, radius);
    }
    std::sort(spans.begin(), spans.end(), [](const row_span& a, const row_span& b) { return a.first < b.first; });
    int merged = 0;
    for (const row_span& span : spans) {
        if (span.first > span.last) {
            continue;
        }
        if (merged > 0 && span.first <= spans[merged - 1].last + 1) {
            spans[merged - 1].last = std::max(spans[merged - 1].last, span.last);
        } else {
            spans[merged++] = span;
        }
    }
    *count = merged;
    return spans;
}

// The first octant's columns of a radius, row by row until the octant ends.
std::vector<coord> octant_columns(coord radius) {
    std::vector<coord> columns;
    for (coord y = 0; y <= radius; ++y) {
        const coord x = octant_column(radius, y);
        if (x < y) {
            break;
        }
        columns.push_back(x);
    }
    return columns;
}

// A circle that lies on the screen as a whole, as the framebuffer offsets of its points grouped
// by the tile they lie in, with what the tiles looked like when it was last drawn.
struct whole_circle {
    struct tile_points {
        std::size_t tile;
        std::vector<std::uint32_t> offsets;
        std::uint64_t version_after_drawing = 0;
    };
    std::vector<tile_points> tiles;
    int drawn_in = -1;  // the colour it was last drawn in; -1 before the first time
};

whole_circle circle_points(coord cx, coord cy, coord radius) {
    std::map<std::size_t, std::vector<std::uint32_t>> by_tile;
    const auto add = [&](coord x, coord y) {
        const auto offset = static_cast<std::uint32_t>(y * SCREEN_WIDTH + x);
        by_tile[tile_of(offset)].push_back(offset);
    };
    const std::vector<coord> columns = octant_columns(radius);
    for (std::size_t row = 0; row < columns.size(); ++row) {
        const coord x = columns[row];
        const auto y = static_cast<coord>(row);
        add(cx + x, cy + y);
        add(cx - x, cy + y);
        add(cx + x, cy - y);
        add(cx - x, cy - y);
        add(cx + y, cy + x);
        add(cx - y, cy + x);
        add(cx + y, cy - x);
        add(cx - y, cy - x);
    }
    whole_circle circle;
    for (auto& [tile, offsets] : by_tile) {
        circle.tiles.push_back({tile, std::move(offsets)});
    }
    return circle;
}

// Draws the points of one tile; true when a pixel changed.
bool draw_points(const std::vector<std::uint32_t>& offsets, std::uint8_t colour) {
    bool changed = false;
    for (const std::uint32_t offset : offsets) {
        std::uint8_t& pixel = screen.pixels[offset];
        if (pixel != colour) {
            pixel = colour;
            changed = true;
        }
    }
    return changed;
}

// The panel draws the same two circles in every turn, and the pointer crosses only a few of
// their tiles: the points are worked out once, and a tile in which nothing changed since the
// circle was last drawn there in the same colour still shows it.
void draw_whole_circle(coord cx, coord cy, coord radius) {
    struct circle_key {
        coord cx, cy, radius;
        bool operator<(const circle_key& o) const { return std::tie(cx, cy, radius) < std::tie(o.cx, o.cy, o.radius); }
    };
    static std::map<circle_key, whole_circle> cache;
    const circle_key key{cx, cy, radius};
    auto found = cache.find(key);
    if (found == cache.end()) {
        if (cache.size() >= 16) {
            cache.clear();
        }
        found = cache.emplace(key, circle_points(cx, cy, radius)).first;
    }
    whole_circle& circle = found->second;
    const auto colour = static_cast<std::uint8_t>(screen.colour);
    const bool same_colour = circle.drawn_in == screen.colour;
    for (whole_circle::tile_points& tile : circle.tiles) {
        std::uint64_t& version = screen.tile_versions[tile.tile];
        if (same_colour && version == tile.version_after_drawing) {
            continue;
        }
        if (draw_points(tile.offsets, colour)) {
            ++screen.version;
            ++version;
        }
        tile.version_after_drawing = version;
    }
    circle.drawn_in = screen.colour;
}

void draw_circle(coord cx, coord cy, coord radius) {
    if (radius < 0) {
        return;
    }
    if (radius == 0) {
        plot(cx, cy, screen.colour);
        return;
    }
    if (cx - radius >= 0 && cx + radius < SCREEN_WIDTH && cy - radius >= 0 && cy + radius < SCREEN_HEIGHT) {
        draw_whole_circle(cx, cy, radius);
        return;
    }
    int span_count = 0;
    const std::array<row_span, 4> spans = visible_octant_rows(cx, cy, radius, &span_count);
    for (int i = 0; i < span_count; ++i) {
        for (coord y = spans[i].first; y <= spans[i].last; ++y) {
            const coord x = octant_column(radius, y);
            if (x < y) {
                return;  // past the end of the octant: later rows are too
            }
            plot_eight_ways(cx, cy, x, y);
        }
    }
}

void clear_screen() {
    screen.pixels.fill(black);
    for (std::uint64_t& version : screen.tile_versions) {
        ++version;
    }
    ++screen.version;
}

void write_snapshot() {
    if (screen.snapshot_file.empty()) {
        return;
    }
    if (!graphics_write_png(screen.snapshot_file.c_str())) {
        const int reason = errno;
        screen.snapshot_failed = true;
        message("cannot write the snapshot %s: %s", screen.snapshot_file.c_str(), std::strerror(reason));
    }
}

}  // namespace

void detectgraph(int* graphdriver, int* graphmode) {
    if (graphdriver != nullptr) {
        *graphdriver = VGA;
    }
    if (graphmode != nullptr) {
        *graphmode = VGAHI;
    }
}

// The driver is built in, so the driver directory is not needed.
void initgraph(int* graphdriver, int* graphmode, const char*) {
    if (graphdriver != nullptr && *graphdriver == DETECT) {
        detectgraph(graphdriver, graphmode);
    }
    clear_screen();
    screen.colour = white;
    screen.background = black;
    screen.current_x = 0;
    screen.current_y = 0;
    for (const presenter* p : screen.shown_by) {
        if (p->open != nullptr) p->open();
    }
}

void closegraph() {
    write_snapshot();
    for (auto p = screen.shown_by.rbegin(); p != screen.shown_by.rend(); ++p) {
        if ((*p)->close != nullptr) (*p)->close();
    }
}

void setcolor(int color) { screen.colour = colour_index(color); }

int getcolor() { return screen.colour; }

// As on the VGA, the background colour is what colour index 0 shows.
void setbkcolor(int color) {
    const int background = colour_index(color);
    if (background != screen.background) {
        screen.background = background;
        ++screen.version;
    }
}

void putpixel(int x, int y, int color) { plot(x, y, colour_index(color)); }

void putpixels(int x, int y, const std::uint8_t* colours, int count) {
    if (y < 0 || y >= SCREEN_HEIGHT || count <= 0 || x >= SCREEN_WIDTH) {
        return;
    }
    if (x < 0) {
        if (count <= -x) {
            return;
        }
        colours -= x;
        count += x;
        x = 0;
    }
    count = std::min(count, SCREEN_WIDTH - x);
    std::uint8_t* row = &screen.pixels[static_cast<std::size_t>(y) * SCREEN_WIDTH + static_cast<std::size_t>(x)];
    if (std::memcmp(row, colours, static_cast<std::size_t>(count)) != 0) {
        std::memcpy(row, colours, static_cast<std::size_t>(count));
        ++screen.version;
        const std::size_t start = static_cast<std::size_t>(y) * SCREEN_WIDTH + static_cast<std::size_t>(x);
        for (std::size_t at = start; at < start + static_cast<std::size_t>(count);
             at += TILE_WIDTH - (at % TILE_WIDTH)) {
            mark_tile_of(at);
        }
    }
}

std::uint64_t tile_version(int column, int row) {
    if (column < 1 || column > TILE_COLUMNS || row < 1 || row > TILE_ROWS) {
        return 0;
    }
    return screen
        .tile_versions[static_cast<std::size_t>(row - 1) * TILE_COLUMNS + static_cast<std::size_t>(column - 1)];
}

int getpixel(int x, int y) {
    if (x < 0 || x >= SCREEN_WIDTH || y < 0 || y >= SCREEN_HEIGHT) {
        return black;
    }
    return screen.pixels[static_cast<std::size_t>(y) * SCREEN_WIDTH + static_cast<std::size_t>(x)];
}

void line(int x1, int y1, int x2, int y2) { draw_line(x1, y1, x2, y2); }

void moveto(int x, int y) {
    screen.current_x = x;
    screen.current_y = y;
}

void lineto(int x, int y) {
    draw_line(screen.current_x, screen.current_y, x, y);
    moveto(x, y);
}

void rectangle(int left, int top, int right, int bottom) {
    draw_line(left, top, right, top);
    draw_line(right, top, right, bottom);
    draw_line(right, bottom, left, bottom);
    draw_line(left, bottom, left, top);
}

void circle(int x, int y, int radius) { draw_circle(x, y, radius); }

const std::uint8_t* framebuffer() { return screen.pixels.data(); }

std::uint64_t framebuffer_version() { return screen.version; }

std::uint32_t palette_rgb(int color) {
    const int index = colour_index(color);
    return vga_palette[static_cast<std::size_t>(index == black ? screen.background : index)];
}

void graphics_add_presenter(const presenter* p) {
    if (std::find(screen.shown_by.begin(), screen.shown_by.end(), p) == screen.shown_by.end()) {
        screen.shown_by.push_back(p);
    }
}

void graphics_remove_presenters() { screen.shown_by.clear(); }

bool graphics_snapshot_failed() { return screen.snapshot_failed; }

void graphics_set_snapshot_file(const char* path) { screen.snapshot_file = path != nullptr ? path : ""; }
