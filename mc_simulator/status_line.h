// One line on a terminal that shows the carousel, rewritten in place a few times a second.
#pragma once

#include <optional>
#include <string>

#include "mc_simulator/model/carousel.h"
#include "mc_simulator/model/protocol.h"

namespace mc {

// "slot 42  +63 rpm  energy  40 %  motor r  sensed r  stop armed  812 req/s  12:34:56"
std::string status_text(const carousel& model, const std::optional<time_of_day>& clock, double requests_per_second);

class status_line {
public:
    explicit status_line(int fd) : fd_(fd) {}
    ~status_line() { clear(); }
    status_line(const status_line&) = delete;
    status_line& operator=(const status_line&) = delete;

    void show(const std::string& text);
    // Removes the line, so that what is written next starts on a clean line.
    void clear();

private:
    int fd_;
    bool shown_ = false;
};

}  // namespace mc
