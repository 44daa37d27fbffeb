// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/slot_motion.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace mc_check {

namespace {

// Readings are timed when their reply is read, which may be a millisecond or two off the moment
// the MC read its counter.
constexpr double READING_JITTER_S = 0.002;

std::string move_text(int from, int to, double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%d -> %d in %.1f ms", from, to, seconds * 1000);
    return text;
}

// The direction read after a move must be the move's way, or the one read before it: the
// direction may have changed between the two. A move whose direction after it is unknown (a
// reply that was missing or garbage) is not judged.
bool direction_fits(int step, const reading& before, const reading& after) {
    const int way = step > 0 ? protocol::RIGHT : protocol::LEFT;
    return after.direction == 0 || after.direction == way || before.direction == way;
}

}  // namespace

int slot_step(int from, int to) { return (to - from + SLOTS + SLOTS / 2) % SLOTS - SLOTS / 2; }

bool wraps(int from, int to) {
    const int step = slot_step(from, to);
    return (step > 0 && to < from) || (step < 0 && to > from);
}

int farthest_move(double seconds) {
    return 1 + static_cast<int>(std::floor(TOP_SLOTS_PER_SECOND * (seconds + READING_JITTER_S)));
}

std::optional<int> rest_watch::take(const reading& now) {
    if (now.slot < 0) return std::nullopt;
    if (now.slot != slot_) {
        slot_ = now.slot;
        still_since_ = now.at;
        return std::nullopt;
    }
    if (now.at - still_since_ >= REST_WINDOW_S) return slot_;
    return std::nullopt;
}

sequence_check check_sequence(const std::vector<reading>& readings) {
    sequence_check check;
    const reading* before = nullptr;
    bool stopped_since_before = false;
    for (const reading& now : readings) {
        stopped_since_before = stopped_since_before || now.after_a_stop;
        if (now.slot < 0) continue;
        ++check.readings;
        if (before != nullptr && now.slot != before->slot && !stopped_since_before) {
            const int step = slot_step(before->slot, now.slot);
            const double seconds = now.at - before->at;
            ++check.moves;
            if (std::abs(step) > check.largest) {
                check.largest = std::abs(step);
                check.largest_in = seconds;
            }
            if (std::abs(step) > farthest_move(seconds))
                check.jumps.push_back(move_text(before->slot, now.slot, seconds) + " (at most " +
                                      std::to_string(farthest_move(seconds)) + ")");
            if (!direction_fits(step, *before, now))
                check.against.push_back(std::to_string(before->slot) + " -> " + std::to_string(now.slot) + " with '" +
                                        static_cast<char>(now.direction) + "' reported");
        }
        before = &now;
        stopped_since_before = false;
    }
    return check;
}

}  // namespace mc_check
