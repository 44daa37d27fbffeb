// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/replay/recording.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>

namespace mc::replay {

namespace {

constexpr std::int64_t NS_PER_US = 1000;

[[noreturn]] void refuse(const std::string& name, std::int64_t line, const std::string& why) {
    throw bad_trace(name + ": line " + std::to_string(line) + ": " + why);
}

// The requests still waiting for their replies, of each kind oldest first.
class awaited_replies {
public:
    explicit awaited_replies(recording& r) : r_(r) {}

    void request(std::int64_t at_ns, char kind) {
        waiting_[kind].push_back(static_cast<std::uint32_t>(r_.requests.size()));
        r_.requests.push_back({at_ns, kind, std::nullopt, 0});
    }
    // A reply answers the oldest request of its kind; one that no request waits for is left out.
    void reply(std::int64_t at_ns, char kind, std::uint8_t byte) {
        std::deque<std::uint32_t>& of_kind = waiting_[kind];
        if (of_kind.empty()) return;
        recorded_request& asked = r_.requests[of_kind.front()];
        of_kind.pop_front();
        asked.reply = byte;
        const std::int64_t latency_us = (at_ns - asked.at_ns) / NS_PER_US;
        asked.latency_us = static_cast<std::int32_t>(std::min<std::int64_t>(latency_us, INT32_MAX));
        r_.last_reply_ns = at_ns;
    }
    // The panel gave up waiting, or went away: what it waited for stays unanswered.
    void give_up() { waiting_.clear(); }

private:
    recording& r_;
    std::map<char, std::deque<std::uint32_t>> waiting_;
};

// What a command's bytes take on the heap: the smallest piece the allocator gives.
constexpr std::size_t COMMAND_BYTES_ROOM = 32;
// How many requests a panel at full pace makes in an hour.
constexpr std::size_t PANELS_REQUESTS_AN_HOUR = 1900 * 3600;

std::string hours_of_requests(std::size_t bytes) {
    const double hours = static_cast<double>(bytes / bytes_per_request()) / PANELS_REQUESTS_AN_HOUR;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f hours", hours);
    return text;
}

bool is_end_mark(const trace::event& e) {
    return e.what == trace::event::kind::mark && (e.text == "end" || e.text == "crash");
}

// Builds one run's recording from its lines as they are read. Times count from the panel's first
// byte: for the panel's trace that is about when it opened the line, for the simulator's log it
// leaves out the wait for a panel. Before that byte nothing is kept: a reply then answers no
// request.
class run_builder {
public:
    run_builder(const std::string& name, std::size_t most_bytes, std::int64_t header_line)
        : name_(name), most_bytes_(most_bytes), header_line_(header_line), last_line_(header_line) {}

    void take_event(const trace::event& e, std::int64_t line) {
        last_line_ = line;
        last_was_end_ = is_end_mark(e);
        check_time(e.at_us, line);
        if (e.what == trace::event::kind::byte) {
            has_bytes_ = true;
            take_byte(e, line);
        } else if (e.what == trace::event::kind::mark && (e.text == "timeout" || e.text == "panel_left")) {
            awaited_.give_up();
        }
    }

    bool has_bytes() const { return has_bytes_; }

    recording finish() {
        if (!last_was_end_) recording_.cut_off_after_line = last_line_;
        bool replied = false;
        for (const recorded_request& q : recording_.requests) replied = replied || q.reply.has_value();
        if (!replied) refuse(name_, header_line_, "the run has no reply of the MC to play");
        return std::move(recording_);
    }

private:
    void check_time(std::int64_t at_us, std::int64_t line) {
        if (at_us < previous_us_)
            refuse(name_, line,
                   "the time goes back from " + std::to_string(previous_us_) + " to " + std::to_string(at_us) + " us");
        if (at_us > LATEST_RECORDED_US)
            refuse(name_, line,
                   "the time " + std::to_string(at_us) + " us is later than the replay counts (" +
                       std::to_string(LATEST_RECORDED_US) + " us, about 31 years)");
        previous_us_ = at_us;
    }

