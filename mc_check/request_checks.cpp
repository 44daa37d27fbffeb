#include "mc_check/request_checks.h"

namespace mc_check {

namespace {

// Readings per round: about a fifth of a second of requests.
constexpr int READINGS_PER_ROUND = 20;

bool time_of_day_due(int round, int rounds) { return round == 0 || round == rounds / 2 || round == rounds - 1; }

// After the first request that went unanswered or came late, one of the other kind, so that
// both kinds have their verdict: an MC that is silent to 'l' is asked a 'w' too.
void try_the_other_request(conversation& c, const record& r) {
    char failed = 0;
    for (const exchange& e : r.exchanges) {
        if (failed == 0 && !e.answered_in_time()) {
            failed = e.request;
        } else if (failed != 0 && e.request != failed) {
            return;
        }
    }
    if (failed != 0) c.request(failed == 'w' ? 'l' : 'w');
}

}  // namespace

void check_requests(conversation& c, const record& r, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        if (time_of_day_due(round, rounds)) c.send_time_of_day();
        for (int n = 0; n < READINGS_PER_ROUND && c.answering() && !c.leaving(); ++n) c.read_slot_and_direction();
        if (c.leaving()) return;
        if (!c.answering()) {
            try_the_other_request(c, r);
            return;
        }
        c.quiet_window();
    }
}

}  // namespace mc_check
