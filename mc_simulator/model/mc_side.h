// SPDX-License-Identifier: GPL-2.0-or-later
// The MC's side of the command protocol: one-byte commands, argument bytes taken by their position
// behind the command byte whatever their values, one-byte replies to the two requests only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "mc_simulator/model/carousel.h"

namespace mc {

// The answer to a request: which request ('w' or 'l') and the byte that answers it.
struct reply {
    std::uint8_t request;
    std::uint8_t byte;
    bool operator==(const reply&) const = default;
};

struct time_of_day {
    unsigned hour, minute, second;
    bool operator==(const time_of_day&) const = default;
};

class mc_side {
public:
    explicit mc_side(carousel& model);

    // Takes one byte from the line. Returns the reply when the byte is a request.
    std::optional<reply> receive(std::uint8_t byte);
    // Forgets a command whose argument bytes have not all come: its sender went away.
    void abandon_command();

    // The MC's clock as last set by 'u', running on with the model's time; none before that.
    std::optional<time_of_day> clock() const;

private:
    void execute();

    carousel& model_;
    // The command waiting for argument bytes, 0 while none is.
    std::uint8_t command_ = 0;
    std::array<std::uint8_t, 3> arguments_{};
    std::size_t arguments_received_ = 0;
    std::optional<std::uint64_t> clock_seconds_at_set_;
    std::uint64_t clock_set_at_step_ = 0;
};

}  // namespace mc
