// SPDX-License-Identifier: GPL-2.0-or-later
// The carousel's motion as the slot readings show it: the step from one reading to the next the
// shorter way round the disc, the wrap past slot 0, and whether a sequence of readings fits the
// directions reported and a speed the carousel can have.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mc_check/record.h"

namespace mc_check {

using protocol::SLOTS;
// The carousel's top speed, 2 revolutions a second at full energy: no reading may jump further
// than that allows.
constexpr double TOP_SLOTS_PER_SECOND = 2 * SLOTS;

// The move from one slot to another the shorter way round, -48..47: positive to the right.
int slot_step(int from, int to);
// Whether that move passed slot 0: to the right from 95 to 0, to the left from 0 to 95.
bool wraps(int from, int to);
// The farthest the carousel can move between two readings that far apart at its top speed,
// with room for the reading times' jitter and for an edge that passed just then.
int farthest_move(double seconds);

// At rest: the slot stands still this long. A carousel that still creeps on at one slot in half
// a second is taken for one at rest.
constexpr double REST_WINDOW_S = 0.5;

// Follows the readings until the slot has stood still for the rest window.
class rest_watch {
public:
    // The slot last read (-1 for none) and the time the watch begins.
    rest_watch(int slot, double since) : slot_(slot), still_since_(since) {}
    // The slot the carousel rests at, once it does.
    std::optional<int> take(const reading& now);

private:
    int slot_;
    double still_since_;
};

struct sequence_check {
    int readings = 0;  // readings with a slot
    int moves = 0;     // of them, those whose slot had changed
    int largest = 0;   // the largest move
    double largest_in = 0;
    std::vector<std::string> jumps;    // "12 -> 40 in 3.1 ms (at most 2)"
    std::vector<std::string> against;  // "55 -> 56 with 'l' reported"
};

// Each move between readings with a slot, against the top speed and against the direction
// reported after it, which must be the move's way unless the one reported before it was: the
// direction may have changed between the two. A move without a direction after it is not judged
// for its way, nor is one across a stop of mc_check.
sequence_check check_sequence(const std::vector<reading>& readings);

}  // namespace mc_check
