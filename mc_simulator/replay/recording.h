// SPDX-License-Identifier: GPL-2.0-or-later
// The MC's side of a recorded run, as the replay plays it: every request the panel sent with the
// reply it got or the silence it met, and the panel's commands, each with its time since the
// panel's first byte on the line. Read from a trace of either end (leitpult --trace or
// mc_simulator --log) line by line, so that only what is played is held, and no more of it than
// a bound; free of I/O but for reading the file.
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
    // The last line of a run that stops without its writer's end mark (its writer was killed, or
    // is still writing); none for a whole run.
    std::optional<std::int64_t> cut_off_after_line;
};

// How much of a run the replay holds: its requests and command bytes together. About 4 hours of
// a panel asking at full pace, in some 230 MB.
constexpr std::size_t MOST_RECORDED_ITEMS = 8'000'000;
// The latest time since the start of a run that the replay counts, about 31 years: in
// nanoseconds, with the tolerance and the line's times added, it stays far from overflow.
constexpr std::int64_t LATEST_RECORDED_US = 1'000'000'000'000'000;

// A trace that cannot be replayed; the text names the file and the line.
class bad_trace : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first run of the trace read from name. Refuses a trace without a run, a run whose times go
// back or pass LATEST_RECORDED_US, one with more than most_items requests and command bytes, and
// one without a reply. A run without its end mark is taken up to where it stops.
recording recording_of(const std::vector<trace::run>& runs, const std::string& name,
                       std::size_t most_items = MOST_RECORDED_ITEMS);
// The same from the file, read no further than the end of its first run.
recording read_recording(const std::string& path, std::size_t most_items = MOST_RECORDED_ITEMS);

}  // namespace mc::replay
