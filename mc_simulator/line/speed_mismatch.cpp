// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/line/speed_mismatch.h"

#include <cstdint>

namespace mc {

namespace {

constexpr int FRAME_BITS = 10;

// Times are counted in ticks of 1 / (2 * send_baud * receive_baud) seconds, so that the bit
// edges of both speeds and the middles of the receiver's bits are whole numbers: sampling right
// on an edge then always reads the new bit, never one chosen by rounding.
class frame_on_the_line {
public:
    frame_on_the_line(std::uint8_t byte, unsigned send_baud, unsigned receive_baud)
        : byte_(byte), send_bit_(2 * std::int64_t{receive_baud}), receive_bit_(2 * std::int64_t{send_baud}) {}

    std::int64_t receive_bit() const { return receive_bit_; }

    // The line's level at the tick: idle high before and after the frame.
    bool level(std::int64_t tick) const {
        if (tick < 0) return true;
        const std::int64_t bit = tick / send_bit_;
        if (bit == 0) return false;
        if (bit <= 8) return (byte_ >> (bit - 1)) & 1;
        return true;
    }

    // The first fall of the line from 1 to 0 at or after the tick; -1 when there is none left.
    std::int64_t next_fall(std::int64_t from) const {
        for (std::int64_t bit = (from + send_bit_ - 1) / send_bit_; bit < FRAME_BITS; ++bit) {
            const std::int64_t edge = bit * send_bit_;
            if (edge >= from && level(edge - 1) && !level(edge)) return edge;
        }
        return -1;
    }

private:
    std::uint8_t byte_;
    std::int64_t send_bit_;
    std::int64_t receive_bit_;
};

}  // namespace

received_bytes as_received(std::uint8_t byte, unsigned send_baud, unsigned receive_baud) {
    received_bytes received;
    if (send_baud == receive_baud) {
        received.bytes[received.count++] = byte;
        return received;
    }
    const frame_on_the_line line(byte, send_baud, receive_baud);
    const std::int64_t half_bit = line.receive_bit() / 2;
    for (std::int64_t fall = line.next_fall(0); fall >= 0 && received.count < received.bytes.size();) {
        const std::int64_t middle_of_start = fall + half_bit;
        if (line.level(middle_of_start)) {
            fall = line.next_fall(middle_of_start);
            continue;
        }
        std::uint8_t taken = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (line.level(middle_of_start + (bit + 1) * line.receive_bit())) taken |= std::uint8_t(1u << bit);
        received.bytes[received.count++] = taken;
        fall = line.next_fall(middle_of_start + 9 * line.receive_bit());
    }
    return received;
}

}  // namespace mc
