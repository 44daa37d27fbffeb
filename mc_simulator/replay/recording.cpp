// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/replay/recording.h"

#include <deque>

namespace mc::replay {

namespace {

constexpr std::int64_t NS_PER_US = 1000;

[[noreturn]] void refuse(const std::string& name, std::int64_t line, const std::string& why) {
    throw bad_trace(name + ": line " + std::to_string(line) + ": " + why);
}

// The requests still waiting for their replies, oldest first.
class awaited_replies {
public:
    explicit awaited_replies(recording& r) : r_(r) {}

    void request(std::int64_t at_ns, char kind) {
        waiting_.push_back(r_.requests.size());
        r_.requests.push_back({at_ns, kind, std::nullopt, 0});
    }
    // A reply answers the oldest request of its kind; one that no request waits for is left out.
    void reply(std::int64_t at_ns, char kind, std::uint8_t byte) {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            recorded_request& asked = r_.requests[*it];
            if (asked.kind != kind) continue;
            asked.reply = byte;
            asked.latency_ns = at_ns - asked.at_ns;
            r_.last_reply_ns = at_ns;
            waiting_.erase(it);
            return;
        }
    }
    // The panel gave up waiting, or went away: what it waited for stays unanswered.
    void give_up() { waiting_.clear(); }

private:
    recording& r_;
    std::deque<std::size_t> waiting_;
};

bool is_end_mark(const trace::event& e) {
    return e.what == trace::event::kind::mark && (e.text == "end" || e.text == "crash");
}

// Thrown at the header of a second run: the first one, which is played, is whole.
struct first_run_read {};

// Builds the recording from the first run's lines as they are read. Times count from the
// panel's first byte: for the panel's trace that is about when it opened the line, for the
// simulator's log it leaves out the wait for a panel. Before that byte nothing is kept: a reply
// then answers no request.
class recording_builder : public trace::reading {
public:
    recording_builder(const std::string& name, std::size_t most_items) : name_(name), most_items_(most_items) {}

    void take_header(const trace::header&, std::int64_t line) override {
        if (had_header_) throw first_run_read{};
        had_header_ = true;
        last_line_ = line;
    }

    void take_event(const trace::event& e, std::int64_t line) override {
        last_line_ = line;
        last_was_end_ = is_end_mark(e);
        check_time(e.at_us, line);
        if (e.what == trace::event::kind::byte) {
            take_byte(e, line);
        } else if (e.what == trace::event::kind::mark && (e.text == "timeout" || e.text == "panel_left")) {
            awaited_.give_up();
        }
    }

    recording finish() {
        if (!had_header_) refuse(name_, 1, "not a trace: no header line");
        if (!last_was_end_) recording_.cut_off_after_line = last_line_;
        bool replied = false;
        for (const recorded_request& q : recording_.requests) replied = replied || q.reply.has_value();
        if (!replied) refuse(name_, header_line, "the run has no reply of the MC to play");
        return std::move(recording_);
    }

private:
    static constexpr std::int64_t header_line = 1;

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
            keep_one_more(line);
            awaited_.request(at_ns, e.command);
            break;
        case trace::role::reply:
            if (!from_panel) awaited_.reply(at_ns, e.command, e.value);
            break;
        case trace::role::command:
            keep_one_more(line);
            recording_.commands.push_back({at_ns, {e.value}});
            break;
        case trace::role::argument:
            if (recording_.commands.empty()) break;
            keep_one_more(line);
            recording_.commands.back().bytes.push_back(e.value);
            break;
        default: break;
        }
    }

    void keep_one_more(std::int64_t line) {
        if (kept_ == most_items_)
            refuse(name_, line,
                   "the run is too long to replay: the replay holds the first " + std::to_string(most_items_) +
                       " requests and command bytes of a run, and this one has more; replay a shorter run, such as "
                       "a trace of its first part");
        ++kept_;
    }

    const std::string& name_;
    std::size_t most_items_;
    recording recording_;
    awaited_replies awaited_{recording_};
    bool had_header_ = false;
    bool last_was_end_ = false;
    std::int64_t last_line_ = 0;
    std::int64_t previous_us_ = 0;
    std::optional<std::int64_t> start_us_;
    std::size_t kept_ = 0;
};

}  // namespace

recording recording_of(const std::vector<trace::run>& runs, const std::string& name, std::size_t most_items) {
    recording_builder builder(name, most_items);
    if (!runs.empty()) {
        std::int64_t line = 1;
        builder.take_header(runs.front().facts, line);
        for (const trace::event& e : runs.front().events) builder.take_event(e, ++line);
    }
    return builder.finish();
}

recording read_recording(const std::string& path, std::size_t most_items) {
    recording_builder builder(path, most_items);
    try {
        trace::read_file_lines(path, builder);
    } catch (const first_run_read&) {
    } catch (const bad_trace&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw bad_trace(e.what());
    }
    return builder.finish();
}

}  // namespace mc::replay
