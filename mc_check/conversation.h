// SPDX-License-Identifier: GPL-2.0-or-later
// Talking to the MC the way the panel does, with everything that comes back written into the
// record: requests and their replies, commands, the time of day, and quiet windows in which
// nothing may come. Every wait is bounded in time and in the bytes it takes, and looks for a
// request to leave before each byte. An MC that floods the line with bytes nobody asked for, and
// a line that goes away, end the conversation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "mc_check/flood_watch.h"
#include "mc_check/line.h"
#include "mc_check/record.h"

namespace mc_check {

// A window in which the line must stay quiet.
constexpr double QUIET_WINDOW_S = 0.1;

// How the replies are awaited.
enum class pace {
    careful,  // the line is watched behind each reply for bytes that came with it
    panel,    // the next request goes out as soon as the reply is in, as the panel sends it
};

class conversation {
public:
    explicit conversation(record& r) : r_(r) {}

    // Bytes already waiting in the line when the check begins come from before it (a reply the
    // last program did not read): they are noted, not counted.
    void take_stale_bytes();
    // A command with its argument bytes, paced; with listen_after, a quiet window follows it.
    void command(std::initializer_list<std::uint8_t> bytes, bool listen_after);
    // 'u' with the time of day, a quiet window, and a request that shows the MC took all three
    // argument bytes.
    void send_time_of_day();
    void quiet_window();
    // One request and its reply; bytes still waiting before it, or right behind the reply, are
    // unasked.
    exchange request(char kind, pace how = pace::careful);
    // A 'w' and an 'l': one reading of slot and direction.
    reading read_slot_and_direction(pace how = pace::careful);
    // After the first request that went unanswered or came late, one of the other kind, so that
    // both kinds have their verdict: an MC that is silent to 'l' is asked a 'w' too.
    void try_the_other_request();

    // Every request so far was answered in time.
    bool answering() const { return answering_; }
    bool leaving() const;
    // The conversation cannot go on: a request to leave, a flood, or the line gone.
    bool ended() const;

private:
    std::optional<timed_byte> next(double wait_s);
    void listen(double seconds, const std::string& where);
    void take_waiting_bytes(const std::string& where);
    // counted: the byte counts toward a flood; a reply at a wrong speed comes as a few bytes,
    // which are not counted for it.
    void unasked(const timed_byte& byte, const std::string& where, bool counted = true);
    void end_the_flood();

    record& r_;
    bool answering_ = true;
    int stops_at_the_reading_before_ = 0;  // at its start
    flood_watch flood_;
    int stops_at_flood_watch_ = 0;
};

}  // namespace mc_check
