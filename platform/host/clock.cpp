// SPDX-License-Identifier: GPL-2.0-or-later
// The time of day from the system's real-time clock, and waits that sleep.
#include "platform/host/clock.h"

#include "platform/host/monotonic_time.h"

#include <ctime>

namespace {

// The local time changes only when the system's second does: the conversion, which the panel's
// reply wait asks for thousands of times a second, is done once per second.
const tm& local_time_of(time_t second) {
    static time_t converted = -1;
    static tm local{};
    if (second != converted) {
        localtime_r(&second, &local);
        converted = second;
    }
    return local;
}

}  // namespace

void _dos_gettime(dostime_t* t) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const tm& local = local_time_of(now.tv_sec);
    t->hour = static_cast<unsigned char>(local.tm_hour);
    t->minute = static_cast<unsigned char>(local.tm_min);
    // A leap second reads as second 60; the PC's clock has no such second.
    t->second = static_cast<unsigned char>(local.tm_sec > 59 ? 59 : local.tm_sec);
    t->hsecond = static_cast<unsigned char>(now.tv_nsec / 10'000'000);
}

// Sleeps to a deadline on the monotonic clock, so that neither a signal nor a change of the
// time of day shortens or stretches the wait.
void delay(unsigned ms) { sleep_until(deadline_after(ms)); }

std::int64_t steady_clock_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
