// SPDX-License-Identifier: GPL-2.0-or-later
// The test clock: a time of day that moves only when the test or a delay() moves it.
#include "platform/host/clock.h"
#include "tests/fakes/fake_parts.h"
#include "tests/fakes/test_platform.h"

namespace {

constexpr unsigned long long ms_per_day = 24ULL * 60 * 60 * 1000;
constexpr unsigned long long noon_ms = 12ULL * 60 * 60 * 1000;

unsigned long long ms_since_midnight = noon_ms;
// Moves with every advance, never with a setting of the time of day.
unsigned long long steady_ms = 0;

}  // namespace

void test_platform_reset_clock() {
    ms_since_midnight = noon_ms;
    steady_ms = 0;
}

void _dos_gettime(dostime_t* t) {
    const unsigned long long ms = ms_since_midnight;
    t->hour = static_cast<unsigned char>(ms / 3'600'000);
    t->minute = static_cast<unsigned char>(ms / 60'000 % 60);
    t->second = static_cast<unsigned char>(ms / 1000 % 60);
    t->hsecond = static_cast<unsigned char>(ms / 10 % 100);
}

void delay(unsigned ms) {
    test_platform_log_delay(ms);
    test_platform::advance_ms(ms);
}

std::int64_t steady_clock_ns() { return static_cast<std::int64_t>(steady_ms) * 1'000'000; }

namespace test_platform {

void set_time(int hour, int minute, int second, int hsecond) {
    const long long ms = ((hour * 60LL + minute) * 60 + second) * 1000 + hsecond * 10LL;
    ms_since_midnight = static_cast<unsigned long long>(ms) % ms_per_day;
}

void advance_ms(unsigned ms) {
    ms_since_midnight = (ms_since_midnight + ms) % ms_per_day;
    steady_ms += ms;
}

unsigned long long now_ms() { return ms_since_midnight; }

}  // namespace test_platform
