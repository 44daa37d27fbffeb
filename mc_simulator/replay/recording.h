// SPDX-License-Identifier: GPL-2.0-or-later
// The MC's side of a recorded run, as the replay plays it: every request the panel sent with the
// reply it got or the silence it met, and the panel's commands, each with its time since the
// panel's first byte on the line. Read from a trace of either end (leitpult --trace or
// mc_simulator --log); free of I/O but for reading the file.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "trace/reader.h"

namespace mc::replay {

struct recorded_request {
    std::int64_t at_ns = 0;  // when the request went out
    char kind = 0;           // 'w' or 'l'
    // The reply, or none for a request that got none (a timeout, an MC that fell silent).
    std::optional<std::uint8_t> reply;
    std::int64_t latency_ns = 0;  // from the request to its reply
};

struct recorded_command {
    std::int64_t at_ns = 0;           // when its command byte went out
    std::vector<std::uint8_t> bytes;  // the command byte and its argument bytes
};

struct recording {
    std::vector<recorded_request> requests;  // in the order they were sent
    std::vector<recorded_command> commands;  // in the order they were sent
    std::int64_t last_reply_ns = 0;
};

// A trace that cannot be replayed; the text names the file and the line.
class bad_trace : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first run of the trace read from name. Refuses a trace without a run, a run whose times go
// back, one without a reply, and one that stops without its writer's end mark (cut off, or
// still being written).
recording recording_of(const std::vector<trace::run>& runs, const std::string& name);
// The same from the file.
recording read_recording(const std::string& path);

}  // namespace mc::replay
