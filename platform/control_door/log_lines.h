// SPDX-License-Identifier: GPL-2.0-or-later
// The control port's lines for standard error, free of I/O: what is due to be written, so that a
// flood of refusals neither floods the operator's terminal nor waits for one that stopped
// reading. At most LINES_A_SECOND lines each second are taken, and at most HELD_BYTES wait to be
// written; what finds no room is counted and told once a second as "control: N lines left out".
// The lines that hand out a code are taken beyond the second's count, as the operator needs them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace control_door {

constexpr int LINES_A_SECOND = 20;
constexpr std::size_t HELD_BYTES = 16 * 1024;

class log_lines {
public:
    using clock = std::chrono::steady_clock;

    explicit log_lines(std::string prefix) : prefix_(std::move(prefix)) {}
    // A line, without its line end; a code's line with needed.
    void add(const std::string& line, clock::time_point now, bool needed = false);
    // Lines that were left out before they came here.
    void left_out(int count) { left_out_ += count; }
    // The bytes due now, whole lines; the count of those left out once the second is over.
    const std::string& due(clock::time_point now);
    // The first bytes of due() were written.
    void written(std::size_t count) { pending_.erase(0, count); }
    // At the end: the count of those left out is due now, where there is room.
    void sum_up();

private:
    void begin_second_if_over(clock::time_point now);
    bool room_for(std::size_t bytes) const { return pending_.size() + bytes <= HELD_BYTES; }

    const std::string prefix_;  // the program's name before each line, as a message has it
    std::string pending_;
    clock::time_point second_began_{};
    int taken_this_second_ = 0;
    int left_out_ = 0;
};

}  // namespace control_door
