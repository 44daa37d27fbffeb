// SPDX-License-Identifier: GPL-2.0-or-later
// The MC's side of a recorded run, as the replay plays it: every request the panel sent with the
// reply it got or the silence it met, and the panel's commands, each with its time since the
// panel's first byte on the line. Read from a trace of either end (leitpult --trace or
// mc_simulator --log) line by line, so that only the run that is played is held, and no more of
// it than a bound; free of I/O but for reading the file.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "trace/reader.h"

namespace mc::replay {

// Sixteen bytes, as a long run holds millions of them.
struct recorded_request {
    std::int64_t at_ns = 0;  // when the request went out
    char kind = 0;           // 'w' or 'l'
    // The reply, or none for a request that got none (a timeout, an MC that fell silent).
    std::optional<std::uint8_t> reply;
    // From the request to its reply, in whole microseconds as the trace has its times; a reply
    // later than INT32_MAX us (35 minutes) counts as that late.
    std::int32_t latency_us = 0;

    std::int64_t latency_ns() const { return std::int64_t{latency_us} * 1000; }
};

struct recorded_command {
    std::int64_t at_ns = 0;           // when its command byte went out
    std::vector<std::uint8_t> bytes;  // the command byte and its argument bytes
};

struct recording {
    // In the order they were sent; in pieces, so that growing never holds them twice.
    std::deque<recorded_request> requests;
    std::vector<recorded_command> commands;  // in the order they were sent
    std::int64_t last_reply_ns = 0;
    // The last line of a run that stops without its writer's end mark (its writer was killed, or
    // is still writing); none for a whole run.
    std::optional<std::int64_t> cut_off_after_line;
};

// How much memory the replay gives a run's requests and commands, with what it takes to play
// them: about 2 hours of a panel asking at full pace, some 1900 requests a second.
constexpr std::size_t MOST_RECORDED_BYTES = 320u << 20;
// The latest time since the start of a run that the replay counts, about 31 years: in
// nanoseconds, with the tolerance and the line's times added, it stays far from overflow.
constexpr std::int64_t LATEST_RECORDED_US = 1'000'000'000'000'000;

// A trace that cannot be replayed; the text names the file and the line.
class bad_trace : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Of the trace's runs read from name, the last with bytes on the line, as karussell-plot draws it.
// Refuses a trace without a run, a run whose times go back or pass LATEST_RECORDED_US, one whose
// requests and commands take more than most_bytes, and a played run without a reply; each with
// its line in the whole trace. A run without its end mark is taken up to where it stops.
recording recording_of(const std::vector<trace::run>& runs, const std::string& name,
                       std::size_t most_bytes = MOST_RECORDED_BYTES);
// The same from the file, read line by line.
recording read_recording(const std::string& path, std::size_t most_bytes = MOST_RECORDED_BYTES);

// The memory the replay gives each request and each command, as the bound counts them; an
// argument byte counts one more.
std::size_t bytes_per_request();
std::size_t bytes_per_command();

}  // namespace mc::replay
