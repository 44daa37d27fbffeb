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
        for (int n = 0; n < READINGS_PER_ROUND && c.answering() && !c.leaving(); ++n) c.read_slot_and_direction();
        if (c.leaving()) return;
        if (!c.answering()) {
            c.try_the_other_request();
            return;
        }
        c.quiet_window();
    }
}

}  // namespace mc_check