    void take_byte(const trace::event& e, std::int64_t line) {
        const bool from_panel = e.from == trace::source::pc;
        if (from_panel && !start_us_) start_us_ = e.at_us;
        if (!start_us_) return;
        const std::int64_t at_ns = (e.at_us - *start_us_) * NS_PER_US;
        switch (e.byte_role) {
        case trace::role::request:
            if (!from_panel) break;
            keep(bytes_per_request(), line);
            awaited_.request(at_ns, e.command);
            break;
        case trace::role::reply:
            if (!from_panel) awaited_.reply(at_ns, e.command, e.value);
            break;
        case trace::role::command:
            keep(bytes_per_command(), line);
            recording_.commands.push_back({at_ns, {e.value}});
            break;
        case trace::role::argument:
            if (recording_.commands.empty()) break;
            keep(1, line);
            recording_.commands.back().bytes.push_back(e.value);
            break;
        default: break;
        }
    }

    void keep(std::size_t bytes, std::int64_t line) {
        kept_bytes_ += bytes;
        if (kept_bytes_ > most_bytes_)
            refuse(name_, line,
                   "the run is too long to replay: the replay holds " + std::to_string(most_bytes_ >> 20) +
                       " MB of a run's requests and commands, about " + hours_of_requests(most_bytes_) +
                       " of a panel asking at full pace, and this one has more; replay a shorter run, such as a "
                       "trace of its first part");
    }

    const std::string& name_;
    std::size_t most_bytes_;
    std::int64_t header_line_;
    recording recording_;
    awaited_replies awaited_{recording_};
    bool has_bytes_ = false;
    bool last_was_end_ = false;
    std::int64_t last_line_;
    std::int64_t previous_us_ = 0;
    std::optional<std::int64_t> start_us_;
    std::size_t kept_bytes_ = 0;
};

// Of several runs, the last with bytes on the line is played, as karussell-plot draws it: a log
// holds the latest run last, and a run without bytes (a simulator that no panel opened) is none
// to play. At most that run and the one being read are held.
class recording_builder : public trace::reading {
public:
    recording_builder(const std::string& name, std::size_t most_bytes) : name_(name), most_bytes_(most_bytes) {}

    void take_header(const trace::header&, std::int64_t line) override {
        if (reading_ && reading_->has_bytes()) played_ = std::move(reading_);
        reading_ = std::make_unique<run_builder>(name_, most_bytes_, line);
    }

    void take_event(const trace::event& e, std::int64_t line) override { reading_->take_event(e, line); }

    recording finish() {
        if (!reading_) refuse(name_, 1, "not a trace: no header line");
        if (reading_->has_bytes() || !played_) return reading_->finish();
        return played_->finish();
    }

private:
    const std::string& name_;
    std::size_t most_bytes_;
    std::unique_ptr<run_builder> reading_;  // the run whose lines come now
    std::unique_ptr<run_builder> played_;   // the last run before it with bytes on the line
};

}  // namespace

// A request is held in the recording, in the player's list of its kind and, until its reply
// comes, in the list of those awaited.
std::size_t bytes_per_request() { return sizeof(recorded_request) + 2 * sizeof(std::uint32_t); }
// A command's bytes, the argument bytes with it, are held in a piece of the heap of their own.
std::size_t bytes_per_command() { return sizeof(recorded_command) + COMMAND_BYTES_ROOM; }

recording recording_of(const std::vector<trace::run>& runs, const std::string& name, std::size_t most_bytes) {
    recording_builder builder(name, most_bytes);
    std::int64_t line = 0;
    for (const trace::run& run : runs) {
        builder.take_header(run.facts, ++line);
        for (const trace::event& e : run.events) builder.take_event(e, ++line);
    }
    return builder.finish();
}

recording read_recording(const std::string& path, std::size_t most_bytes) {
    recording_builder builder(path, most_bytes);
    try {
        trace::read_file_lines(path, builder);
    } catch (const bad_trace&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw bad_trace(e.what());
    }
    return builder.finish();
}

}  // namespace mc::replay
