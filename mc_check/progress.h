// SPDX-License-Identifier: GPL-2.0-or-later
// What the check does next, said before each step that takes a while: a user who waits some
// seconds for the report knows what the check is doing meanwhile.
#pragma once

#include <cstdio>
#include <string>

namespace mc_check {

inline void announce(const std::string& step) {
    std::printf("%s ...\n", step.c_str());
    std::fflush(stdout);
}

}  // namespace mc_check
