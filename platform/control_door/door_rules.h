// SPDX-License-Identifier: GPL-2.0-or-later
// The rules of the control port, free of I/O and of the clock: who may drive the carousel from a
// second station, and for how long. The operator hands out a six-digit code; one pairing with it
// gives the station a token and the lease, which lasts while the station beats at least every
// DEAD_MAN. The server's thread asks these rules under its own lock; the time is passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace control_door {

using clock = std::chrono::steady_clock;

constexpr auto CODE_LIFE = std::chrono::minutes(10);
constexpr int WRONG_CODES_TO_VOID = 5;
constexpr int TRIES_PER_WINDOW = 5;  // pairings each address may try in TRY_WINDOW
constexpr auto TRY_WINDOW = std::chrono::seconds(30);
constexpr auto DEAD_MAN = std::chrono::milliseconds(500);
constexpr int KEYS_PER_SECOND = 20;
constexpr std::size_t MOST_KEYS_A_REQUEST = 64;
constexpr std::size_t TOKEN_BYTES = 16;

// Fills the bytes with randomness that nobody can guess (getrandom in the program).
using random_fill = void (*)(std::uint8_t* bytes, std::size_t count);

// The operator's keys that a station may press; the panel is ended at the panel only.
enum class station_key { up, down, left, right, stop_at_slot_0, emergency_stop };
// "right,up,up": the keys in order; nothing for an empty list, an unknown name, "q", or more
// than MOST_KEYS_A_REQUEST keys.
std::optional<std::vector<station_key>> parse_keys(std::string_view list);

enum class pairing_outcome {
    paired,
    wrong_code,
    code_voided,      // the wrong code that used the code's last chance: a new code is out
    too_many_tries,   // the address tried TRIES_PER_WINDOW times within TRY_WINDOW
    station_present,  // another station holds the lease
};
struct pairing {
    pairing_outcome outcome;
    std::string token;  // hex, only when paired
};

enum class lease_end {
    timeout,          // no beat within DEAD_MAN: the motor goes off
    station_stopped,  // the station let go (its tab hidden or closed)
    panel_ended,
};

enum class key_outcome { taken, not_the_station, too_fast };

class door_rules {
public:
    door_rules(random_fill fill, clock::time_point now);

    // The code to hand out now; a new one after a pairing, after WRONG_CODES_TO_VOID wrong codes,
    // and once CODE_LIFE is over (see code_renewed).
    const std::string& code() const { return code_; }
    // True once after each new code, so that it is printed.
    bool code_renewed();

    pairing pair(std::string_view address, std::string_view code, clock::time_point now);
    // Whether the token is the lease's; compared in constant time.
    bool holds_lease(std::string_view token) const;
    // A beat of the lease's station; false for any other token.
    bool beat(std::string_view token, clock::time_point now);
    // Keys from the station; each request is a beat as well.
    key_outcome keys(std::string_view token, std::size_t count, clock::time_point now);
    // The dead-man: answers timeout once when the lease's last beat was DEAD_MAN old, found now
    // or by an earlier call of any kind, and ends the lease; renews a code whose life is over.
    std::optional<lease_end> check(clock::time_point now);
    // The lease ends (a station's own stop, the panel's end); nothing when none is held.
    std::optional<lease_end> end_lease(lease_end why, clock::time_point now);

    // The address of the station that drives, or nothing.
    const std::optional<std::string>& station() const { return station_; }

private:
    void new_code(clock::time_point now);
    void lapse_if_due(clock::time_point now);
    bool may_try(std::string_view address, clock::time_point now);

    random_fill fill_;
    std::string code_;
    clock::time_point code_made_{};
    bool code_renewed_ = true;
    int wrong_codes_ = 0;
    std::map<std::string, std::vector<clock::time_point>, std::less<>> tries_;
    std::string token_;
    std::optional<std::string> station_;
    clock::time_point last_beat_{};
    std::vector<clock::time_point> recent_keys_;
    std::optional<lease_end> lapsed_;  // found by a call that could not report it
};

}  // namespace control_door
