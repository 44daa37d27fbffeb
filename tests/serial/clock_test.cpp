// SPDX-License-Identifier: GPL-2.0-or-later
// The real clock: the time of day and the millisecond wait.
#include "platform/host/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace {

int seconds_of_day(int hour, int minute, int second) { return (hour * 60 + minute) * 60 + second; }

TEST(Clock, TimeOfDayIsTheLocalTime) {
    const std::time_t before = std::time(nullptr);
    dostime_t t{};
    _dos_gettime(&t);
    std::tm local{};
    localtime_r(&before, &local);
    const int apart =
        seconds_of_day(t.hour, t.minute, t.second) - seconds_of_day(local.tm_hour, local.tm_min, local.tm_sec);
    // The reference second is read first, so the clock may already show the next one: 0 or 1
    // apart. Across midnight 23:59:59 is 86399 and 00:00:00 is 0, which gives -86399.
    EXPECT_TRUE(apart == 0 || apart == 1 || apart == -86399) << apart;
    EXPECT_LT(t.hsecond, 100);
}

TEST(Clock, DelayWaitsAtLeastItsTime) {
    for (unsigned ms : {0u, 1u, 5u}) {
        const auto start = std::chrono::steady_clock::now();
        delay(ms);
        // Only the lower bound is checked, since the scheduler may wake the thread any time later.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    }
}

}  // namespace
