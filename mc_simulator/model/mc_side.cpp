// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/model/mc_side.h"

#include "protocol/protocol.h"

namespace mc {

namespace {

// Turns the line's byte stream into calls on the carousel model, which is shared by reference and
// also supplies the clock's time. A request is answered at once from the model; a command with
// arguments is held until its last argument arrives, then executed.
constexpr std::uint64_t SECONDS_PER_DAY = 24 * 60 * 60;
constexpr std::uint64_t STEPS_PER_SECOND = 1000;

}  // namespace

mc_side::mc_side(carousel& model) : model_(model) {}

std::optional<reply> mc_side::receive(std::uint8_t byte) {
    if (command_ != 0) {
        arguments_[arguments_received_++] = byte;
        // Checked right after storing, so the command runs on its last argument's arrival and the
        // index never passes that command's count.
        if (arguments_received_ == static_cast<std::size_t>(protocol::argument_count(command_))) execute();
        return std::nullopt;
    }
    switch (byte) {
    case protocol::SLOT_REQUEST: return reply{byte, model_.slot()};
    case protocol::DIRECTION_REQUEST: return reply{byte, static_cast<std::uint8_t>(model_.sensed_direction())};
    case protocol::STOP_AT_SLOT_0: model_.arm_stop(); return std::nullopt;
    default: break;
    }
    // Bytes that are no command take no arguments and are ignored.
    if (protocol::argument_count(byte) > 0) {
        command_ = byte;
        arguments_received_ = 0;
    }
    return std::nullopt;
}

void mc_side::execute() {
    switch (command_) {
    case protocol::TIME_OF_DAY:
        // Arguments come seconds first: 30, 15, 2 means 02:15:30, or 8130 seconds.
        clock_seconds_at_set_ = arguments_[2] * 3600u + arguments_[1] * 60u + arguments_[0];
        clock_set_at_step_ = model_.elapsed_steps();
        break;
    case protocol::ENERGY: model_.set_energy(arguments_[0]); break;
    case protocol::DIRECTION: model_.set_motor_direction(arguments_[0]); break;
    default: break;
    }
    // Without this the next byte would be stored as another argument instead of being read as a
    // command.
    command_ = 0;
}

void mc_side::abandon_command() { command_ = 0; }

std::optional<time_of_day> mc_side::clock() const {
    if (!clock_seconds_at_set_) return std::nullopt;
    // The remainder wraps at midnight: set to 23:59:59 (86399), 2000 steps later gives 86401, so
    // 00:00:01.
    const std::uint64_t seconds =
        (*clock_seconds_at_set_ + (model_.elapsed_steps() - clock_set_at_step_) / STEPS_PER_SECOND) % SECONDS_PER_DAY;
    return time_of_day{static_cast<unsigned>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
                       static_cast<unsigned>(seconds % 60)};
}

}  // namespace mc
