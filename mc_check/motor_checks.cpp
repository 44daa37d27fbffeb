// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/motor_checks.h"

#include <algorithm>
#include <optional>

#include "mc_check/line.h"
#include "mc_check/progress.h"
#include "mc_check/slot_motion.h"
#include "mc_check/text.h"
#include "protocol/protocol.h"

namespace mc_check {

namespace {

constexpr std::uint8_t TURNING_ENERGY = 30;
// A turn counts once the slot has moved this far the commanded way: more than any wobble of a
// carousel at rest, and about a sixth of a second at 30 %.
constexpr int TURN_SLOTS = 6;
// From standstill, a carousel at 30 % has moved that far within half a second; a slow one is
// given four times that.
constexpr double TURN_LIMIT_S = 2.0;
// From 30 % a carousel coasts to a standstill in about a second.
constexpr double REST_LIMIT_S = 4.0;
// From anywhere to slot 0 at the ramp's lowest step, 20 % energy: a revolution takes 4.5 s.
constexpr double STOP_LIMIT_S = 6.0;

// A stop of mc_check cuts the motor checks: a Ctrl-Z switched the motor off, a kill -STOP left
// it running unwatched. They begin again from the start, this many times in all; then their
// promises are left unchecked.
constexpr int MOTOR_ATTEMPTS = 3;
int stops_before_this_attempt = 0;

bool cut_by_a_stop() { return stops_so_far() != stops_before_this_attempt; }

// The phase cannot go on: the MC stopped answering or floods the line, the line went away,
// mc_check was stopped, or the check is to end.
bool interrupted(const conversation& c, record& r) {
    if (c.leaving() || cut_by_a_stop()) return true;
    if (r.flood.seen) {
        r.motor.aborted = "the MC flooded the line during the motor checks";
    } else if (r.line_gone) {
        r.motor.aborted = "the line went away during the motor checks";
    } else if (!c.answering()) {
        r.motor.aborted = "the MC stopped answering during the motor checks";
    } else {
        return false;
    }
    return true;
}

// The slot last read, for the moves that follow.
int last_slot(const record& r) {
    for (auto it = r.readings.rbegin(); it != r.readings.rend(); ++it)
        if (it->slot >= 0) return it->slot;
    return -1;
}

// Follows the readings' moves: how far, and whether they passed slot 0.
struct motion {
    int slot;
    int net = 0;
    bool wrapped_right = false;
    bool wrapped_left = false;
    int direction = 0;

