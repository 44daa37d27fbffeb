// SPDX-License-Identifier: GPL-2.0-or-later
// What a way out sends when it may have cut a command short: the MC takes a command's bytes by
// their position, so a command whose argument bytes did not all go out would take the energy 0
// behind it as its arguments. The rest of the command goes out first, with arguments that change
// nothing, then energy 0. Free of I/O and of allocation: the crash path uses it in a signal
// handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mc_check {

// The longest way out: the time of day's three argument bytes, then 'e' 0.
constexpr std::size_t LONGEST_WAY_OUT = 5;

// The bytes for the way out after the first `sent` bytes of the command went out (sent ==
// length: the command is complete). The rest of a cut command is harmless: 0 for the energy, the
// carousel's present direction for 'm', zeros for the time of day. Returns how many bytes it
// wrote into out, which holds LONGEST_WAY_OUT.
std::size_t way_out_bytes(const std::uint8_t* command, std::size_t length, std::size_t sent, std::uint8_t direction,
                          std::uint8_t* out);

}  // namespace mc_check
