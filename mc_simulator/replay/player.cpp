// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/replay/player.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "protocol/protocol.h"

namespace mc::replay {

namespace {

// Answers a panel's requests from a recording and judges its commands against the recorded ones.
// take() decodes each byte: a request goes on to by_time() or in_order(), which find its recorded
// counterpart, and ready_at() then sets when the reply may go. Commands and their arguments are
// gathered in commands_ until commands_compared() reads them. Times count from the panel's first
// byte, as in the recording; panel_left() clears that start, so that the next panel begins at 0
// again.
constexpr std::int64_t NS_PER_MS = 1'000'000;

// The casts to uint32_t in requests_of_kind rely on this bound.
static_assert(MOST_RECORDED_BYTES / sizeof(recorded_request) <= UINT32_MAX, "a request's index fits in four bytes");

// The indexes of the requests of the kind, counted first so that the room is taken once.
std::vector<std::uint32_t> requests_of_kind(const recording& r, char kind) {
    std::vector<std::uint32_t> found;
    found.reserve(static_cast<std::size_t>(
        std::count_if(r.requests.begin(), r.requests.end(), [kind](const recorded_request& q) { return q.kind == kind; })));
    // Going upwards keeps the indexes in the order of the requests' times, which the binary search
    // in by_time needs.
    for (std::size_t i = 0; i < r.requests.size(); ++i)
        if (r.requests[i].kind == kind) found.push_back(static_cast<std::uint32_t>(i));
    return found;
}

// Starts from a std::string, because adding a char to a literal would move the pointer instead of
// joining text.
std::string kind_text(char kind) { return std::string("'") + kind + "'"; }

// The time of day differs from run to run: of 'u' only the command byte is compared.
bool same_command(const std::vector<std::uint8_t>& sent, const std::vector<std::uint8_t>& recorded) {
    // Neither first byte may be read before both lists are known to hold one. A recorded time of
    // day against another command falls through to the full comparison and fails there on the
    // first byte.
    if (!sent.empty() && !recorded.empty() && sent[0] == protocol::TIME_OF_DAY)
        return recorded[0] == protocol::TIME_OF_DAY;
    return sent == recorded;
}

std::string command_at(const recorded_command& c) { return command_text(c.bytes) + " at " + seconds_text(c.at_ns); }

}  // namespace

std::string seconds_text(std::int64_t ns) {
    char text[32];
    // Rounds to the millisecond: 1234567890 ns becomes "1.235 s".
    std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
    return text;
}

std::string command_text(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return "";
    std::string text = kind_text(static_cast<char>(bytes[0]));
    if (bytes[0] == protocol::TIME_OF_DAY) return text + " (time of day)";
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        // Only the argument of a direction command is shown as a letter, and only if it is a valid
        // direction; other bytes appear as decimal numbers.
        const bool direction = bytes[0] == protocol::DIRECTION && protocol::is_direction(bytes[i]);
        text += ' ';
        text += direction ? kind_text(static_cast<char>(bytes[i])) : std::to_string(bytes[i]);
    }
    return text;
}

// The members are set in the order the class declares them, so recording_ is filled before the
// later ones read it; r has been moved from by then. The length is at least 1 ns, as position_ns
// divides by it.
player::player(recording r, player_settings settings)
    : recording_(std::move(r)),
      settings_(settings),
      length_ns_(recording_.last_reply_ns + std::max<std::int64_t>(settings.byte_time_ns, 1)),
      slot_requests_(requests_of_kind(recording_, protocol::SLOT_REQUEST)),
      direction_requests_(requests_of_kind(recording_, protocol::DIRECTION_REQUEST)) {}

// The decoder is reset too, so that a command the old panel left half sent does not take the new
// panel's first byte as its argument.
void player::panel_left() {
    decoder_.start_afresh();
    start_ns_.reset();
    requests_taken_ = 0;
    commands_.clear();
}

std::int64_t player::position_ns(std::int64_t at_ns) const {
    if (!start_ns_) return 0;
    const std::int64_t since_start = at_ns - *start_ns_;
    // In a loop of 10 s, a byte 23 s after the start is at position 3 s. Without the loop the
    // position runs on past the end, where by_time falls silent.
    return settings_.loop ? since_start % length_ns_ : since_start;
}

std::optional<played_request> player::take(std::int64_t at_ns, std::uint8_t byte) {
    // Set before the byte is handled, so that the first byte itself is at time 0.
    if (!start_ns_) start_ns_ = at_ns;
    const trace::meaning m = decoder_.take(trace::source::pc, byte);
    switch (m.what) {
    case trace::role::request: return request(at_ns, m.command);
    case trace::role::command: commands_.push_back({at_ns - *start_ns_, {byte}}); break;
    case trace::role::argument:
        // An argument with no command before it is dropped, since back() of an empty vector is
        // undefined.
        if (!commands_.empty()) commands_.back().bytes.push_back(byte);
        break;
    default: break;
    }
    return std::nullopt;
}

std::optional<played_request> player::request(std::int64_t at_ns, char kind) {
    // Counted before the search, because in_order takes the current index from this count.
    ++requests_taken_;
    played_request played{kind, std::nullopt, at_ns};
    if (difference_) return played;
    const std::int64_t position = position_ns(at_ns);
    const recorded_request* recorded = settings_.strict ? in_order(position, kind) : by_time(position, kind);
    // No counterpart and a recorded silence end alike: the request is returned without a reply.
    if (recorded && recorded->reply) {
        played.reply = recorded->reply;
        played.ready_at_ns = ready_at(at_ns, *recorded);
    }
    return played;
}

