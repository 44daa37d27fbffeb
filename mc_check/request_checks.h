// SPDX-License-Identifier: GPL-2.0-or-later
// The checks that leave the motor alone: requests in rounds with quiet windows between them, and
// the time of day at the start, half-way and at the end; then requests back to back at the
// panel's pace, which an MC must keep up with for as long as the panel runs. They stop at the
// first request that is not answered in time, once the other kind of request has been tried too.
#pragma once

#include "mc_check/conversation.h"

namespace mc_check {

// Enough rounds to listen past the longest pause an MC that chatters makes (2 s), on their own.
constexpr int ROUNDS_ALONE = 8;
// Before the motor checks, which listen on for several seconds more.
constexpr int ROUNDS_BEFORE_THE_MOTOR = 3;

void check_requests(conversation& c, int rounds);

// The panel makes some 1900 requests a second: an MC that gives up after some thousands is found
// only by as many, some 5 s of the panel's (under 2 s with --quick). The phase ends after
// `requests` requests, or after `longest_s` with an MC or a machine too slow to make them.
struct panel_load {
    int requests;
    double longest_s;
};
constexpr panel_load FULL_LOAD = {9000, 30.0};
constexpr panel_load QUICK_LOAD = {3000, 15.0};

void check_at_the_panels_pace(conversation& c, record& r, panel_load load);

}  // namespace mc_check
