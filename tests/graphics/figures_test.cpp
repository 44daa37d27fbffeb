// SPDX-License-Identifier: GPL-2.0-or-later
// Lines, circles and rectangles on the framebuffer: exact pixels, erase by redraw, clipping.
#include "screen_helpers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// The classic incremental Bresenham (decision 2 rise - run, step when above zero), run from the
// end with the lower major coordinate, without clipping.
pixel_set reference_line(int x1, int y1, int x2, int y2) {
    // Makes x the axis with the longer extent, so that the loop visits one pixel per step and y
    // moves by at most one. The axes are swapped back when a pixel is inserted.
    const bool steep = std::abs(y2 - y1) > std::abs(x2 - x1);
    if (steep) {
        std::swap(x1, y1);
        std::swap(x2, y2);
    }
    // Ordering the ends makes the result the same whichever end the caller names first, including
    // where an exact half has to be rounded.
    if (x1 > x2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    const int run = x2 - x1;
    const int rise = std::abs(y2 - y1);
    const int step = y2 >= y1 ? 1 : -1;
    pixel_set pixels;
    // From (0,0) to (2,1), run is 2 and rise is 1, so decision starts at 0. At x = 1 it is 2,
    // which is above zero, so y steps after (1,0) is inserted, and the last pixel is (2,1). A
    // single point has run 0 and passes through the loop once.
    int decision = 2 * rise - run;
    for (int x = x1, y = y1; x <= x2; ++x) {
        pixels.insert(steep ? std::pair{y, x} : std::pair{x, y});
        if (decision > 0) {
            y += step;
            decision -= 2 * run;
        }
        decision += 2 * rise;
    }
    return pixels;
}

// The incremental integer midpoint circle from (r, 0), decision 1 - r, mirrored eight ways.
pixel_set reference_circle(int cx, int cy, int r) {
    // For r = 3 the decision goes -2, 1, 2 while (x, y) goes (3,0), (3,1), (2,2); the next point
    // has x below y and ends the loop. Radius 0 gives just the centre, and a negative radius gives
    // nothing because x starts below y.
    pixel_set pixels;
    int x = r;
    int y = 0;
    int decision = 1 - r;
    while (x >= y) {
        // The point and its swapped twin, each with four sign combinations, cover the eight
        // octants. Points on the axes or the diagonals come out more than once, and the set keeps
        // one of each.
        for (const auto& [dx, dy] : {std::pair{x, y}, {y, x}}) {
            pixels.insert({cx + dx, cy + dy});
            pixels.insert({cx - dx, cy + dy});
            pixels.insert({cx + dx, cy - dy});
            pixels.insert({cx - dx, cy - dy});
        }
        ++y;
        if (decision < 0) {
            decision += 2 * y + 1;
        } else {
            --x;
            decision += 2 * (y - x) + 1;
        }
    }
    return pixels;
}

// Reopens the screen first, so the result holds the pixels of this line alone. Whatever the test
// drew before the call is gone.
pixel_set drawn_line(int x1, int y1, int x2, int y2) {
    open_fresh_screen();
    line(x1, y1, x2, y2);
    return lit_pixels();
}

// Like drawn_line, this discards the earlier picture, so successive calls within one test don't
// influence each other.
pixel_set drawn_circle(int x, int y, int radius) {
    open_fresh_screen();
    circle(x, y, radius);
    return lit_pixels();
}

// The pixels that should remain of a horizontal line reaching past both sides of the screen.
pixel_set row_of_pixels(int y) {
    pixel_set row;
    for (int x = 0; x < SCREEN_WIDTH; ++x) {
        row.insert({x, y});
    }
    return row;
}

pixel_set column_of_pixels(int x) {
    pixel_set column;
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        column.insert({x, y});
    }
    return column;
}

// Tests that call the drawing functions directly rely on the clear screen from SetUp, while those
// using drawn_line or drawn_circle get another one for each figure.
class Figures : public ::testing::Test {
protected:
    void SetUp() override { open_fresh_screen(); }
};

