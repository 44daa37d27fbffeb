// SPDX-License-Identifier: GPL-2.0-or-later
// The checks that turn the motor, as the panel does: left at 30 % energy, energy 0 until the
// carousel rests, right at 30 %, and the stop at slot 0 with the panel's energy ramp. In that
// order the stop comes a few slots before slot 0, instead of a revolution after the start. Each
// phase has a time limit; an MC that stops answering ends them, and the way out sends energy 0.
#pragma once

#include "mc_check/conversation.h"

namespace mc_check {

void check_motor(conversation& c, record& r);

}  // namespace mc_check
