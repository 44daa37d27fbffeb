// SPDX-License-Identifier: GPL-2.0-or-later
// printf-style text for the report's evidence.
#pragma once

#include <cstdio>
#include <string>

namespace mc_check {

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

}  // namespace mc_check
