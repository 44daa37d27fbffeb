// Clock: the PC's time of day and its millisecond wait.
#pragma once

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
