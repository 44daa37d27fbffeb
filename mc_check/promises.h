// SPDX-License-Identifier: GPL-2.0-or-later
// The promises of the protocol judged from what the check saw: one verdict per promise with its
// evidence, and what the verdicts together point to.
#pragma once

#include <string>
#include <vector>

#include "mc_check/record.h"

namespace mc_check {

struct verdict {
    int promise;  // 1..8
    bool kept;
    std::string text;  // the promise and the evidence: "one reply byte to each 'w' ...: 812 of 812 in time"
    // False when mc_check itself was stopped or interrupted before it had the evidence: neither
    // kept nor broken.
    bool checked = true;
};

// The promises that were checked, in order: 1 to 4 and 8 always, 5 to 7 unless the motor was to
// stay still (--quick or the answer n). A promise the check could not get to because of the MC
// is not kept; one that mc_check's own stop or interruption kept it from is not checked.
std::vector<verdict> judge(const record& r);

// What the failures point to (a speed mismatch, silence, late replies, unasked bytes), or that
// the MC keeps the protocol: one line each.
std::vector<std::string> diagnose(const record& r, const std::vector<verdict>& verdicts);

// The replies at the line's speed look like those of an MC at another speed: most replies to
// 'l' are neither 'r' nor 'l', or have more bytes behind them.
bool replies_look_garbled(const record& r);
// Not one request was answered.
bool never_answered(const record& r);
// Every request was answered in time: the MC can be trusted to report the motor's motion.
bool answers_in_time(const record& r);

}  // namespace mc_check
