// SPDX-License-Identifier: GPL-2.0-or-later
// What a UART set to one speed takes from a byte sent at another: the bits are sampled where the
// receiver expects them, so the byte arrives changed, split into several bytes, or not at all.
// The same byte at the same speed arrives as it was sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mc {

// The bytes a receiver takes from one frame. A frame has at most five falling edges (the start
// bit and the data bits' falls from 1 to 0), and each byte taken starts at one of them.
struct received_bytes {
    std::array<std::uint8_t, 5> bytes{};
    std::size_t count = 0;
};

// One 8N1 frame (start bit, 8 data bits least significant first, stop bit) of the byte, sent at
// send_baud on an idle line and sampled by a UART at receive_baud: each byte starts at a fall of
// the line, whose middle of the start bit must still be low (else it was a glitch), and its data
// bits are sampled in the middle of where the receiver expects them. A byte whose stop bit is low
// is taken as sampled, as most UARTs put it in their receive buffer with a framing error.
received_bytes as_received(std::uint8_t byte, unsigned send_baud, unsigned receive_baud);

}  // namespace mc
