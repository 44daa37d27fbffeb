// SPDX-License-Identifier: GPL-2.0-or-later
// When bytes nobody asked for are a flood: more than FLOOD_BYTES of them within FLOOD_S, 1000 a
// second and more. An MC that chatters sends a byte now and then, and one at a wrong speed a few bytes to
// each request; one that floods the line sends on its own as fast as the line goes, and the motor
// must go off at once: at the line's 5760 bytes a second, a flood is found within 20 ms.
#pragma once

#include <array>
#include <cstddef>

namespace mc_check {

constexpr double FLOOD_S = 0.1;
constexpr std::size_t FLOOD_BYTES = 100;
// After mc_check went on from a stop, the bytes that came meanwhile are read at once, as fast as
// a flood: those read this soon after it tell no rate.
constexpr double AFTER_A_STOP_S = 0.1;

class flood_watch {
public:
    // A byte nobody asked for, at the time it was read: true once it and the FLOOD_BYTES before it
    // came within FLOOD_S.
    bool take(double at);
    // mc_check went on from a stop at `at`: what it reads now had waited.
    void went_on(double at);

private:
    // When the last FLOOD_BYTES bytes came: a ring, counted_ in all since counting began.
    std::array<double, FLOOD_BYTES> at_{};
    std::size_t counted_ = 0;
    double counting_from_ = 0;
};

}  // namespace mc_check
