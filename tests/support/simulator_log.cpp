// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/simulator_log.h"

#include "tests/support/child_process.h"
#include "tests/support/panel_commands.h"
#include "trace/reader.h"

#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

// Puts the logged bytes together, in the order of the log, into the traffic, by the meanings the
// log gives them.
class traffic_builder {
public:
    explicit traffic_builder(const trace::header& facts) {
        // Set at construction, so received() can use the header without testing for it.
        traffic_.header = log_header{facts.clock_ns, facts.carry_to_panel_ns, facts.carry_from_panel_ns};
    }

    // Marks and notes are left out.
    void take(const trace::event& e) {
        if (e.what != trace::event::kind::byte) return;
        if (e.from == trace::source::mc) sent(e);
        if (e.from == trace::source::pc) received(e);
    }
    const line_traffic& traffic() const { return traffic_; }

private:
    void sent(const trace::event& e) {
        traffic_.to_panel.push_back(e.value);
        // Bytes that are no reply stay in to_panel but add no slot or direction.
        if (e.byte_role != trace::role::reply) return;
        if (e.command == 'w') {
            last_slot_ = e.value;
            traffic_.slots.push_back(last_slot_);
        } else if (e.command == 'l') {
            traffic_.directions.push_back(e.value);
        }
    }

    void received(const trace::event& e) {
        traffic_.from_panel.push_back(e.value);
        traffic_.from_panel_ms.push_back(static_cast<double>(e.at_us) / 1000);
        switch (e.byte_role) {
        // The byte has just been appended, so its index is the size less 1. Returning here leaves
        // pending_ alone and skips the length check below, which reads pending_[0].
        case trace::role::request: traffic_.requests.push_back({e.command, traffic_.from_panel.size() - 1}); return;
        case trace::role::command:
        case trace::role::unknown:
            // A byte of unknown role starts a command just as a known one does, and whatever was
            // still pending is dropped.
            pending_ = {e.value};
            // The log counts microseconds from the simulator's start: at_us 1500 lies 1500000 ns
            // after clock_ns.
            first_byte_ns_ = traffic_.header->clock_ns + e.at_us * 1000;
            break;
        case trace::role::argument: pending_.push_back(e.value); break;
        default: return;
        }
        // Checked after the first byte too, so a command of length 1 is complete at once, while
        // one of length 2 waits for its argument.
        if (pending_.size() == command_length(pending_[0])) {
            // The time is that of the first byte, the slot the one known when the last byte
            // arrives.
            traffic_.commands.push_back({pending_, last_slot_, first_byte_ns_});
            pending_.clear();
        }
    }

    line_traffic traffic_;
    std::vector<std::uint8_t> pending_;  // the command coming in
    int last_slot_ = -1;
    std::int64_t first_byte_ns_ = 0;  // when the command coming in began
};

}  // namespace

line_traffic read_traffic(const std::string& log_path) {
    std::istringstream text(read_file(log_path));
    const std::vector<trace::run> runs = trace::read_runs(text, log_path);
    // Without a run there are no facts to build from; the result then has no header, which callers
    // can test for.
    if (runs.empty()) return {};
    traffic_builder builder(runs.front().facts);
    // One builder takes all runs, so the last slot and a command still coming in carry over from
    // one run to the next, and times are counted from the first run's clock.
    for (const trace::run& run : runs)
        for (const trace::event& e : run.events) builder.take(e);
    return builder.traffic();
}

}  // namespace e2e
