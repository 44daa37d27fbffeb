// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/request_checks.h"

#include "mc_check/progress.h"
#include "mc_check/text.h"
#include "protocol/protocol.h"

namespace mc_check {

namespace {

// Readings per round: about a fifth of a second of requests.
constexpr int READINGS_PER_ROUND = 20;

bool time_of_day_due(int round, int rounds) { return round == 0 || round == rounds / 2 || round == rounds - 1; }

// The figures stand at the last request of the round answered in time: the wait for a reply that
// did not come, or that the line's going away cut short, is no part of the pace.
void note_the_pace(record& r, std::size_t first, double start) {
    r.load.requests = 0;
    r.load.seconds = 0;
    for (std::size_t i = first; i < r.exchanges.size(); ++i) {
        const exchange& e = r.exchanges[i];
        if (!e.answered_in_time()) continue;
        ++r.load.requests;
        r.load.seconds = e.sent_at + e.reply_after - start;
    }
}

}  // namespace

void check_requests(conversation& c, int rounds) {
    announce(format("%d rounds of %d readings, with the time of day and quiet windows between them", rounds,
                    READINGS_PER_ROUND));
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
    announce(format("%d requests at full speed, as the panel makes them (at most %.0f s)", load.requests,
                    load.longest_s));
    r.load.run = true;
    const std::size_t before = r.exchanges.size();
    const auto made = [&] { return static_cast<int>(r.exchanges.size() - before); };
    const double start = now();
    // The cap is looked at before each request: an MC that answers in time but slowly holds the
    // round beyond it by one reply at most.
    char kind = protocol::SLOT_REQUEST;
    while (made() < load.requests && now() - start < load.longest_s && c.answering() && !c.ended()) {
        c.request(kind, pace::panel);
        kind = kind == protocol::SLOT_REQUEST ? protocol::DIRECTION_REQUEST : protocol::SLOT_REQUEST;
    }
    note_the_pace(r, before, start);
    if (c.ended()) return;
    if (!c.answering()) {
        c.try_the_other_request();
        return;
    }
    // A byte that came behind a reply is still in the line: it counts as nobody's.
    c.quiet_window();
}

}  // namespace mc_check
