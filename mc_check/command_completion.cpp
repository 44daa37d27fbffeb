// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/command_completion.h"

namespace mc_check {

std::size_t way_out_bytes(const std::uint8_t* command, std::size_t length, std::size_t sent, std::uint8_t direction,
                          std::uint8_t* out) {
    std::size_t n = 0;
    // With nothing sent the MC awaits no arguments, so filler bytes would be out of place.
    if (sent > 0) {
        // Keeps two places free for 'e' and 0: length 4 with 1 sent gives three fillers, five
        // bytes in all.
        for (std::size_t position = sent; position < length && n + 2 < LONGEST_WAY_OUT; ++position)
            out[n++] = command[0] == 'm' ? direction : 0;
    }
    out[n++] = 'e';
    out[n++] = 0;
    return n;
}

}  // namespace mc_check
