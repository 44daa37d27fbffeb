// SPDX-License-Identifier: GPL-2.0-or-later
// The panel as the tests start it: its command line, and the keys that get it turning with the
// commands it sends for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/keys.h"

namespace e2e {

// Without a window, on the device, with a snapshot at its end when one is named.
std::vector<std::string> panel_args(const std::string& device, const std::string& snapshot = "");
// The keys that set the direction right and then the energy up to the given value, and the
// commands the panel sends for them.
std::string turning_keys(int energy);
std::vector<std::vector<std::uint8_t>> turning_commands(int energy);
// Whether a session's commands begin as the panel's start does: the time of day, then energy 0.
bool begins_with_start_up(const std::vector<std::vector<std::uint8_t>>& commands);
// A session's commands without those of its start. Left whole when they do not begin so, for the
// comparison to show it.
std::vector<std::vector<std::uint8_t>> after_start_up(std::vector<std::vector<std::uint8_t>> commands);

}  // namespace e2e
