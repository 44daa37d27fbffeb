#include "mc_check/conversation.h"

#include <ctime>

#include "mc_check/line.h"
#include "mc_check/slot_motion.h"
#include "platform/base/lifecycle.h"

namespace mc_check {

namespace {

// How long the line is watched behind a reply for more bytes: a byte nobody asked for that came
// just before the reply has the reply right behind it, a byte time later, and a busy machine may
// pass the two on some milliseconds apart.
constexpr double BEHIND_THE_REPLY_S = 0.005;

std::string command_name(std::initializer_list<std::uint8_t> bytes) {
    std::string name;
    for (const std::uint8_t byte : bytes) {
        if (!name.empty()) name += ' ';
        name += byte >= 'a' && byte <= 'z' ? std::string("'") + static_cast<char>(byte) + "'" : std::to_string(byte);
        if (bytes.begin()[0] == 'u') break;  // the time of day's bytes change
    }
    return name;
}

}  // namespace

bool conversation::leaving() const { return leave_requested(); }

void conversation::take_stale_bytes() {
    while (const auto stale = next_byte(0)) r_.stale.push_back(stale->byte);
}

void conversation::take_waiting_bytes(const std::string& where) {
    while (const auto byte = next_byte(0)) r_.unasked.push_back({byte->at, byte->byte, where});
}

void conversation::listen(double seconds, const std::string& where) {
    const double until = now() + seconds;
    while (const auto byte = next_byte(until - now())) r_.unasked.push_back({byte->at, byte->byte, where});
    ++r_.quiet_windows;
    r_.quiet_seconds += seconds;
}

void conversation::command(std::initializer_list<std::uint8_t> bytes, bool listen_after) {
    send_paced(bytes);
    ++r_.commands;
    if (listen_after) listen(QUIET_WINDOW_S, "after " + command_name(bytes));
}

void conversation::send_time_of_day() {
    const std::time_t seconds = std::time(nullptr);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second: the MC's clock has none
    const std::size_t unasked_before = r_.unasked.size();
    command({'u', static_cast<std::uint8_t>(second), static_cast<std::uint8_t>(local.tm_min),
             static_cast<std::uint8_t>(local.tm_hour)},
            true);
    const int bytes_after = static_cast<int>(r_.unasked.size() - unasked_before);
    // A late reply shows as well as one in time that the arguments were taken.
    const bool taken = request('w').reply.has_value();
    r_.times.push_back({local.tm_hour, local.tm_min, second, bytes_after, taken});
}

void conversation::quiet_window() { listen(QUIET_WINDOW_S, "in a quiet window"); }

exchange conversation::request(char kind) {
    take_waiting_bytes("between a reply and the next request");
    exchange e;
    e.request = kind;
    e.sent_at = now();
    send_request(static_cast<std::uint8_t>(kind));
    if (const auto reply = next_byte(LONGEST_REPLY_WAIT_S)) {
        e.reply = reply->byte;
        e.reply_after = reply->at - e.sent_at;
        const std::string behind = std::string("right behind the reply to '") + kind + "'";
        while (const auto more = next_byte(BEHIND_THE_REPLY_S)) {
            r_.unasked.push_back({more->at, more->byte, behind});
            e.ambiguous = true;
        }
    }
    // A wait that a request to leave ended early says nothing about the MC.
    if (!e.answered_in_time() && !leaving()) answering_ = false;
    if (!leaving()) r_.exchanges.push_back(e);
    return e;
}

reading conversation::read_slot_and_direction() {
    const exchange slot = request('w');
    const exchange direction = request('l');
    const bool slot_usable = slot.reply && !slot.ambiguous && *slot.reply < SLOTS;
    const bool direction_usable =
        direction.reply && !direction.ambiguous && (*direction.reply == 'r' || *direction.reply == 'l');
    const reading r{slot.sent_at + slot.reply_after, slot_usable ? *slot.reply : -1,
                    direction_usable ? *direction.reply : 0};
    if (!leaving()) r_.readings.push_back(r);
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
    if (failed != 0) request(failed == 'w' ? 'l' : 'w');
}

}  // namespace mc_check