// The last request of the kind at or before the position, or the first one before it: the
// slot and direction the carousel had then. An MC that fell silent is silent to either kind of
// request until it answers again: from the last request of any kind at or before the position
// that went unanswered.
const recorded_request* player::by_time(std::int64_t position_ns, char kind) const {
    // With the last reply at 10 s and a tolerance of 200 ms, a request at 10.2 s is still answered
    // and one at 10.201 s is not.
    if (!settings_.loop && position_ns > recording_.last_reply_ns + settings_.tolerance_ns) return nullptr;
    const std::deque<recorded_request>& requests = recording_.requests;
    const auto sent_later = [](std::int64_t at, const recorded_request& q) { return at < q.at_ns; };
    // Finds the first request after the position, so the one before it is the latest at or before
    // it. This needs the requests in order of time.
    const auto latest = std::upper_bound(requests.begin(), requests.end(), position_ns, sent_later);
    if (latest != requests.begin() && !(latest - 1)->reply) return nullptr;
    const std::vector<std::uint32_t>& of_kind =
        kind == protocol::SLOT_REQUEST ? slot_requests_ : direction_requests_;
    if (of_kind.empty()) return nullptr;
    const auto later = std::upper_bound(of_kind.begin(), of_kind.end(), position_ns,
                                        [&requests](std::int64_t at, std::uint32_t i) { return at < requests[i].at_ns; });
    // With requests of the kind at 0, 5 and 10 ms, position 7 ms gives the one at 5 ms, and so
    // does position 5 ms.
    return &requests[later == of_kind.begin() ? of_kind.front() : *(later - 1)];
}

const recorded_request* player::in_order(std::int64_t position_ns, char kind) {
    const std::uint64_t count = recording_.requests.size();
    const std::uint64_t index = requests_taken_ - 1;
    const std::string taken = "request " + std::to_string(requests_taken_) + " (" + kind_text(kind) + " at " +
                              seconds_text(position_ns) + ") is not in the recording: ";
    if (index >= count && !settings_.loop) {
        difference_ = taken + "it has only " + std::to_string(count) + " requests";
        return nullptr;
    }
    // The remainder matters only in a loop: with 3 recorded requests, the fourth taken has index 3
    // and gets the first again. The recording must hold at least one request.
    const recorded_request& recorded = recording_.requests[index % count];
    // Only the kind must agree here; the request's time appears in the message but is not
    // compared.
    if (recorded.kind != kind) {
        difference_ = taken + "it has " + kind_text(recorded.kind) + " at " + seconds_text(recorded.at_ns);
        return nullptr;
    }
    return &recorded;
}

// A reply takes the line's time for the request and its own, or as long as it took in the
// recording where that is longer; the request has taken its time when it arrives.
std::int64_t player::ready_at(std::int64_t at_ns, const recorded_request& recorded) const {
    // With a byte time of 1 ms, a recorded latency of 5 ms makes the reply ready 3 ms after the
    // request arrived, and one of 1.5 ms makes it ready at once.
    return at_ns + std::max<std::int64_t>(0, recorded.latency_ns() - 2 * settings_.byte_time_ns);
}

// Compares by place in the list and stops at the first difference, so a command left out midway
// shows up as a mismatch with the one sent in its place.
player::comparison player::commands_compared() const {
    const std::vector<recorded_command>& recorded = recording_.commands;
    const std::string tolerance = std::to_string(settings_.tolerance_ns / NS_PER_MS) + " ms";
    const std::size_t common = std::min(commands_.size(), recorded.size());
    const auto differ = [](std::size_t i, const std::string& how) -> comparison {
        return {false, "the panel's commands differ from the recording; the first difference: command " +
                           std::to_string(i + 1) + " " + how};
    };
    for (std::size_t i = 0; i < common; ++i) {
        const std::string sent = "(" + command_text(commands_[i].bytes) + ")";
        // The bytes are compared before the times, so that a wrong command is reported as such and
        // not as a late one.
        if (!same_command(commands_[i].bytes, recorded[i].bytes))
            return differ(i, sent + " at " + seconds_text(commands_[i].at_ns) + " is not the recorded " +
                                 command_at(recorded[i]));
        const std::int64_t off_ns = commands_[i].at_ns - recorded[i].at_ns;
        // Early and late are both limited, and a command off by exactly the tolerance still
        // matches.
        if (off_ns > settings_.tolerance_ns || -off_ns > settings_.tolerance_ns)
            return differ(i, sent + " came " + std::to_string(std::abs(off_ns) / NS_PER_MS) + " ms " +
                                 (off_ns < 0 ? "before" : "after") + " the recorded one (tolerance " + tolerance + ")");
    }
    if (commands_.size() > common)
        return differ(common, "(" + command_at(commands_[common]) + ") is not in the recording, which has " +
                                  std::to_string(recorded.size()));
    if (recorded.size() > common)
        return differ(common, "(" + command_at(recorded[common]) + ") of the recording was not sent; the panel sent " +
                                  std::to_string(commands_.size()));
    // Reached only when both lists are equally long; two empty ones match as 0 of 0.
    return {true, "the panel's commands match the recording: " + std::to_string(common) + " of " +
                      std::to_string(recorded.size()) + " within " + tolerance};
}

}  // namespace mc::replay
