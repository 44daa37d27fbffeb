// SPDX-License-Identifier: GPL-2.0-or-later
// The search for the speed an MC answers at, when its replies at the design's speed are garbage
// or there are none: the common speeds are tried with requests only, which change nothing on
// the MC, and the line is set back to 57600 baud at the end.
#pragma once

#include "mc_check/record.h"

namespace mc_check {

void search_speed(record& r);

}  // namespace mc_check
