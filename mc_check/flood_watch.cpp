// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/flood_watch.h"

namespace mc_check {

bool flood_watch::take(double at) {
    if (at < counting_from_) return false;
    // The slot about to be overwritten holds the byte FLOOD_BYTES before this one.
    double& slot = at_[counted_ % FLOOD_BYTES];
    const bool full = counted_ >= FLOOD_BYTES;
    const double oldest = slot;
    slot = at;
    ++counted_;
    return full && at - oldest <= FLOOD_S;
}

void flood_watch::went_on(double at) {
    counted_ = 0;
    counting_from_ = at + AFTER_A_STOP_S;
}

}  // namespace mc_check
