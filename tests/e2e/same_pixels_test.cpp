// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's picture is the same PNG, byte for byte, on every architecture it is built for: a
// session whose end does not depend on timing (the MC stand-in reports one slot throughout),
// compared with the snapshot that the PC made of it. Run in a cross build under its emulator,
// this holds arm64 and armhf to the PC's pixels.

#include "tests/support/child_process.h"
#include "tests/support/mc_stand_in.h"
#include "tests/support/panel_program.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

TEST(SamePixels, SnapshotAfterTheSameSessionIsThePcsPngByteForByte) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({.slot = [](int) { return 37; }, .direction = [](int) { return 'r'; }});
    const std::string snapshot = dir.file("panel.png");
    e2e::process panel(e2e::panel_args(mc.device(), snapshot), dir);
    panel.type("j" + e2e::turning_keys(3));
    const std::size_t commands = 1 + e2e::turning_commands(3).size();  // the time of day first
    ASSERT_TRUE(mc.wait_until([&] { return mc.commands().size() >= commands && mc.requests() >= 20; }, 20s))
        << panel.errors();
    panel.type("q");
    ASSERT_EQ(panel.wait(20s), 0) << panel.errors();

    const std::string reference_path = std::string(REFERENCE_DIR) + "/session_at_slot_37.png";
    const std::string reference = e2e::read_file(reference_path);
    const std::string made = e2e::read_file(snapshot);
    ASSERT_FALSE(reference.empty()) << reference_path;
    ASSERT_FALSE(made.empty()) << "no snapshot: " << panel.errors();
    const auto first_difference = std::mismatch(made.begin(), made.end(), reference.begin(), reference.end());
    EXPECT_EQ(made.size(), reference.size()) << "the PNG's size";
    EXPECT_TRUE(made == reference) << "the PNG differs from " << reference_path << " first at byte "
                                   << (first_difference.first - made.begin());
}

}  // namespace
