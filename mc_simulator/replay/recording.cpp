// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/replay/recording.h"

#include <deque>

namespace mc::replay {

namespace {

constexpr std::int64_t NS_PER_US = 1000;

[[noreturn]] void refuse(const std::string& name, std::size_t line, const std::string& why) {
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

// Times count from the panel's first byte: for the panel's trace that is about when it opened
// the line, for the simulator's log it leaves out the wait for a panel.
std::int64_t first_panel_byte_us(const trace::run& run) {
    for (const trace::event& e : run.events)
        if (e.what == trace::event::kind::byte && e.from == trace::source::pc) return e.at_us;
    return 0;
}

void take_byte(const trace::event& e, std::int64_t at_ns, awaited_replies& awaited, recording& r) {
    const bool from_panel = e.from == trace::source::pc;
    switch (e.byte_role) {
    case trace::role::request:
        if (from_panel) awaited.request(at_ns, e.command);
        break;
    case trace::role::reply:
        if (!from_panel) awaited.reply(at_ns, e.command, e.value);
        break;
    case trace::role::command: r.commands.push_back({at_ns, {e.value}}); break;
    case trace::role::argument:
        if (!r.commands.empty()) r.commands.back().bytes.push_back(e.value);
        break;
    default: break;
    }
}

bool has_bytes(const trace::run& run) {
    for (const trace::event& e : run.events) {
        if (e.what == trace::event::kind::byte) return true;
    }
    return false;
}

// The run played is the one karussell-plot draws: the last that has bytes on the line, as a log
// of several runs holds the latest last. Every line of a trace is a header or an event, so the
// runs before it give its header's line number.
std::size_t played_run(const std::vector<trace::run>& runs, std::size_t* header_line) {
    std::size_t played = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (has_bytes(runs[i])) played = i;
    }
    *header_line = 1;
    for (std::size_t i = 0; i < played; ++i) *header_line += 1 + runs[i].events.size();
    return played;
}

}  // namespace

recording recording_of(const std::vector<trace::run>& runs, const std::string& name) {
    if (runs.empty()) refuse(name, 1, "not a trace: no header line");
    std::size_t header_line = 1;
    const trace::run& run = runs[played_run(runs, &header_line)];
    const std::int64_t start_us = first_panel_byte_us(run);
    recording r;
    awaited_replies awaited(r);
    std::int64_t previous_us = 0;
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        const trace::event& e = run.events[i];
        const std::size_t line = header_line + 1 + i;
        if (e.at_us < previous_us)
            refuse(name, line,
                   "the time goes back from " + std::to_string(previous_us) + " to " + std::to_string(e.at_us) + " us");
        previous_us = e.at_us;
        const std::int64_t at_ns = (e.at_us - start_us) * NS_PER_US;
        if (e.what == trace::event::kind::byte)
            take_byte(e, at_ns, awaited, r);
        else if (e.what == trace::event::kind::mark && (e.text == "timeout" || e.text == "panel_left"))
            awaited.give_up();
    }
    if (run.events.empty() || !is_end_mark(run.events.back()))
        refuse(name, header_line + run.events.size(),
               "the run stops after this line without its end mark: the trace is cut off");
    bool replied = false;
    for (const recorded_request& q : r.requests) replied = replied || q.reply.has_value();
    if (!replied) refuse(name, header_line, "the run has no reply of the MC to play");
    return r;
}

recording read_recording(const std::string& path) {
    std::vector<trace::run> runs;
    try {
        runs = trace::read_file(path);
    } catch (const std::runtime_error& e) {
        throw bad_trace(e.what());
    }
    return recording_of(runs, path);
}

}  // namespace mc::replay
