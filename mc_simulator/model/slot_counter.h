// SPDX-License-Identifier: GPL-2.0-or-later
// The MC's slot counter: Timer T3 counts the fork sensor's slot pulses, up in right rotation and
// down in left rotation. A change of the sensed direction converts the count to the other way of
// counting, and the overflow/underflow interrupt reloads it, so that it wraps once per revolution.
#pragma once

#include "protocol/protocol.h"

#include <cstdint>

namespace mc {

constexpr int SLOTS_PER_REVOLUTION = protocol::SLOTS;

class slot_counter {
public:
    // The sensor reports the direction 'r' or 'l'; a change converts the count, keeping the slot.
    void sense_direction(char direction);
    // One slot passes the sensor.
    void count_pulse();

    // The slot number that the MC sends to the PC, 0..95.
    std::uint8_t slot() const;
    char direction() const { return direction_; }
    std::uint16_t timer() const { return timer_; }

private:
    // Counting up, slot s is held as -(96 - s), 0xFFA0..0xFFFF; counting down as s itself.
    std::uint16_t timer_ = 0xFFA0;
    char direction_ = protocol::RIGHT;
};

}  // namespace mc
