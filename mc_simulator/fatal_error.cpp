// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/fatal_error.h"

#include <cstring>

namespace mc {

// The number is passed in, so an errno saved earlier can be described.
std::string system_error_text(const std::string& what, int error_number) {
    return what + ": " + std::strerror(error_number);
}

}  // namespace mc
