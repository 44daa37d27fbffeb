// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/request_checks.h"

namespace mc_check {

namespace {

// Readings per round: about a fifth of a second of requests.
constexpr int READINGS_PER_ROUND = 20;

bool time_of_day_due(int round, int rounds) { return round == 0 || round == rounds / 2 || round == rounds - 1; }

}  // namespace

void check_requests(conversation& c, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        if (time_of_day_due(round, rounds)) c.send_time_of_day();
        for (int n = 0; n < READINGS_PER_ROUND && c.answering() && !c.ended(); ++n) c.read_slot_and_direction();
        if (c.ended()) return;
        if (!c.answering()) {
            c.try_the_other_request();
            return;
        }
        c.quiet_window();
    }
}

void check_at_the_panels_pace(conversation& c, record& r, panel_load load) {
    r.load.run = true;
    const std::size_t before = r.exchanges.size();
    const auto made = [&] { return static_cast<int>(r.exchanges.size() - before); };
    const double start = now();
    // The figures stand at the last reading answered in time: the wait for a reply that did not
    // come is no part of the pace.
    while (made() < load.requests && now() - start < load.longest_s && c.answering() && !c.ended()) {
        c.read_slot_and_direction(pace::panel);
        if (!c.answering()) break;
        r.load.seconds = now() - start;
        r.load.requests = made();
    }
    if (c.ended()) return;
    if (!c.answering()) {
        c.try_the_other_request();
        return;
    }
    // A byte that came behind a reply is still in the line: it counts as nobody's.
    c.quiet_window();
}

}  // namespace mc_check
