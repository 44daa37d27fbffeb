// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/status_line.h"

#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace mc {

std::string status_text(const carousel& model, const std::optional<time_of_day>& clock, double requests_per_second) {
    char text[160];
    std::snprintf(text, sizeof text, "slot %2u  %+4ld rpm  energy %3u %%  motor %c  sensed %c  %s  %4.0f req/s",
                  model.slot(), std::lround(model.speed() * 60), model.energy(), model.motor_direction(),
                  model.sensed_direction(), model.stop_armed() ? "stop armed" : "no stop   ", requests_per_second);
    std::string line = text;
    if (clock) {
        std::snprintf(text, sizeof text, "  %02u:%02u:%02u", clock->hour, clock->minute, clock->second);
        line += text;
    }
    return line;
}

std::string replay_status_text(std::int64_t position_ns, std::int64_t length_ns, double requests_per_second) {
    char text[96];
    std::snprintf(text, sizeof text, "replay  %.3f s of %.3f s  %4.0f req/s", static_cast<double>(position_ns) / 1e9,
                  static_cast<double>(length_ns) / 1e9, requests_per_second);
    return text;
}

namespace {

void write_all(int fd, const std::string& text) {
    // The status line is a courtesy: a terminal that does not take it is no reason to stop.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Asked each time: a job moves between foreground and background with the shell's fg and bg.
bool status_line::in_foreground() const {
    const pid_t foreground = tcgetpgrp(fd_);
    return foreground >= 0 && foreground == getpgrp();
}

void status_line::show(const std::string& text) {
    if (!in_foreground()) {
        shown_ = false;
        return;
    }
    // Longer than the terminal is wide, the line would wrap and \r could no longer rewrite it.
    std::string fitted = text;
    winsize size{};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && fitted.size() >= size.ws_col)
        fitted.resize(size.ws_col - 1u);
    write_all(fd_, "\r" + fitted + "\033[K");
    shown_ = true;
}

void status_line::clear() {
    if (shown_ && in_foreground()) write_all(fd_, "\r\033[K");
    shown_ = false;
}

}  // namespace mc