TEST_F(Figures, ShallowAndSteepLinesHitTheBresenhamPixelsInEitherDirection) {
    // Five columns across and two rows down, so the decision starts at 2 * 2 - 5 = -1 and y steps
    // after x = 3 and x = 5. The steep case below is the same line with its axes exchanged.
    const pixel_set shallow = {{2, 3}, {3, 3}, {4, 4}, {5, 4}, {6, 5}, {7, 5}};
    EXPECT_EQ(drawn_line(2, 3, 7, 5), shallow);
    EXPECT_EQ(drawn_line(7, 5, 2, 3), shallow);
    const pixel_set steep = {{3, 2}, {3, 3}, {4, 4}, {4, 5}, {5, 6}, {5, 7}};
    EXPECT_EQ(drawn_line(3, 2, 5, 7), steep);
    EXPECT_EQ(drawn_line(5, 7, 3, 2), steep);
    // An exact half rounds toward the end with the lower major coordinate, from either end.
    const pixel_set tie = {{0, 0}, {1, 0}, {2, 1}};
    EXPECT_EQ(drawn_line(0, 0, 2, 1), tie);
    EXPECT_EQ(drawn_line(2, 1, 0, 0), tie);
    EXPECT_EQ(drawn_line(9, 9, 9, 9), (pixel_set{{9, 9}}));
}

TEST_F(Figures, LinesMatchTheIncrementalAlgorithmOnAndOffTheScreen) {
    // The constant seed repeats the same sequence on each run, so a failing line can be
    // reproduced. The ranges reach about 300 pixels beyond every edge of the 640 by 480 screen,
    // which mixes lines that are inside, crossing and entirely outside.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> x_coordinate(-300, 940);
    std::uniform_int_distribution<int> y_coordinate(-300, 780);
    for (int i = 0; i < 300; ++i) {
        const int x1 = x_coordinate(random), y1 = y_coordinate(random);
        const int x2 = x_coordinate(random), y2 = y_coordinate(random);
        SCOPED_TRACE(::testing::Message() << "line " << x1 << "," << y1 << " " << x2 << "," << y2);
        // The reference is computed without clipping and filtered afterwards. A clipped line must
        // therefore light the very pixels of the full line, not those of a new line between the
        // points where it meets the edges.
        const pixel_set expected = on_screen(reference_line(x1, y1, x2, y2));
        ASSERT_EQ(drawn_line(x1, y1, x2, y2), expected);
        ASSERT_EQ(drawn_line(x2, y2, x1, y1), expected);
    }
}

TEST_F(Figures, LinesWithExtremeCoordinatesAreClipped) {
    // The expected pixels are written out directly, because reference_line would overflow an int
    // on these ends: INT_MAX - INT_MIN needs 33 bits with its sign. The diagonal x = y leaves
    // through the bottom edge, so it ends at (479, 479).
    pixel_set diagonal;
    for (int i = 0; i < SCREEN_HEIGHT; ++i) {
        diagonal.insert({i, i});
    }
    EXPECT_EQ(drawn_line(INT_MIN, INT_MIN, INT_MAX, INT_MAX), diagonal);
    EXPECT_EQ(drawn_line(INT_MAX, INT_MAX, INT_MIN, INT_MIN), diagonal);
    EXPECT_EQ(drawn_line(INT_MIN, 240, INT_MAX, 240), row_of_pixels(240));
    EXPECT_EQ(drawn_line(320, INT_MAX, 320, INT_MIN), column_of_pixels(320));
    // x + y = -1 all along: it passes the screen's corner without touching it.
    EXPECT_TRUE(drawn_line(INT_MIN, INT_MAX, INT_MAX, INT_MIN).empty());
    // A line of a single point off the screen, and a line whose x stays negative although its y
    // passes through the screen's rows, must both leave nothing.
    EXPECT_TRUE(drawn_line(INT_MAX, INT_MAX, INT_MAX, INT_MAX).empty());
    EXPECT_TRUE(drawn_line(-1, -1, -1000, 479).empty());
}

// Lines that start far off the screen at slopes other than 0, 1 and infinity: where they cross the
// screen needs the step's product of more than 64 bits. Each case's pixels as the count and an
// order-free sum, taken from the exact 128-bit arithmetic on x86, so that any architecture's
// drawing is held to the same pixels.
TEST_F(Figures, SlopedLinesFromFarOffTheScreenCrossItAtTheSamePixels) {
    struct far_line {
        int x1, y1, x2, y2;
        std::size_t count;
        std::uint64_t sum;
    };
    const far_line cases[] = {
        {INT_MIN, 0, INT_MAX, 479, 640, 20133335040000u},
        {INT_MIN, INT_MIN + 7, INT_MAX, INT_MAX - 13, 480, 8662896651200u},
        {-2000000000, -1500000000, 2000000000, 1500000001, 639, 20054751053912u},
        {-1999999999, 300, 2147483000, 100, 640, 20126257820160u},
        {5, INT_MIN, 630, INT_MAX, 480, 11219150820800u},
        {INT_MAX, -7, INT_MIN + 3, 470, 640, 20131565581420u},
        {-1000000000, 1000000, 640, 240, 640, 20133344449120u},
    };
    for (const auto& c : cases) {
        const pixel_set pixels = drawn_line(c.x1, c.y1, c.x2, c.y2);
        std::uint64_t sum = 0;
        for (const auto& [x, y] : pixels) {
            // Numbers each screen pixel uniquely, since y stays below 480: (0, 479) is 479 and (1,
            // 0) is 480.
            const std::uint64_t cell = static_cast<std::uint64_t>(x) * 480 + static_cast<std::uint64_t>(y);
            // The square makes the sum notice pixels that shift in opposite directions: cells 1
            // and 4 have the same plain sum as 2 and 3, but their squares add up to 17 and 13.
            // Cells stay below 307200, so the sum of a whole line fits easily in 64 bits.
            sum += cell * cell + 7 * cell;
        }
        EXPECT_EQ(pixels.size(), c.count) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
        EXPECT_EQ(sum, c.sum) << c.x1 << "," << c.y1 << " " << c.x2 << "," << c.y2;
    }
}

