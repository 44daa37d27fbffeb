// SPDX-License-Identifier: GPL-2.0-or-later
// One line on a terminal that shows the carousel, rewritten in place a few times a second, only
// while the simulator runs in the terminal's foreground: in the background (started with &, or
// moved there with bg) it would write over the screen of whatever runs in the foreground, such
// as a panel on the same terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mc_simulator/model/carousel.h"
#include "mc_simulator/model/mc_side.h"

namespace mc {

// "slot 42  +63 rpm  energy  40 %  motor r  sensed r  stop armed  812 req/s  12:34:56"
std::string status_text(const carousel& model, const std::optional<time_of_day>& clock, double requests_per_second);
// "replay  12.345 s of 72.001 s  812 req/s": how far into the recording a replay is.
std::string replay_status_text(std::int64_t position_ns, std::int64_t length_ns, double requests_per_second);

class status_line {
public:
    explicit status_line(int fd) : fd_(fd) {}
    ~status_line() { clear(); }
    status_line(const status_line&) = delete;
    status_line& operator=(const status_line&) = delete;

    // Shows the text while the simulator is in the terminal's foreground.
    void show(const std::string& text);
    // Removes the line, so that what is written next starts on a clean line. In the background
    // the line is left: the terminal belongs to another program now.
    void clear();

private:
    bool in_foreground() const;

    int fd_;
    bool shown_ = false;
};

}  // namespace mc
