// SPDX-License-Identifier: GPL-2.0-or-later
// Reply bytes of chosen values from a stand-in MC, read back from the panel's snapshot: slot
// numbers out of range and undefined directions change only their own part of the panel, and
// bytes that a line set up for a terminal would swallow or translate arrive unchanged.

#include "platform/core/graphics.h"
#include "tests/support/child_process.h"
#include "tests/support/mc_stand_in.h"
#include "tests/support/panel_images.h"
#include "tests/support/panel_program.h"
#include "tests/support/panel_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;

namespace {

using reply_script = std::function<std::optional<std::uint8_t>(int n)>;

// Keys typed after the start-up answer: direction right, energy 3. Their commands go out in the
// first turns, before any of the cases below changes its replies.
const std::string KEYS = e2e::turning_keys(3);
// Replies change after this many requests of a kind, and the panel runs until it has made this
// many requests of each kind.
constexpr int CHANGE_AT = 10;
constexpr int REQUESTS_PER_KIND = 40;

reply_script always(std::uint8_t value) {
    return [value](int) { return value; };
}

reply_script first_then(std::uint8_t first, std::uint8_t then) {
    return [=](int n) { return n < CHANGE_AT ? first : then; };
}

// The panel as its snapshot shows it after 'q', with the stand-in answering by the scripts.
std::optional<e2e::snapshot> panel_after(const reply_script& slot, const reply_script& direction) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({.slot = slot, .direction = direction});
    const std::string snapshot = dir.file("panel.png");
    e2e::process panel(e2e::panel_args(mc.device(), snapshot), dir);
    panel.type("j" + KEYS);
    const bool ran = mc.wait_until([&] { return mc.requests() >= 2 * REQUESTS_PER_KIND; }, 20s);
    EXPECT_TRUE(ran) << panel.errors();
    panel.type("q");
    const auto status = panel.wait(10s);
    EXPECT_EQ(status, 0) << panel.errors();
    std::vector<std::vector<std::uint8_t>> expected = e2e::turning_commands(3);
    expected.push_back({'e', 0});
    const std::vector<std::vector<std::uint8_t>> commands = e2e::after_start_up(mc.commands());
    EXPECT_EQ(commands, expected) << "the keys' commands and nothing else";
    if (!ran || status != 0) return std::nullopt;
    return e2e::read_snapshot(snapshot);
}

struct area {
    int x0, y0, x1, y1;  // pixels, inclusive
    bool holds(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

area cells(int column, int row, int count) {
    return {8 * (column - 1), 16 * (row - 1), 8 * (column - 1 + count) - 1, 16 * row - 1};
}

const area DIAL = {359, 99, 559, 299};  // the circle of radius 100 around (459, 199)
const area SLOT_TEXT = cells(23, 7, 2);
const area DIRECTION_TEXT = cells(19, 8, 11);
// Inside the circle, clear of the tick marks outside it: where only the pointer is yellow.
const area POINTER_FIELD = {365, 105, 553, 293};

// The pixels that differ outside the areas that may differ, and where the first one is.
std::string differences_outside(const e2e::snapshot& a, const e2e::snapshot& b, const std::vector<area>& allowed) {
    int count = 0;
    std::string first;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            if (a.at(x, y) == b.at(x, y)) continue;
            if (std::any_of(allowed.begin(), allowed.end(), [&](const area& r) { return r.holds(x, y); })) continue;
            if (count++ == 0) first = " first at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
        }
    }
    return count == 0 ? "" : std::to_string(count) + " pixels differ," + first;
}

struct value_case {
    const char* name;
    reply_script slot, direction;
    std::uint8_t reference_slot, reference_direction;  // a run with good values to compare with
    const char* slot_text;
    const char* direction_text;
    bool pointer;
    std::vector<area> may_differ;  // from the reference run
};

void PrintTo(const value_case& c, std::ostream* out) { *out << c.name; }

