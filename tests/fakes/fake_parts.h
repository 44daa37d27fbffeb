// SPDX-License-Identifier: GPL-2.0-or-later
// How the parts of the test platform reach each other: test_platform::reset() puts each part
// back, and the fake clock's delay() notes its wait in the serial line's log.
#pragma once

void test_platform_reset_clock();
void test_platform_reset_line();
void test_platform_reset_terminal();

// Appends a delay of ms to the line's log.
void test_platform_log_delay(unsigned ms);