TEST_F(Figures, PixelsOffTheScreenAreNeitherDrawnNorReadBack) {
    // With pixels stored row after row, (640, 0) would land on the same place as (0, 1). The white
    // pixel there shows whether x is checked on its own: without that check it would turn yellow
    // and be read back below.
    putpixel(0, 1, white);
    putpixel(639, 0, white);
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{
             {-1, 0}, {640, 0}, {0, -1}, {0, 480}, {-1, 480}, {INT_MIN, INT_MAX}, {INT_MAX, 0}}) {
        putpixel(x, y, yellow);
        EXPECT_EQ(getpixel(x, y), black) << x << "," << y;
    }
    EXPECT_EQ(lit_pixels(), (pixel_set{{0, 1}, {639, 0}}));
    EXPECT_EQ(getpixel(0, 1), white);
}

TEST_F(Figures, LinetoDrawsFromTheCurrentPositionAndMovesIt) {
    moveto(10, 10);
    lineto(40, 10);
    lineto(40, 30);
    line(100, 100, 200, 150);  // does not move the current position
    // Starts at (40, 30), where the previous lineto ended. Had line moved the current position,
    // this would start at (200, 150) and light other pixels.
    lineto(10, 10);
    pixel_set expected = reference_line(10, 10, 40, 10);
    for (const pixel_set& part :
         {reference_line(40, 10, 40, 30), reference_line(100, 100, 200, 150), reference_line(40, 30, 10, 10)}) {
        expected.insert(part.begin(), part.end());
    }
    EXPECT_EQ(lit_pixels(), expected);
}

TEST_F(Figures, RectangleIsItsFourEdges) {
    rectangle(10, 20, 14, 23);
    // Comparing the whole screen also proves that the inside stays empty. The four corners are
    // inserted twice but count once, which leaves 14 pixels.
    pixel_set edges;
    for (int x = 10; x <= 14; ++x) {
        edges.insert({x, 20});
        edges.insert({x, 23});
    }
    for (int y = 20; y <= 23; ++y) {
        edges.insert({10, y});
        edges.insert({14, y});
    }
    EXPECT_EQ(lit_pixels(), edges);
}

TEST_F(Figures, RectanglesAreClippedToTheScreen) {
    // All four edges lie outside, so nothing may appear; edges must not be pulled in to the
    // border. The screen is still clear for the second rectangle, of which only the top and bottom
    // edges cross the screen.
    rectangle(-5, -5, 700, 500);
    EXPECT_TRUE(lit_pixels().empty());
    rectangle(-5, 10, 700, 20);
    pixel_set rows = row_of_pixels(10);
    rows.merge(row_of_pixels(20));
    EXPECT_EQ(lit_pixels(), rows);
}

TEST_F(Figures, SmallCircleHasTheMidpointPixels) {
    // Radius 3 around (10, 10): octant points (3,0), (3,1), (2,2), mirrored.
    // clang-format off
    const char* picture[] = {
        "..###..",
        ".#...#.",
        "#.....#",
        "#.....#",
        "#.....#",
        ".#...#.",
        "..###..",
    };
    // clang-format on
    pixel_set expected;
    // The picture's upper left corner is the centre minus the radius, (7, 7), so the first '#' in
    // row 0, column 2, stands for pixel (9, 7).
    for (int row = 0; row < 7; ++row) {
        for (int column = 0; column < 7; ++column) {
            if (picture[row][column] == '#') {
                expected.insert({7 + column, 7 + row});
            }
        }
    }
    EXPECT_EQ(drawn_circle(10, 10, 3), expected);
    EXPECT_EQ(drawn_circle(10, 10, 0), (pixel_set{{10, 10}}));
    // A negative radius draws nothing; it is not taken as its absolute value.
    EXPECT_TRUE(drawn_circle(10, 10, -1).empty());
}

