// SPDX-License-Identifier: GPL-2.0-or-later
// Deadlines on the monotonic clock, for the platform's waits: neither a signal nor a change of
// the time of day shortens or stretches them.
#pragma once

#include <cerrno>
#include <time.h>

inline timespec deadline_after(unsigned ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1'000'000;
    if (t.tv_nsec >= 1'000'000'000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1'000'000'000;
    }
    return t;
}

// Whole milliseconds left, rounded up so that a poll() with it does not wake early; 0 when past.
inline int ms_until(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) return 0;
    return int((ns + 999'999) / 1'000'000);
}

inline void sleep_until(const timespec& deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
