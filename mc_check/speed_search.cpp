// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/speed_search.h"

#include <optional>
#include <string>

#include "mc_check/line.h"
#include "mc_check/progress.h"
#include "mc_check/slot_motion.h"
#include "mc_check/text.h"
#include "platform/base/lifecycle.h"
#include "protocol/protocol.h"

namespace mc_check {

namespace {

// An MC that runs its program answers within milliseconds: a quarter of a second keeps the
// search short even where nothing answers at all.
constexpr double PROBE_WAIT_S = 0.25;
// Bytes on their way at the speed before are let in and dropped.
constexpr double SETTLE_S = 0.02;
constexpr double BEHIND_THE_REPLY_S = 0.003;

// The most bytes dropped at a time: an MC at 115200 baud sends some 230 in the settling time.
constexpr int MOST_DROPPED = 1024;

void drop_what_comes(double seconds) {
    const double until = now() + seconds;
    for (int n = 0; n < MOST_DROPPED && now() < until && next_byte(until - now()); ++n) {
    }
}

bool sensible(char request, std::uint8_t reply) {
    if (request == protocol::SLOT_REQUEST) return protocol::is_slot(reply);
    return protocol::is_direction(reply);
}

std::string reply_text(char request, std::uint8_t reply) {
    if (request == protocol::SLOT_REQUEST) return std::to_string(reply);
    return std::string("'") + static_cast<char>(reply) + "'";
}

// 'l', 'w' and 'l' again, each answered by exactly one sensible byte: what they answered, or none.
std::optional<std::string> sensible_answers() {
    std::string answers;
    for (const char request : {protocol::DIRECTION_REQUEST, protocol::SLOT_REQUEST, protocol::DIRECTION_REQUEST}) {
        send_request(static_cast<std::uint8_t>(request));
        const auto reply = next_byte(PROBE_WAIT_S);
        if (!reply || next_byte(BEHIND_THE_REPLY_S) || !sensible(request, reply->byte)) return std::nullopt;
        answers +=
            (answers.empty() ? "" : ", ") + std::string("'") + request + "' -> " + reply_text(request, reply->byte);
    }
    return answers;
}

}  // namespace

void search_speed(record& r) {
    announce(format("the replies at %u baud are not understood: asking at the common speeds", protocol::LINE.baud));
    r.speed.run = true;
    for (const unsigned baud : protocol::COMMON_SPEEDS) {
        if (baud == protocol::LINE.baud) continue;  // the speed that gave no sensible reply
        if (leave_requested() || line_gone()) break;
        r.speed.tried.push_back(baud);
        set_speed(baud);
        drop_what_comes(SETTLE_S);
        if (const auto answers = sensible_answers()) {
            r.speed.answering = baud;
            r.speed.answers = *answers;
            // The way out sends energy 0 at the design's speed, which this MC does not understand.
            send_paced({protocol::ENERGY, 0});
            break;
        }
    }
    set_speed(protocol::LINE.baud);
    drop_what_comes(SETTLE_S);
}

}  // namespace mc_check
