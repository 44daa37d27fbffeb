// SPDX-License-Identifier: GPL-2.0-or-later
// Faults of the MC for testing the panel: falling silent, slot numbers and directions out of
// range, and bytes nobody asked for. A seeded generator makes every run with the same seed and
// the same traffic give the same faults.
#pragma once

#include <cstdint>
#include <optional>

#include "mc_simulator/model/mc_side.h"

namespace mc {

// splitmix64: small, fast, and the same sequence on every platform.
class random_source {
public:
    explicit random_source(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform in lowest..highest.
    std::uint64_t between(std::uint64_t lowest, std::uint64_t highest);
    // True with the probability 1 / n.
    bool one_in(std::uint64_t n) { return between(1, n) == 1; }

private:
    std::uint64_t state_;
};

struct reply_fault_settings {
    // Requests after which no reply goes out any more; none: always answer.
    std::optional<std::uint64_t> silent_after;
    bool bad_slots = false;
    bool bad_direction = false;
};

class reply_faults {
public:
    // About one reply in this many is spoilt when a bad-value fault is on.
    static constexpr std::uint64_t BAD_VALUE_ODDS = 16;

    reply_faults(reply_fault_settings settings, random_source& random);
    // The byte that goes out in answer to the request, or none once the MC has fallen silent.
    std::optional<std::uint8_t> answer(const reply& r);

private:
    reply_fault_settings settings_;
    random_source& random_;
    std::uint64_t requests_ = 0;
};

// A byte now and then that no request asked for.
class chatter {
public:
    static constexpr std::uint64_t SHORTEST_PAUSE_MS = 200;
    static constexpr std::uint64_t LONGEST_PAUSE_MS = 2000;

    explicit chatter(random_source& random) : random_(random) {}
    std::uint64_t next_pause_ms() { return random_.between(SHORTEST_PAUSE_MS, LONGEST_PAUSE_MS); }
    std::uint8_t next_byte() { return static_cast<std::uint8_t>(random_.between(0, 255)); }

private:
    random_source& random_;
};

}  // namespace mc