TEST_F(Figures, DialCircleTouchesItsFourAxisPoints) {
    // The axis points are the centre plus or minus 100. The two points checked last lie one pixel
    // further out, so a radius too large by one fails as well.
    const pixel_set dial = drawn_circle(459, 199, 100);
    for (const auto& point : pixel_set{{559, 199}, {459, 99}, {459, 299}, {359, 199}}) {
        EXPECT_TRUE(dial.count(point)) << point.first << "," << point.second;
    }
    EXPECT_FALSE(dial.count({560, 199}));
    EXPECT_FALSE(dial.count({459, 300}));
}

TEST_F(Figures, CirclesMatchTheIncrementalAlgorithm) {
    // From radius 240 on, the circle is cut by the screen: 240 + 240 is row 480, one below the
    // last. The loop thus covers whole circles and clipped ones.
    for (int radius = 0; radius <= 260; ++radius) {
        ASSERT_EQ(drawn_circle(320, 240, radius), on_screen(reference_circle(320, 240, radius))) << "radius " << radius;
    }
    // Arcs entering from each side with the centre off the screen, and a tiny circle around the
    // corner pixel, of which only (1, 0) and (0, 1) are visible.
    for (const auto& [x, y, radius] : std::vector<std::tuple<int, int, int>>{
             {-200, 100, 400}, {900, -50, 500}, {320, 1000, 700}, {-3000, 240, 3200}, {0, 0, 1}}) {
        ASSERT_EQ(drawn_circle(x, y, radius), on_screen(reference_circle(x, y, radius)))
            << "circle " << x << "," << y << " radius " << radius;
    }
}

TEST_F(Figures, CirclesWithExtremeValuesAreClipped) {
    // Sums such as 320 + INT_MAX don't fit in an int, so these circles also check that no wrapped
    // coordinate lands on the screen. In the last case the arc's rightmost point is -1000000000 +
    // 1000000320 = 320, and 240 rows away it has bent by far less than a pixel.
    EXPECT_TRUE(drawn_circle(320, 240, INT_MAX).empty());
    EXPECT_TRUE(drawn_circle(INT_MAX, INT_MIN, INT_MAX).empty());
    EXPECT_TRUE(drawn_circle(INT_MIN, INT_MIN, 5).empty());
    // So large that the arc through (320, 240) is straight on the screen.
    EXPECT_EQ(drawn_circle(-1000000000, 240, 1000000320), column_of_pixels(320));
}

TEST_F(Figures, RedrawingAFigureInBlackErasesItExactly) {
    setcolor(light_green);
    circle(459, 199, 100);
    circle(459, 199, 2);
    const pixel_set dial = lit_pixels();
    // The second pass repeats the same calls in black, so it erases the yellow figure only if each
    // line hits the same pixels again.
    for (const int colour : {yellow, black}) {
        setcolor(colour);
        moveto(459, 199);
        lineto(529, 270);
        lineto(513, 244);
        lineto(503, 255);
        lineto(529, 270);
    }
    // The figure starts inside the small circle and reaches (529, 270), about 99.7 from the
    // centre, so erasing it can take pixels of both circles along. Drawing the circles again has
    // to bring those back.
    setcolor(light_green);
    circle(459, 199, 100);
    circle(459, 199, 2);
    EXPECT_EQ(lit_pixels(), dial);
}

// A circle drawn again must repair whatever drew over it since, by any way of drawing, and a
// circle in a new colour must take it everywhere.
TEST_F(Figures, ACircleDrawnAgainRepairsWhatAnyDrawingDidToIt) {
    // Each entry changes the dial through a different drawing call. If circle skipped work because
    // the same circle was drawn before, it would have to notice every one of these, or the
    // comparison below fails under the entry's name.
    const std::pair<const char*, void (*)()> damages[] = {
        {"putpixel", [] { putpixel(559, 199, black); }},
        {"putpixels",
         [] {
             // Eight black pixels from x = 455 to 462 in row 99, across the top of the dial at
             // (459, 99).
             const std::uint8_t black_run[8] = {};
             putpixels(455, 99, black_run, 8);
         }},
        {"line on the screen",
         [] {
             setcolor(black);
             line(359, 150, 559, 250);
         }},
        {"line leaving the screen",
         [] {
             setcolor(red);
             line(459, 199, 459, 100000);
         }},
        {"rectangle",
         [] {
             setcolor(black);
             rectangle(400, 90, 520, 310);
         }},
        {"another circle",
         [] {
             setcolor(black);
             circle(459, 299, 30);
         }},
        {"a circle partly off the screen",
         [] {
             setcolor(black);
             circle(459, -100, 201);
         }},
    };
    for (const auto& [name, damage] : damages) {
        open_fresh_screen();
        setcolor(light_green);
        circle(459, 199, 100);
        const pixel_set dial = lit_pixels();
        damage();
        setcolor(light_green);
        circle(459, 199, 100);
        // Only the dial's own pixels are compared, because some damages leave other lit pixels
        // behind, such as the red line inside the dial.
        for (const auto& [x, y] : dial) {
            ASSERT_EQ(getpixel(x, y), light_green) << name << " at " << x << "," << y;
        }
        setcolor(light_red);
        circle(459, 199, 100);
        for (const auto& [x, y] : dial) {
            ASSERT_EQ(getpixel(x, y), light_red) << name << ", new colour, at " << x << "," << y;
        }
    }
}

