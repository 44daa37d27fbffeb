// SPDX-License-Identifier: GPL-2.0-or-later
// The carousel model: the slot counter's rules, friction, speed and inertia, reversal, and the
// braked stop at slot 0.

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "mc_simulator/model/carousel.h"
#include "mc_simulator/model/slot_counter.h"

namespace {

using mc::carousel;
using mc::slot_counter;

// One step is 1 ms of model time. At the top speed of about 2 rev/s, 192 slots pass per second,
// roughly five steps per slot, so a slot is not skipped between two records.
constexpr int STEPS_PER_SECOND = 1000;

// What one step of the model did: the slot and the sensed direction after it, and the speed.
struct step_record {
    // Runs from 0 to 95 and then wraps.
    std::uint8_t slot;
    char sensed;
    // Signed, in revolutions per second: positive while turning 'r', negative while turning 'l'.
    double speed;
};

// Advances the caller's own model, so successive calls continue one motion. Entry i holds the
// state after i + 1 steps: entry 99 is the state at 0.1 s.
std::vector<step_record> run_for(carousel& model, double seconds) {
    std::vector<step_record> record;
    for (int i = 0; i < static_cast<int>(seconds * STEPS_PER_SECOND); ++i) {
        model.step();
        record.push_back({model.slot(), model.sensed_direction(), model.speed()});
    }
    return record;
}

// Starts from a fresh carousel at slot 0 and drops the record, so a test begins with a model
// already in motion.
carousel turning(char direction, unsigned energy, double seconds) {
    carousel model;
    model.set_motor_direction(static_cast<std::uint8_t>(direction));
    model.set_energy(energy);
    run_for(model, seconds);
    return model;
}

// The slot number after each change, with the direction sensed when it changed.
struct slot_change {
    int from, to;
    char sensed;
};

// The start must be the slot before the first recorded step, otherwise a change made by that step
// is lost or invented. A jump of several slots within one step gives a single entry, which the
// callers' one-slot checks then reject.
std::vector<slot_change> slot_changes(std::uint8_t start, const std::vector<step_record>& record) {
    std::vector<slot_change> changes;
    int previous = start;
    for (const auto& r : record) {
        if (r.slot != previous) changes.push_back({previous, r.slot, r.sensed});
        previous = r.slot;
    }
    return changes;
}

// ---- slot counter ----

TEST(McSimCounter, FollowsTheWorkedSequenceOfTheCountingRules) {
    struct step {
        char input;  // 'z' a pulse, else a sensed direction
        std::uint16_t timer;
        std::uint8_t slot;
    };
    // Sensing 'r', the timer is 0xFFA0 plus the slot and counts up, so 95 is 0xFFFF and the next
    // pulse reloads 0xFFA0. Sensing 'l', the timer is the slot itself and counts down, going from
    // 0 to 95. A change of direction converts the timer but keeps the slot: 0xFFA3 becomes 3, and
    // 95 becomes 0xFFFF.
    const std::vector<step> sequence = {
        {'z', 0xFFA1, 1}, {'z', 0xFFA2, 2}, {'z', 0xFFA3, 3}, {'l', 3, 3},       {'z', 2, 2},
        {'z', 1, 1},      {'z', 0, 0},      {'z', 95, 95},    {'r', 0xFFFF, 95}, {'z', 0xFFA0, 0},
    };
    slot_counter counter;
    ASSERT_EQ(counter.timer(), 0xFFA0);
    ASSERT_EQ(counter.slot(), 0);
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        if (sequence[i].input == 'z')
            counter.count_pulse();
        else
            counter.sense_direction(sequence[i].input);
        EXPECT_EQ(counter.timer(), sequence[i].timer) << "step " << i + 1;
        EXPECT_EQ(counter.slot(), sequence[i].slot) << "step " << i + 1;
    }
}

TEST(McSimCounter, NinetySixPulsesEitherWayComeBackToTheSameCount) {
    for (const char direction : {'r', 'l'}) {
        slot_counter counter;
        counter.sense_direction(direction);
        // Read after the direction is sensed, because sensing 'l' has already converted 0xFFA0 to
        // 0.
        const std::uint16_t start = counter.timer();
        std::vector<int> slots;
        for (int i = 0; i < 96; ++i) {
            counter.count_pulse();
            slots.push_back(counter.slot());
        }
        EXPECT_EQ(counter.timer(), start) << direction;
        for (int i = 0; i < 96; ++i) {
            // To the right the slots run 1, 2, up to 95, then 0. To the left they run 95, 94, down
            // to 0; the outer modulo only matters before the first pulse would give 96.
            const int expected = direction == 'r' ? (i + 1) % 96 : (96 - (i + 1)) % 96;
            ASSERT_EQ(slots[i], expected) << direction << " pulse " << i + 1;
        }
    }
}

