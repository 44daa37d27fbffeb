// SPDX-License-Identifier: GPL-2.0-or-later
// The key sequences that a terminal sends for the cursor keys, as typed to the panel.
#pragma once

#include <string>

namespace e2e {

inline const std::string CURSOR_UP = "\x1b[A";
inline const std::string CURSOR_DOWN = "\x1b[B";
inline const std::string CURSOR_RIGHT = "\x1b[C";
inline const std::string CURSOR_LEFT = "\x1b[D";

}  // namespace e2e
