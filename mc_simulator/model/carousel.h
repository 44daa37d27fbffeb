// SPDX-License-Identifier: GPL-2.0-or-later
// The carousel as the MC sees it: a motor driven with an energy and a direction, friction,
// inertia, and the clock disc whose slots the fork sensor reports to the slot counter.
//
// The model has no clock of its own: it is stepped in fixed steps of one millisecond, so the same
// commands at the same step numbers always give the same slots.
#pragma once

#include <cstdint>

#include "mc_simulator/model/slot_counter.h"

namespace mc {

struct carousel_physics {
    // Energy in percent at or below which the motor cannot overcome friction.
    double friction_energy = 10;
    // Steady speed at 100 % energy, in revolutions per second.
    double full_speed = 2.0;
    // Time constant of the speed's first-order lag, in seconds: 95 % of a change after 3 of them.
    double time_constant = 0.35;
    // Speed below which friction holds a carousel that the motor no longer drives, in rev/s.
    double rest_speed = 0.02;
};

class carousel {
public:
    static constexpr double STEP_SECONDS = 0.001;

    explicit carousel(carousel_physics physics = {});

    // Energy in percent; more than 100 is held at 100.
    void set_energy(unsigned percent);
    // 'r' or 'l'; any other byte keeps the direction in force.
    void set_motor_direction(std::uint8_t direction);
    // The next time slot 0 is reached, the carousel is braked to a standstill there and the
    // energy becomes 0.
    void arm_stop();

    void step();
    void advance(std::uint64_t steps);
    std::uint64_t elapsed_steps() const { return elapsed_steps_; }

    std::uint8_t slot() const { return counter_.slot(); }
    // The direction the sensor sees: the last rotation, 'r' at first.
    char sensed_direction() const { return counter_.direction(); }
    // Revolutions per second, positive in right rotation.
    double speed() const { return speed_; }
    unsigned energy() const { return energy_; }
    char motor_direction() const { return motor_direction_; }
    bool stop_armed() const { return stop_armed_; }

private:
    double drive_speed() const;
    bool at_rest_undriven() const;
    void turn_by(double slots);
    bool pass_slot_edge();
    void brake_at_slot_0();

    carousel_physics physics_;
    slot_counter counter_;
    std::uint64_t elapsed_steps_ = 0;
    unsigned energy_ = 0;
    char motor_direction_ = protocol::RIGHT;
    bool stop_armed_ = false;
    double speed_ = 0;
    // Where the sensor looks within the current slot, 0 at the edge to the slot below, up to 1.
    double position_in_slot_ = 0.5;
};

}  // namespace mc
