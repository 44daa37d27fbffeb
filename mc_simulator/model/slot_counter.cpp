// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/model/slot_counter.h"

namespace mc {

namespace {

// Slot 0 counting up (-96): where an overflow from 0xFFFF lands.
constexpr std::uint16_t RIGHT_RELOAD = 0xFFA0;
// Slot 95 counting down: where an underflow from 0 lands.
constexpr std::uint16_t LEFT_RELOAD = 95;

std::uint16_t negated(std::uint16_t value) { return static_cast<std::uint16_t>(0x10000 - value); }

}  // namespace

// Keeps the slot while changing how the timer encodes it: slot minus 96 in 16 bits for right, the
// plain slot for left. Slot 10 is 0xFFAA turning right; its negation is 86, and 96 - 86 gives 10
// for left.
void slot_counter::sense_direction(char direction) {
    if (direction == direction_) return;
    direction_ = direction;
    if (direction_ == protocol::RIGHT)
        timer_ = negated(static_cast<std::uint16_t>(SLOTS_PER_REVOLUTION - timer_));
    else
        timer_ = static_cast<std::uint16_t>(SLOTS_PER_REVOLUTION - negated(timer_));
}

void slot_counter::count_pulse() {
    const std::uint16_t before = timer_;
    timer_ = static_cast<std::uint16_t>(direction_ == protocol::RIGHT ? before + 1 : before - 1);
    // Turning right, slot 95 is 0xFFFF, so the next pulse overflows and reloads to slot 0; turning
    // left, the pulse after slot 0 reloads to 95.
    if (before == 0xFFFF && timer_ == 0)
        timer_ = RIGHT_RELOAD;
    else if (before == 0 && timer_ == 0xFFFF)
        timer_ = LEFT_RELOAD;
}

std::uint8_t slot_counter::slot() const {
    if (direction_ == protocol::RIGHT) return static_cast<std::uint8_t>(SLOTS_PER_REVOLUTION - negated(timer_));
    return static_cast<std::uint8_t>(timer_);
}

}  // namespace mc