TEST(McSimCounter, RepeatedDirectionConvertsNothing) {
    slot_counter counter;
    counter.count_pulse();
    // A new counter already senses 'r', so this is a repeat and must leave the timer alone.
    counter.sense_direction('r');
    EXPECT_EQ(counter.timer(), 0xFFA1);
    counter.sense_direction('l');
    counter.sense_direction('l');
    EXPECT_EQ(counter.timer(), 1);
}

// ---- carousel ----

TEST(McSimCarousel, EnergyUpToTheFrictionThresholdNeverMovesIt) {
    for (const char direction : {'r', 'l'}) {
        for (const unsigned energy : {0u, 1u, 5u, 9u, 10u}) {
            carousel model;
            model.set_motor_direction(static_cast<std::uint8_t>(direction));
            model.set_energy(energy);
            for (const auto& r : run_for(model, 10)) {
                ASSERT_EQ(r.slot, 0) << direction << " at " << energy << " %";
                ASSERT_EQ(r.speed, 0) << direction << " at " << energy << " %";
                // The sensed direction follows actual rotation, not the motor setting, so it stays
                // at the initial 'r' even with the motor set to 'l'.
                ASSERT_EQ(r.sensed, 'r') << direction << " at " << energy << " %";
            }
        }
    }
}

TEST(McSimCarousel, CoastsToRestWhenTheEnergyDropsBelowTheThreshold) {
    carousel model = turning('r', 60, 2);
    ASSERT_GT(model.speed(), 0.5);
    model.set_energy(5);
    run_for(model, 3);
    EXPECT_EQ(model.speed(), 0) << "friction holds it after a few seconds";
    const std::uint8_t resting = model.slot();
    for (const auto& r : run_for(model, 5)) ASSERT_EQ(r.slot, resting);
    EXPECT_EQ(model.sensed_direction(), 'r') << "the last rotation while at rest";
}

TEST(McSimCarousel, SlotChangesByOnePerSlotInTheSensedDirectionAndWraps) {
    for (const char direction : {'r', 'l'}) {
        carousel model;
        model.set_motor_direction(static_cast<std::uint8_t>(direction));
        model.set_energy(70);
        const auto changes = slot_changes(0, run_for(model, 3));
        ASSERT_GT(changes.size(), 2u * 96) << "more than two revolutions";
        int wraps = 0;
        for (const auto& c : changes) {
            ASSERT_EQ(c.sensed, direction);
            // Adding 95 steps back by one without going negative: from slot 0 it gives 95.
            const int expected = direction == 'r' ? (c.from + 1) % 96 : (c.from + 95) % 96;
            ASSERT_EQ(c.to, expected) << "from " << c.from;
            if ((direction == 'r' && c.from == 95) || (direction == 'l' && c.from == 0)) ++wraps;
        }
        // Starting at slot 0, 'r' wraps on changes 96 and 192, and 'l' on changes 1, 97 and 193,
        // so more than 192 changes guarantee at least two wraps.
        EXPECT_GE(wraps, 2) << direction;
    }
}

TEST(McSimCarousel, ReversalPassesThroughStandstill) {
    carousel model = turning('r', 60, 2);
    const std::uint8_t start = model.slot();
    model.set_motor_direction('l');
    const auto record = run_for(model, 3);

    double previous = record.front().speed;
    // The record's size stands for "not found", and the search below keeps only the first negative
    // speed.
    std::size_t first_left = record.size();
    for (std::size_t i = 1; i < record.size(); ++i) {
        ASSERT_LT(std::abs(record[i].speed - previous), 0.02) << "the speed jumped at step " << i;
        if (record[i].speed < 0 && first_left == record.size()) first_left = i;
        previous = record[i].speed;
    }
    ASSERT_LT(first_left, record.size()) << "it never turned left";
    EXPECT_GT(first_left, 100u) << "braking from about 1 rev/s takes a while";
    // The index is valid because the search starts at 1.
    EXPECT_LT(std::abs(record[first_left - 1].speed), 0.02);
    for (std::size_t i = 0; i < first_left; ++i) ASSERT_EQ(record[i].sensed, 'r') << i;
    EXPECT_EQ(record.back().sensed, 'l');
    EXPECT_LT(record.back().speed, -0.5);

    // The slots rise until the standstill and fall after it, one at a time.
    for (const auto& c : slot_changes(start, record)) {
        // The expected step is chosen per change from the sensed direction, since one record holds
        // both directions.
        const int expected = c.sensed == 'r' ? (c.from + 1) % 96 : (c.from + 95) % 96;
        ASSERT_EQ(c.to, expected) << "from " << c.from << " sensed " << c.sensed;
    }
}

