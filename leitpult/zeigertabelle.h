// SPDX-License-Identifier: GPL-2.0-or-later
// The dial's pointer table, stored: the same 96 rows that the panel computes where long double
// has the x87's 64-bit significand.
#pragma once

extern const int ZEIGERTABELLE[96][6];  // per slot: tip x, y, corner 1 x, y, corner 2 x, y
