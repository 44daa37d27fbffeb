// SPDX-License-Identifier: GPL-2.0-or-later
// Counting a piece of text in a program's output.
#pragma once

#include <cstddef>
#include <string>

// How often piece occurs in text, overlapping occurrences each counted.
inline std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}
