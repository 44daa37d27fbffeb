// SPDX-License-Identifier: GPL-2.0-or-later
// The panel's commands on the line, as the MC takes them: by position, each command byte
// followed by its argument bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes of the command that starts with this byte, its arguments included.
constexpr std::size_t command_length(std::uint8_t command) {
    switch (command) {
    case 'u': return 4;  // the time of day: second, minute, hour
    case 'e':            // the energy
    case 'm': return 2;  // the direction
    default: return 1;
    }
}
