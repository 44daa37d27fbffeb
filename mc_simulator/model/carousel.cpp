// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/model/carousel.h"

#include <cmath>

namespace mc {

carousel::carousel(carousel_physics physics) : physics_(physics) {}

void carousel::set_energy(unsigned percent) { energy_ = percent > 100 ? 100 : percent; }

void carousel::set_motor_direction(std::uint8_t direction) {
    if (protocol::is_direction(direction)) motor_direction_ = static_cast<char>(direction);
}

void carousel::arm_stop() { stop_armed_ = true; }

// The speed the motor drives towards: the energy beyond the friction threshold, scaled so that
// 100 % gives full speed.
double carousel::drive_speed() const {
    if (energy_ <= physics_.friction_energy) return 0;
    const double magnitude =
        physics_.full_speed * (energy_ - physics_.friction_energy) / (100 - physics_.friction_energy);
    return motor_direction_ == protocol::RIGHT ? magnitude : -magnitude;
}

bool carousel::at_rest_undriven() const { return speed_ == 0 && drive_speed() == 0; }

void carousel::step() {
    ++elapsed_steps_;
    const double drive = drive_speed();
    speed_ += (drive - speed_) * STEP_SECONDS / physics_.time_constant;
    if (drive == 0 && std::abs(speed_) < physics_.rest_speed) speed_ = 0;
    if (speed_ > 0) counter_.sense_direction(protocol::RIGHT);
    if (speed_ < 0) counter_.sense_direction(protocol::LEFT);
    turn_by(speed_ * SLOTS_PER_REVOLUTION * STEP_SECONDS);
}

void carousel::advance(std::uint64_t steps) {
    // A carousel at rest that nothing drives stays where it is: skip the steps.
    if (at_rest_undriven()) {
        elapsed_steps_ += steps;
        return;
    }
    for (std::uint64_t i = 0; i < steps; ++i) step();
}

// Moves the disc under the sensor; every slot edge crossed is one pulse in the direction of the
// motion, which the sensed direction already follows.
void carousel::turn_by(double slots) {
    position_in_slot_ += slots;
    while (position_in_slot_ >= 1) {
        position_in_slot_ -= 1;
        if (!pass_slot_edge()) return;
    }
    while (position_in_slot_ < 0) {
        position_in_slot_ += 1;
        if (!pass_slot_edge()) return;
    }
}

// Counts one pulse; false when an armed stop braked the carousel at the slot it reached.
bool carousel::pass_slot_edge() {
    counter_.count_pulse();
    if (stop_armed_ && counter_.slot() == 0) {
        brake_at_slot_0();
        return false;
    }
    return true;
}

void carousel::brake_at_slot_0() {
    speed_ = 0;
    energy_ = 0;
    stop_armed_ = false;
}

}  // namespace mc
