// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/model/faults.h"

namespace mc {

// Decides what goes out in answer to each request, drawing its random choices from a seeded
// generator held by reference. Draws happen only when a fault needs them, so the sequence depends
// on the seed and on the order of requests.
std::uint64_t random_source::next() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t random_source::between(std::uint64_t lowest, std::uint64_t highest) {
    // The range must hold fewer than 2^64 values, or the divisor wraps to 0.
    return lowest + next() % (highest - lowest + 1);
}

reply_faults::reply_faults(reply_fault_settings settings, random_source& random)
    : settings_(settings), random_(random) {}

namespace {

// Any byte but the two direction letters.
std::uint8_t undefined_direction(random_source& random) {
    for (;;) {
        const auto byte = static_cast<std::uint8_t>(random.between(0, 255));
        if (!protocol::is_direction(byte)) return byte;
    }
}

}  // namespace

std::optional<std::uint8_t> reply_faults::answer(const reply& r) {
    ++requests_;
    // With silent_after 3, requests 1 to 3 are answered and the fourth is not; 0 silences the
    // first.
    if (settings_.silent_after && requests_ > *settings_.silent_after) return std::nullopt;
    if (r.request == protocol::SLOT_REQUEST && settings_.bad_slots && random_.one_in(BAD_VALUE_ODDS))
        return static_cast<std::uint8_t>(random_.between(SLOTS_PER_REVOLUTION, 255));
    if (r.request == protocol::DIRECTION_REQUEST && settings_.bad_direction && random_.one_in(BAD_VALUE_ODDS))
        return undefined_direction(random_);
    return r.byte;
}

}  // namespace mc
