// SPDX-License-Identifier: GPL-2.0-or-later
// The MC's side of a recording played to a new panel: takes the panel's bytes with the times
// they arrive and gives the recorded replies, by time or, strictly, in their order; and keeps
// the panel's commands to compare them with the recorded ones. Free of I/O, so that the tests
// drive it with times of their own. Times are nanoseconds on the simulator's clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mc_simulator/replay/recording.h"
#include "trace/format.h"

namespace mc::replay {

struct player_settings {
    // Replies in their recorded order, one per request, instead of by time.
    bool strict = false;
    // After the end of the recording, again from its beginning instead of silence.
    bool loop = false;
    // How far a command's time may be from the recorded one; also how long after the last
    // recorded reply the recording still answers, for a panel a little behind the recorded one.
    std::int64_t tolerance_ns = 200'000'000;
    // The line's time for one byte: a reply comes no sooner than this after its request.
    std::int64_t byte_time_ns = 0;
};

// What a byte from the panel asks for.
struct played_request {
    char kind = 0;  // 'w' or 'l'
    // The reply and when it is ready to go; none for a recorded silence.
    std::optional<std::uint8_t> reply;
    std::int64_t ready_at_ns = 0;
};

class player {
public:
    player(recording r, player_settings settings);

    // Takes one byte from the panel that arrived at at_ns. Returns the request it makes, if it
    // is one. In strict mode a request that differs from the recording is not answered and
    // sets difference().
    std::optional<played_request> take(std::int64_t at_ns, std::uint8_t byte);
    // The panel closed the line: the next one plays the recording from its beginning again,
    // and its commands are compared afresh.
    void panel_left();
    // Whether the next panel gets the recording afresh once one has left.
    bool loops() const { return settings_.loop; }
    // Whether a panel has sent a byte since the start or since the last one left.
    bool heard_panel() const { return start_ns_.has_value(); }
    // Strict mode: replies in their recorded order, and commands that differ end the replay.
    bool strict() const { return settings_.strict; }

    // The first request that differed from the recording in strict mode, in words.
    const std::optional<std::string>& difference() const { return difference_; }
    // How the panel's commands compare with the recorded ones.
    struct comparison {
        bool agree = false;
        // One line of words: that they match and how many, or the first difference.
        std::string text;
    };
    comparison commands_compared() const;
    // How far into the recording the replay is at at_ns; 0 before the panel's first byte.
    std::int64_t position_ns(std::int64_t at_ns) const;
    std::int64_t length_ns() const { return length_ns_; }

private:
    std::optional<played_request> request(std::int64_t at_ns, char kind);
    const recorded_request* by_time(std::int64_t position_ns, char kind) const;
    const recorded_request* in_order(std::int64_t position_ns, char kind);
    std::int64_t ready_at(std::int64_t at_ns, const recorded_request& recorded) const;

    recording recording_;
    player_settings settings_;
    std::int64_t length_ns_;
    // The requests of each kind in the recording, by their indexes into recording_.requests;
    // four bytes each, as the recording holds no more than MOST_RECORDED_BYTES.
    std::vector<std::uint32_t> slot_requests_;
    std::vector<std::uint32_t> direction_requests_;
    trace::decoder decoder_;
    std::optional<std::int64_t> start_ns_;
    std::uint64_t requests_taken_ = 0;
    std::vector<recorded_command> commands_;
    std::optional<std::string> difference_;
};

// "12.345 s": a time since the panel's first byte, as the messages give it.
std::string seconds_text(std::int64_t ns);
// "'e' 40", "'m' 'r'", "'u' (time of day)", "'s'": a command as the messages give it.
std::string command_text(const std::vector<std::uint8_t>& bytes);

}  // namespace mc::replay
