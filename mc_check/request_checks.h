// The checks that leave the motor alone: requests in rounds with quiet windows between them, and
// the time of day at the start, half-way and at the end. They stop at the first request that is
// not answered in time, once the other kind of request has been tried too.
#pragma once

#include "mc_check/conversation.h"

namespace mc_check {

// Enough rounds to listen past the longest pause an MC that chatters makes (2 s), on their own.
constexpr int ROUNDS_ALONE = 8;
// Before the motor checks, which listen on for several seconds more.
constexpr int ROUNDS_BEFORE_THE_MOTOR = 3;

void check_requests(conversation& c, int rounds);

}  // namespace mc_check