TEST(McSimCarousel, ArmedStopEndsAtSlot0AtRestWithEnergy0) {
    for (const char direction : {'r', 'l'}) {
        carousel model = turning(direction, 40, 1.3);
        // The stop needs an arrival from another slot, and the check below relies on slot 0
        // appearing only at the end.
        ASSERT_NE(model.slot(), 0);
        model.arm_stop();
        std::vector<step_record> until_stop;
        // The cap of 10 s of model time keeps a stop that never triggers from hanging the test.
        while (model.stop_armed() && until_stop.size() < 10 * STEPS_PER_SECOND) {
            model.step();
            until_stop.push_back({model.slot(), model.sensed_direction(), model.speed()});
        }
        ASSERT_FALSE(model.stop_armed()) << direction << ": slot 0 never reached";
        EXPECT_EQ(model.slot(), 0);
        EXPECT_EQ(model.speed(), 0);
        EXPECT_EQ(model.energy(), 0u);
        // The last entry is the step that disarmed the stop, so it is left out. Writing i + 1 on
        // the left avoids unsigned wraparound for an empty record.
        for (std::size_t i = 0; i + 1 < until_stop.size(); ++i)
            ASSERT_NE(until_stop[i].slot, 0) << direction << ": passed slot 0 without stopping";
        for (const auto& r : run_for(model, 3)) ASSERT_EQ(r.slot, 0) << direction;
    }
}

TEST(McSimCarousel, StopArmedAtRestWaitsForTheNextArrivalAtSlot0) {
    carousel model;
    model.arm_stop();
    run_for(model, 1);
    EXPECT_TRUE(model.stop_armed()) << "standing at slot 0 is no arrival";
    model.set_energy(50);
    run_for(model, 1);
    EXPECT_TRUE(model.stop_armed());
    // After one second it has left slot 0 but not come round again, so the stop is still pending.
    EXPECT_NE(model.slot(), 0);
    run_for(model, 5);
    EXPECT_FALSE(model.stop_armed());
    EXPECT_EQ(model.slot(), 0);
    EXPECT_EQ(model.energy(), 0u);
}

TEST(McSimCarousel, FullEnergySettlesAtAboutTwoRevolutionsASecond) {
    carousel model;
    model.set_energy(100);
    const auto start_up = run_for(model, 3);
    EXPECT_LT(start_up[99].speed, 1.0) << "inertia: not there after 0.1 s";
    EXPECT_GT(start_up[1499].speed, 1.7) << "nearly there after 1.5 s";
    EXPECT_NEAR(model.speed(), 2.0, 0.2);
    const auto changes = slot_changes(model.slot(), run_for(model, 1));
    // 2 rev/s times 96 slots is 192. The tolerance matches the speed check above, as 0.2 rev/s is
    // 19.2 slots.
    EXPECT_NEAR(static_cast<double>(changes.size()), 192, 20) << "slots in one second";
}

TEST(McSimCarousel, MoreEnergyTurnsFaster) {
    // Starting at 0 makes the first case, 20 %, prove that the carousel moves at all.
    double previous = 0;
    for (const unsigned energy : {20u, 40u, 60u, 80u, 100u}) {
        const double speed = turning('r', energy, 3).speed();
        EXPECT_GT(speed, previous) << energy << " %";
        previous = speed;
    }
}

TEST(McSimCarousel, EnergyAbove100IsHeldAt100AndOddDirectionsKeepTheLastOne) {
    carousel model;
    model.set_energy(150);
    EXPECT_EQ(model.energy(), 100u);
    model.set_motor_direction('l');
    // The values are ints so that the list has a single type and a failure prints a number instead
    // of a raw character.
    for (const int odd : {int{'R'}, int{'L'}, int{'x'}, 0, 255}) {
        model.set_motor_direction(static_cast<std::uint8_t>(odd));
        EXPECT_EQ(model.motor_direction(), 'l') << odd;
    }
    // A valid direction must still be taken after the ignored ones.
    model.set_motor_direction('r');
    EXPECT_EQ(model.motor_direction(), 'r');
}

TEST(McSimCarousel, SkippedStepsAtRestCountTheTime) {
    carousel model;
    model.advance(5000);
    EXPECT_EQ(model.elapsed_steps(), 5000u);
    model.set_energy(50);
    // With energy on, the same call must produce motion as well as count the steps.
    model.advance(1000);
    EXPECT_EQ(model.elapsed_steps(), 6000u);
    EXPECT_GT(model.speed(), 0);
}

}  // namespace
