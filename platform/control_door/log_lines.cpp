// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/control_door/log_lines.h"

namespace control_door {

// Gathers lines in one bounded text: add queues or counts them, due hands the text out and written
// cuts off what has gone. add and due first start a new second when one has passed, which also
// queues the summary.
void log_lines::begin_second_if_over(clock::time_point now) {
    if (now - second_began_ < std::chrono::seconds(1)) return;
    second_began_ = now;
    taken_this_second_ = 0;
    sum_up();
}

void log_lines::sum_up() {
    if (left_out_ == 0) return;
    const std::string summary = prefix_ + "control: " + std::to_string(left_out_) + " lines left out\n";
    if (!room_for(summary.size())) return;  // told with a larger count once there is room
    pending_ += summary;
    left_out_ = 0;
}

void log_lines::add(const std::string& line, clock::time_point now, bool needed) {
    begin_second_if_over(now);
    const std::size_t bytes = prefix_.size() + line.size() + 1;
    // The room is checked for needed lines too, so a full buffer leaves out even those.
    if ((!needed && taken_this_second_ >= LINES_A_SECOND) || !room_for(bytes)) {
        ++left_out_;
        return;
    }
    if (!needed) ++taken_this_second_;
    pending_ += prefix_ + line + "\n";
}

const std::string& log_lines::due(clock::time_point now) {
    begin_second_if_over(now);
    return pending_;
}

}  // namespace control_door
