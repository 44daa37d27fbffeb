// SPDX-License-Identifier: GPL-2.0-or-later
// The question before the motor turns, as the panel asks it: j or n.
#pragma once

namespace mc_check {

// Asks on standard error and reads the answer from standard input, a line at a time, until it
// is j or n. The end of the input, or a request to leave, is no j.
bool motor_may_turn();

}  // namespace mc_check