const value_case VALUE_CASES[] = {
    {"Slot96", first_then(40, 96), always('r'), 40, 'r', "??", "rechts     ", false, {DIAL, SLOT_TEXT}},
    {"Slot200", first_then(40, 200), always('r'), 40, 'r', "??", "rechts     ", false, {DIAL, SLOT_TEXT}},
    {"Slot255", first_then(40, 255), always('r'), 40, 'r', "??", "rechts     ", false, {DIAL, SLOT_TEXT}},
    {"DirectionByte0", always(40), first_then('r', 0), 40, 'r', "40", "undefiniert", true, {DIRECTION_TEXT}},
    {"DirectionCapitalR", always(40), first_then('l', 'R'), 40, 'l', "40", "undefiniert", true, {DIRECTION_TEXT}},
    {"DirectionByte255", always(40), first_then('r', 255), 40, 'r', "40", "undefiniert", true, {DIRECTION_TEXT}},
    {"GoodSlotAfterBadIsDrawnNormally",
     [](int n) -> std::optional<std::uint8_t> { return n < CHANGE_AT       ? 40
                                                       : n < 2 * CHANGE_AT ? 200
                                                                           : 41; },
     always('r'),
     41,
     'r',
     "41",
     "rechts     ",
     true,
     {}},
};

class OutOfRangeReplies : public ::testing::TestWithParam<value_case> {};

TEST_P(OutOfRangeReplies, ChangeOnlyTheirOwnPartOfThePanel) {
    const value_case& c = GetParam();
    const auto shown = panel_after(c.slot, c.direction);
    const auto reference = panel_after(always(c.reference_slot), always(c.reference_direction));
    ASSERT_TRUE(shown.has_value() && reference.has_value());
    const std::uint8_t* pixels = shown->pixels.data();
    EXPECT_EQ(panel_reader::cell_text(pixels, 23, 7, 2), c.slot_text);
    EXPECT_EQ(panel_reader::cell_text(pixels, 19, 8, 11), c.direction_text);
    const int pointer_pixels = panel_reader::count_colour(pixels, yellow, POINTER_FIELD.x0, POINTER_FIELD.y0,
                                                          POINTER_FIELD.x1, POINTER_FIELD.y1);
    if (c.pointer) {
        EXPECT_GT(pointer_pixels, 50);
    } else {
        EXPECT_EQ(pointer_pixels, 0) << "no pointer, and the last one erased";
    }
    EXPECT_EQ(differences_outside(*shown, *reference, c.may_differ), "") << "against the run with good values";
}

INSTANTIATE_TEST_SUITE_P(Cases, OutOfRangeReplies, ::testing::ValuesIn(VALUE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The pointer's tip on the circle: the direction in whole degrees, clockwise from the right
// (y grows downwards).
std::pair<int, int> tip_of(int slot) {
    const double degrees = slot * 360 / 96;
    const double radians = degrees * M_PI / 180.0;
    return {459 + static_cast<int>(std::lround(100 * std::cos(radians))),
            199 + static_cast<int>(std::lround(100 * std::sin(radians)))};
}

bool yellow_near(const e2e::snapshot& s, int x, int y) {
    return panel_reader::count_colour(s.pixels.data(), yellow, x - 2, y - 2, x + 2, y + 2) > 0;
}

// Ctrl-C, LF, CR, XON and XOFF: a terminal line would raise a signal, turn CR into LF, or take
// XON and XOFF as flow control, and the reply would be lost or changed.
class ControlCharacterSlots : public ::testing::TestWithParam<int> {};

TEST_P(ControlCharacterSlots, ArriveUnchangedAndMoveThePointerThere) {
    const int slot = GetParam();
    const auto shown = panel_after(always(static_cast<std::uint8_t>(slot)), always('r'));
    ASSERT_TRUE(shown.has_value());
    char text[4];
    std::snprintf(text, sizeof text, "%02d", slot);
    EXPECT_EQ(panel_reader::cell_text(shown->pixels.data(), 23, 7, 2), text);
    const auto [x, y] = tip_of(slot);
    EXPECT_TRUE(yellow_near(*shown, x, y)) << "the pointer's tip at (" << x << ", " << y << ")";
    EXPECT_TRUE(yellow_near(*shown, (459 + x) / 2, (199 + y) / 2)) << "the pointer's shaft";
}

INSTANTIATE_TEST_SUITE_P(Slots, ControlCharacterSlots, ::testing::Values(3, 10, 13, 17, 19),
                         [](const auto& info) { return "Slot" + std::to_string(info.param); });

}  // namespace
