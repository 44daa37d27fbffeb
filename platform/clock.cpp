// The time of day from the system's real-time clock, and waits that sleep.
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

void _dos_gettime(dostime_t* t) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    t->hour = static_cast<unsigned char>(local.tm_hour);
    t->minute = static_cast<unsigned char>(local.tm_min);
    // A leap second reads as second 60; the PC's clock has no such second.
    t->second = static_cast<unsigned char>(local.tm_sec > 59 ? 59 : local.tm_sec);
    t->hsecond = static_cast<unsigned char>(now.tv_nsec / 10'000'000);
}

// Sleeps to a deadline on the monotonic clock, so that neither a signal nor a change of the
// time of day shortens or stretches the wait.
void delay(unsigned ms) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += long(ms % 1000) * 1'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
