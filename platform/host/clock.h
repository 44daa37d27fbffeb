// SPDX-License-Identifier: GPL-2.0-or-later
// Clock: the PC's time of day and its millisecond wait, and a steady clock for the platform's
// own records.
#pragma once

#include <cstdint>

struct dostime_t {
    unsigned char hour;     // 0..23
    unsigned char minute;   // 0..59
    unsigned char second;   // 0..59
    unsigned char hsecond;  // hundredths, 0..99
};

// The local time of day.
void _dos_gettime(dostime_t* t);
// Waits at least ms milliseconds, sleeping rather than spinning.
void delay(unsigned ms);
// Nanoseconds on a clock that neither a change of the time of day nor a suspend moves back:
// CLOCK_MONOTONIC.
std::int64_t steady_clock_ns();