    void take(const reading& now) {
        if (now.direction != 0) direction = now.direction;
        if (now.slot < 0) return;
        if (slot >= 0) {
            const int step = slot_step(slot, now.slot);
            net += step;
            if (wraps(slot, now.slot)) (step > 0 ? wrapped_right : wrapped_left) = true;
        }
        slot = now.slot;
    }
};

// Reads until the slot has stood still for the rest window: the slot it stands at, or none when
// it still moved at the limit or the phase was interrupted.
std::optional<int> standstill(conversation& c, record& r, double limit_s) {
    const double start = now();
    rest_watch watch(last_slot(r), start);
    while (now() - start < limit_s) {
        const reading at = c.read_slot_and_direction();
        if (interrupted(c, r)) return std::nullopt;
        if (const auto rest = watch.take(at)) return rest;
    }
    return std::nullopt;
}

// Direction and energy, then readings until the carousel has moved the commanded way.
bool turn(conversation& c, record& r, char way, turn_phase& phase) {
    c.read_slot_and_direction();
    if (interrupted(c, r)) return false;
    motion m{last_slot(r)};
    const double start = now();
    phase.checked = true;
    c.command({protocol::DIRECTION, static_cast<std::uint8_t>(way)}, true);
    c.command({protocol::ENERGY, TURNING_ENERGY}, true);
    while (now() - start < TURN_LIMIT_S) {
        m.take(c.read_slot_and_direction());
        if (interrupted(c, r)) return false;
        const bool far_enough = way == protocol::RIGHT ? m.net >= TURN_SLOTS : m.net <= -TURN_SLOTS;
        if (far_enough && m.direction == way) {
            phase.turned = true;
            break;
        }
    }
    phase.net_slots = m.net;
    phase.seconds = now() - start;
    phase.wrap_seen = way == protocol::RIGHT ? m.wrapped_right : m.wrapped_left;
    return true;
}

// The panel's next ramp step for the slot, if the energy is above it.
std::optional<std::uint8_t> ramp_energy(int slot, std::uint8_t energy) {
    const std::uint8_t lower = protocol::ramp_energy(slot, energy);
    if (lower < energy) return lower;
    return std::nullopt;
}

void send_energy(conversation& c, std::uint8_t energy, int slot, stop_phase& stop) {
    c.command({protocol::ENERGY, energy}, false);
    stop.ramp += format("%s%u at %d", stop.ramp.empty() ? "" : ", ", static_cast<unsigned>(energy), slot);
}

// The rest at slot 0, after the panel's energy 0 there: the MC brakes at slot 0 itself, so a
// carousel that it did not brake coasts on past it.
void judge_rest_at_slot_0(conversation& c, record& r, stop_phase& stop, double start) {
    const std::optional<int> rest = standstill(c, r, REST_LIMIT_S);
    stop.seconds = now() - start;
    if (rest == 0) {
        stop.at_rest_at_0 = true;
    } else if (rest) {
        stop.failure = format("came to rest at slot %d, not 0", *rest);
    } else if (!c.ended()) {
        stop.failure = "still turning after slot 0";
    }
}

// The carousel, turning right, has the whole ramp still ahead of it: an 's' that reaches the MC
// at slot 0 itself arms the brake for the next pass, one revolution later, while the panel's
// energy 0 goes out at once.
bool before_the_ramp(int slot) {
    int lowering_from = 0;  // slots before slot 0: the first step below the turning energy
    for (const protocol::ramp_step& step : protocol::STOP_RAMP)
        if (step.energy < TURNING_ENERGY) lowering_from = std::max(lowering_from, step.nearer_than);
    return slot > 0 && protocol::slots_to_0(slot) >= lowering_from;
}

// Turning on until the ramp is ahead: false when the phase was interrupted or that took too long.
bool wait_for_the_ramp_ahead(conversation& c, record& r) {
    const double start = now();
    motion m{last_slot(r)};
    while (!before_the_ramp(m.slot)) {
        if (now() - start >= STOP_LIMIT_S) {
            r.motor.stop.failure = format("the slots before the ramp not reached in %.0f s", STOP_LIMIT_S);
            return false;
        }
        m.take(c.read_slot_and_direction());
        if (interrupted(c, r)) return false;
        if (m.wrapped_right) r.motor.right.wrap_seen = true;
    }
    return true;
}

// 's' while turning right at 30 %, with the ramp ahead, then the panel's ramp down to slot 0 and
// energy 0 there.
void stop_at_slot_0(conversation& c, record& r) {
    stop_phase& stop = r.motor.stop;
    stop.checked = true;
    if (!wait_for_the_ramp_ahead(c, r)) return;
    motion m{last_slot(r)};
    std::uint8_t energy = TURNING_ENERGY;
    const double start = now();
    c.command({protocol::STOP_AT_SLOT_0}, false);
    while (now() - start < STOP_LIMIT_S) {
        const int before = m.slot;
        m.take(c.read_slot_and_direction());
        if (interrupted(c, r)) return;
        if (m.wrapped_right) r.motor.right.wrap_seen = true;
        if (m.slot == 0) {
            send_energy(c, 0, 0, stop);
            judge_rest_at_slot_0(c, r, stop, start);
            return;
        }
        if (m.wrapped_right) {
            stop.failure = format("passed slot 0 without a stop: %d -> %d", before, m.slot);
            return;
        }
        if (m.slot < 0) continue;
        if (const auto lower = ramp_energy(m.slot, energy)) {
            energy = *lower;
            send_energy(c, energy, m.slot, stop);
        }
    }
    stop.failure = format("slot 0 not reached in %.0f s", STOP_LIMIT_S);
}

// Energy 0, and readings until the carousel rests.
bool come_to_rest(conversation& c, record& r) {
    rest_phase& rest = r.motor.rest;
    rest.checked = true;
    const double start = now();
    c.command({protocol::ENERGY, 0}, true);
    const std::optional<int> slot = standstill(c, r, REST_LIMIT_S);
    rest.seconds = now() - start;
    if (slot) {
        rest.at_rest = true;
        rest.slot = *slot;
    }
    rest.cut_short = interrupted(c, r);
    return !rest.cut_short;
}

// Left, rest, right and the stop at slot 0, each said before it begins.
void turn_rest_turn_and_stop(conversation& c, record& r) {
    announce(format("turning left at %u %% energy", static_cast<unsigned>(TURNING_ENERGY)));
    if (!turn(c, r, protocol::LEFT, r.motor.left)) return;
    announce("energy 0: waiting for the carousel to come to rest");
    if (!come_to_rest(c, r)) return;
    announce(format("turning right at %u %% energy", static_cast<unsigned>(TURNING_ENERGY)));
    if (!turn(c, r, protocol::RIGHT, r.motor.right)) return;
    announce(format("'%c': stopping at slot 0 with the panel's ramp", protocol::STOP_AT_SLOT_0));
    stop_at_slot_0(c, r);
}

// The motor off, for a kill -STOP left it on, and the carousel at rest, as at the first start.
void settle_after_a_stop(conversation& c, record& r) {
    stops_before_this_attempt = stops_so_far();
    c.command({protocol::ENERGY, 0}, false);
    standstill(c, r, REST_LIMIT_S);
}

motor_record motor_checks_begun() {
    motor_record m;
    m.run = true;
    return m;
}

}  // namespace

void check_motor(conversation& c, record& r) {
    r.motor = motor_checks_begun();
    for (int attempt = 1;; ++attempt) {
        stops_before_this_attempt = stops_so_far();
        turn_rest_turn_and_stop(c, r);
        if (!cut_by_a_stop() || c.ended()) break;
        r.motor = motor_checks_begun();
        if (attempt == MOTOR_ATTEMPTS) {
            r.motor.not_checked = format("mc_check was stopped %d times during the motor checks", attempt);
            c.command({protocol::ENERGY, 0}, false);
            break;
        }
        announce("mc_check was stopped: the motor checks begin again");
        settle_after_a_stop(c, r);
    }
    if (!c.answering() && !c.ended()) c.try_the_other_request();
}

}  // namespace mc_check
