// SPDX-License-Identifier: GPL-2.0-or-later
// What the check saw on the line: every request and its reply, the bytes nobody asked for, the
// quiet windows, the time of day sent, the slot readings and the motor's phases. The checks fill
// it in as they talk to the MC; the promises are judged from it afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace mc_check {

// A reply after the MC's reply window is late, and one after the panel gave up
// (protocol::PANEL_GIVES_UP_S) is taken for none.

// One request and what came back.
struct exchange {
    char request = 0;  // 'w' or 'l'
    double sent_at = 0;
    // The first byte and how long after the request it came; none when nothing came in the wait.
    std::optional<std::uint8_t> reply;
    double reply_after = 0;
    // More bytes came right behind the first: which of them is the reply cannot be told, so the
    // value is not judged; the bytes count as unasked.
    bool ambiguous = false;
    // No reply, because the line went away in the wait: that says nothing about the MC's timing.
    bool lost_with_the_line = false;
    // Sent at the panel's pace, the next request right behind the reply: a byte nobody asked for
    // makes every later reply that of the request before, as it does for the panel, so only the
    // reply's timing is judged.
    bool at_the_panels_pace = false;

    bool answered_in_time() const { return reply && reply_after <= protocol::REPLY_WINDOW_S; }
};

struct unasked_byte {
    double at;
    std::uint8_t byte;
    std::string where;  // "in a quiet window", "after 'u'", "behind the reply to 'w'", ...
};

// One reading of slot and direction: a 'w' and the 'l' behind it.
struct reading {
    double at;      // when the slot came
    int slot;       // 0..95, or -1 when the reply was missing, ambiguous or out of range
    int direction;  // 'r' or 'l', or 0 when the reply was missing, ambiguous or another byte
    // mc_check was stopped since the reading before: the carousel may have moved any way meanwhile
    // (a kill -STOP leaves the motor on), so the move to this one is not judged.
    bool after_a_stop = false;
};

// The time of day sent with 'u', and whether anything came back in the window after it.
struct time_of_day_sent {
    int hour, minute, second;
    int bytes_after;          // bytes in the quiet window after it
    bool next_request_taken;  // the request after it was answered: its 3 argument bytes were taken
};

struct turn_phase {
    bool checked = false;
    bool turned = false;  // moved the commanded way, with that direction reported
    int net_slots = 0;    // moved since the command, positive to the right
    double seconds = 0;   // from the command to the verdict
    bool wrap_seen = false;
};

struct rest_phase {
    bool checked = false;
    bool at_rest = false;
    bool cut_short = false;  // the MC stopped answering, or the check was to end
    int slot = -1;
    double seconds = 0;  // from 'e' 0 until the slot stood still
};

struct stop_phase {
    bool checked = false;
    bool at_rest_at_0 = false;
    std::string ramp;     // the energy steps and the slots they were sent at: "25 at 91, 20 at 94"
    std::string failure;  // what went wrong instead
    double seconds = 0;   // from 's' to the rest at slot 0
};

struct motor_record {
    bool run = false;
    std::string not_run;      // why the motor checks were not run, when they were not
    std::string not_checked;  // why they could not be finished, by no fault of the MC
    std::string aborted;  // why they stopped half-way
    turn_phase right, left;
    stop_phase stop;
    rest_phase rest;
};

struct speed_search {
    bool run = false;
    std::vector<unsigned> tried;
    std::optional<unsigned> answering;  // the speed that answered sensibly
    std::string answers;                // what it answered: "'l' -> 'r', 'w' -> 0, 'l' -> 'r'"
};

// Bytes nobody asked for at a rate no chattering MC reaches: the MC sends on its own, and the
// check ends with the motor off.
struct flood_seen {
    bool seen = false;
    double at = 0;
    double bytes_per_second = 0;  // measured once the motor was off, with nothing asked
};

// The requests at the panel's pace, back to back as the panel sends them: those answered in time
// and how long they took.
struct load_phase {
    bool run = false;
    int requests = 0;
    double seconds = 0;
};

// The unasked bytes kept as examples; those beyond are counted only.
constexpr std::size_t UNASKED_KEPT = 64;

struct record {
    std::vector<std::uint8_t> stale;  // waiting in the line before the check began: not counted
    std::vector<exchange> exchanges;
    // The first UNASKED_KEPT bytes nobody asked for; unasked_count counts them all.
    std::vector<unasked_byte> unasked;
    std::size_t unasked_count = 0;
    std::vector<reading> readings;
    std::vector<time_of_day_sent> times;
    int quiet_windows = 0;
    double quiet_seconds = 0;
    int commands = 0;
    bool quick = false;
    motor_record motor;
    speed_search speed;
    load_phase load;
    flood_seen flood;
    bool line_gone = false;  // the line went away (hung up, the adapter pulled) during the check
    // The requests in rounds and at the panel's pace were made to their end: promises 1 to 4 and
    // 8 can be judged, whatever comes after.
    bool requests_done = false;
    bool interrupted = false;  // a request to leave ended the check early
    double duration = 0;

    void note_unasked(const unasked_byte& u) {
        ++unasked_count;
        if (unasked.size() < UNASKED_KEPT) unasked.push_back(u);
    }
};

}  // namespace mc_check
