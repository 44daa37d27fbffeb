// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated MC's --log file (or a trace of the panel's) read back, as the tests look at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The facts of the log's first header line.
struct log_header {
    std::int64_t clock_ns;             // the simulator's start, time 0 of the log, on CLOCK_MONOTONIC
    std::int64_t carry_to_panel_ns;    // what the line takes to carry a byte toward the panel
    std::int64_t carry_from_panel_ns;  // and from it, beyond the byte's own time
};

// The header, the panel's commands by position, the replies, and every byte both ways.
struct line_traffic {
    std::optional<log_header> header;  // none while the simulator has not written it yet
    struct command {
        std::vector<std::uint8_t> bytes;  // command byte and its arguments
        int last_slot;                    // the slot the MC had reported last before it, or -1
        std::int64_t at_ns;               // when its first byte came in, on CLOCK_MONOTONIC
    };
    struct request {
        char kind;             // 'w' or 'l'
        std::size_t position;  // index of the request in from_panel
    };
    std::vector<command> commands;         // everything but the requests 'w' and 'l'
    std::vector<int> slots;                // every reply to 'w', in order
    std::vector<int> directions;           // every reply to 'l', in order
    std::vector<request> requests;         // the requests, in order
    std::vector<std::uint8_t> from_panel;  // every byte the panel sent, in order
    std::vector<double> from_panel_ms;     // when each came in, in ms since the simulator's start
    std::vector<std::uint8_t> to_panel;    // every byte the MC sent: replies and unasked bytes
};

// A last line that the simulator may still be writing is left out; the runs of a log that holds
// several follow each other. Throws std::runtime_error when the first line is no header of the
// trace or a line is of no form of it.
line_traffic read_traffic(const std::string& log_path);

}  // namespace e2e
