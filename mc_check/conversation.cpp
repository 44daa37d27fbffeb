// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/conversation.h"

#include <ctime>

#include "mc_check/line.h"
#include "mc_check/slot_motion.h"
#include "platform/base/lifecycle.h"
#include "protocol/protocol.h"

namespace mc_check {

namespace {

// How long the line is watched behind a reply for more bytes: a byte nobody asked for that came
// just before the reply has the reply right behind it, a byte time later, and a busy machine may
// pass the two on some milliseconds apart.
constexpr double BEHIND_THE_REPLY_S = 0.005;
// The most bytes one wait takes: a reply at a wrong speed comes as a few bytes, and a line that
// goes on sending beyond these is flooding it.
constexpr int MOST_BEHIND_A_REPLY = 16;
// The bytes behind a reply that may be the rest of a reply at a wrong speed: a byte at 1200 baud
// comes as up to five at 57600.
constexpr int GARBLED_REPLY_BYTES = 5;
constexpr int MOST_WAITING = 4096;
constexpr std::size_t MOST_STALE = 4096;
// Once the motor is off, how long the flood's rate is measured, and the most bytes that takes.
constexpr double FLOOD_MEASURE_S = 0.5;
constexpr long MOST_MEASURED = 1L << 24;

std::string command_name(std::initializer_list<std::uint8_t> bytes) {
    std::string name;
    for (const std::uint8_t byte : bytes) {
        if (!name.empty()) name += ' ';
        name += byte >= 'a' && byte <= 'z' ? std::string("'") + static_cast<char>(byte) + "'" : std::to_string(byte);
        if (bytes.begin()[0] == protocol::TIME_OF_DAY) break;  // the time of day's bytes change
    }
    return name;
}

}  // namespace

bool conversation::leaving() const { return leave_requested(); }

bool conversation::ended() const { return leave_requested() || r_.flood.seen || r_.line_gone; }

std::optional<timed_byte> conversation::next(double wait_s) {
    if (ended()) return std::nullopt;
    const auto byte = next_byte(wait_s);
    if (!byte && line_gone()) r_.line_gone = true;
    return byte;
}

void conversation::take_stale_bytes() {
    while (r_.stale.size() < MOST_STALE) {
        const auto stale = next(0);
        if (!stale) return;
        r_.stale.push_back(stale->byte);
    }
}

void conversation::unasked(const timed_byte& byte, const std::string& where, bool counted) {
    r_.note_unasked({byte.at, byte.byte, where});
    if (!counted) return;
    const int stops = stops_so_far();
    if (stops != stops_at_flood_watch_) {
        flood_.went_on(byte.at);
        stops_at_flood_watch_ = stops;
    }
    if (flood_.take(byte.at)) end_the_flood();
}

// The motor goes off at once; then, with nothing asked, every byte that comes is unasked.
void conversation::end_the_flood() {
    send_paced({protocol::ENERGY, 0});
    r_.flood.seen = true;
    r_.flood.at = now();
    const double until = r_.flood.at + FLOOD_MEASURE_S;
    long bytes = 0;
    while (bytes < MOST_MEASURED && now() < until && next_byte(until - now())) ++bytes;
    const double seconds = now() - r_.flood.at;
    r_.flood.bytes_per_second = seconds > 0 ? bytes / seconds : 0;
}

void conversation::take_waiting_bytes(const std::string& where) {
    for (int n = 0; n < MOST_WAITING; ++n) {
        const auto byte = next(0);
        if (!byte) return;
        unasked(*byte, where);
    }
}

void conversation::listen(double seconds, const std::string& where) {
    const double until = now() + seconds;
    while (now() < until) {
        const auto byte = next(until - now());
        if (!byte) break;
        unasked(*byte, where);
    }
    ++r_.quiet_windows;
    r_.quiet_seconds += seconds;
}

void conversation::command(std::initializer_list<std::uint8_t> bytes, bool listen_after) {
    if (ended()) return;
    send_paced(bytes);
    ++r_.commands;
    if (listen_after) listen(QUIET_WINDOW_S, "after " + command_name(bytes));
}

void conversation::send_time_of_day() {
    const std::time_t seconds = std::time(nullptr);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second: the MC's clock has none
    const std::size_t unasked_before = r_.unasked_count;
    command({protocol::TIME_OF_DAY, static_cast<std::uint8_t>(second), static_cast<std::uint8_t>(local.tm_min),
             static_cast<std::uint8_t>(local.tm_hour)},
            true);
    const int bytes_after = static_cast<int>(r_.unasked_count - unasked_before);
    // A late reply shows as well as one in time that the arguments were taken.
    const bool taken = request(protocol::SLOT_REQUEST).reply.has_value();
    if (ended()) return;
    r_.times.push_back({local.tm_hour, local.tm_min, second, bytes_after, taken});
}

void conversation::quiet_window() { listen(QUIET_WINDOW_S, "in a quiet window"); }

exchange conversation::request(char kind, pace how) {
    take_waiting_bytes("between a reply and the next request");
    exchange e;
    e.request = kind;
    e.sent_at = now();
    e.at_the_panels_pace = how == pace::panel;
    if (ended()) return e;
    send_request(static_cast<std::uint8_t>(kind));
    if (const auto reply = next(protocol::PANEL_GIVES_UP_S)) {
        e.reply = reply->byte;
        e.reply_after = reply->at - e.sent_at;
        const std::string behind = std::string("right behind the reply to '") + kind + "'";
        for (int n = 0; how == pace::careful && n < MOST_BEHIND_A_REPLY; ++n) {
            const auto more = next(BEHIND_THE_REPLY_S);
            if (!more) break;
            unasked(*more, behind, n >= GARBLED_REPLY_BYTES);
            e.ambiguous = true;
        }
    }
    e.lost_with_the_line = !e.reply && r_.line_gone;
    // A wait that a request to leave ended early says nothing about the MC, nor does one that
    // the line's going away ended.
    if (!e.answered_in_time() && !leaving() && !e.lost_with_the_line) answering_ = false;
    if (!leaving()) r_.exchanges.push_back(e);
    return e;
}

reading conversation::read_slot_and_direction(pace how) {
    const int stops_before = stops_so_far();
    const exchange slot = request(protocol::SLOT_REQUEST, how);
    const exchange direction = request(protocol::DIRECTION_REQUEST, how);
    const bool slot_usable = slot.reply && !slot.ambiguous && *slot.reply < SLOTS;
    const bool direction_usable = direction.reply && !direction.ambiguous && protocol::is_direction(*direction.reply);
    const reading r{slot.sent_at + slot.reply_after, slot_usable ? *slot.reply : -1,
                    direction_usable ? *direction.reply : 0};
    // At the panel's pace a reading may be that of the request before: the motion is judged from
    // the careful ones alone.
    if (how == pace::panel) return r;
    if (direction_usable) note_direction(*direction.reply);
    if (ended()) return r;
    // A reading that a stop cut was timed after the stop: the move to the next one is not
    // judged either.
    r_.readings.push_back(r);
    r_.readings.back().after_a_stop = stops_so_far() != stops_at_the_reading_before_;
    stops_at_the_reading_before_ = stops_before;
    return r;
}

void conversation::try_the_other_request() {
    char failed = 0;
    for (const exchange& e : r_.exchanges) {
        if (failed == 0 && !e.answered_in_time()) {
            failed = e.request;
        } else if (failed != 0 && e.request != failed) {
            return;
        }
    }
    if (failed != 0 && !ended())
        request(failed == protocol::SLOT_REQUEST ? protocol::DIRECTION_REQUEST : protocol::SLOT_REQUEST);
}

}  // namespace mc_check