TEST_F(Figures, FiguresUseTheCurrentColour) {
    setcolor(light_red);
    line(0, 0, 5, 0);
    EXPECT_EQ(getpixel(3, 0), light_red);
    EXPECT_EQ(getcolor(), light_red);
    // Only 16 colours exist; the low four bits of a larger value count.
    setcolor(16 + green);
    EXPECT_EQ(getcolor(), green);
    // putpixel cuts its colour down in the same way as setcolor: 0xFF keeps its low four bits, 15.
    putpixel(1, 1, 0xF0 + white);
    EXPECT_EQ(getpixel(1, 1), white);
}

TEST(Screen, InitgraphDetectsVgaAndStartsClearInWhite) {
    open_fresh_screen();
    // Leaves a drawing, a colour and a background behind, so that the checks below pass only if
    // initgraph resets all three.
    setcolor(cyan);
    line(0, 0, 639, 479);
    setbkcolor(red);
    int driver = DETECT;
    int mode = -1;
    // The folder doesn't exist, and initgraph must succeed without it. Mode starts at -1 so that
    // the value written back can be told from the initial one.
    initgraph(&driver, &mode, "/no/such/driver/folder");
    EXPECT_EQ(driver, VGA);
    EXPECT_EQ(mode, VGAHI);
    EXPECT_TRUE(lit_pixels().empty());
    EXPECT_EQ(getcolor(), white);
    EXPECT_EQ(palette_rgb(black), 0x000000u);

    int detected_driver = 0;
    int detected_mode = 0;
    detectgraph(&detected_driver, &detected_mode);
    EXPECT_EQ(detected_driver, VGA);
    EXPECT_EQ(detected_mode, VGAHI);
}

TEST(Screen, PaletteIsTheStandardVgaOneWithTheBackgroundInIndexZero) {
    open_fresh_screen();
    const std::uint32_t expected[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
                                        0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(palette_rgb(i), expected[i]) << "colour " << i;
    }
    // Changing the background alters only palette entry 0 and draws no pixel, yet it must count as
    // a change of the picture.
    const std::uint64_t before = framebuffer_version();
    setbkcolor(blue);
    EXPECT_EQ(palette_rgb(black), 0x0000AAu);
    EXPECT_GT(framebuffer_version(), before);
}

TEST(Screen, VersionCountsChangesOfThePicture) {
    open_fresh_screen();
    const std::uint64_t start = framebuffer_version();
    line(0, 0, 10, 10);
    const std::uint64_t after_line = framebuffer_version();
    EXPECT_GT(after_line, start);
    // A line entirely off the screen changes nothing, so the version must stand still. The checks
    // otherwise ask only for growth, not for a certain number of steps.
    line(-10, -10, -1, -1);
    EXPECT_EQ(framebuffer_version(), after_line);
    setcolor(black);
    line(0, 0, 10, 10);
    EXPECT_GT(framebuffer_version(), after_line);
}

// The counters are at namespace scope so that the lambdas in the test can reach them without a
// capture.
int opened = 0;
int closed = 0;

TEST(Screen, PresenterIsOpenedByInitgraphAndClosedByClosegraph) {
    const presenter window = {[] { ++opened; }, [] { ++closed; }};
    graphics_add_presenter(&window);
    int driver = DETECT;
    int mode = 0;
    initgraph(&driver, &mode, "");
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(closed, 0);
    closegraph();
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(closed, 1);
    // The presenter was registered by address and is a local variable, so it must be removed
    // before the test returns. The checks above are EXPECT, not ASSERT, so a failure doesn't skip
    // this call.
    graphics_remove_presenters();
}

}  // namespace
