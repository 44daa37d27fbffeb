#include "tests/support/simulator_log.h"

#include "tests/support/child_process.h"
#include "tests/support/panel_commands.h"

#include <cstdio>
#include <sstream>

namespace e2e {

line_traffic read_traffic(const std::string& log_path) {
    line_traffic traffic;
    std::istringstream in(read_file(log_path));
    std::string line;
    std::vector<std::uint8_t> pending;
    char awaiting = 0;  // the request whose reply comes next
    int last_slot = -1;
    std::int64_t clock_ns = 0;  // the simulator's start on CLOCK_MONOTONIC
    std::int64_t first_byte_ns = 0;
    // A line without its line end is one the simulator is still writing.
    while (std::getline(in, line) && !in.eof()) {
        double ms = 0;
        char what[8] = {};
        unsigned value = 0;
        long long start_ns = 0;
        if (std::sscanf(line.c_str(), "%lf note clock %lld", &ms, &start_ns) == 2) {
            clock_ns = start_ns;
            continue;
        }
        if (std::sscanf(line.c_str(), "%lf %7s %x", &ms, what, &value) != 3) continue;
        const auto byte = static_cast<std::uint8_t>(value);
        if (std::string(what) == "tx") {
            traffic.to_panel.push_back(byte);
            if (awaiting == 'w') {
                last_slot = byte;
                traffic.slots.push_back(last_slot);
            } else if (awaiting == 'l') {
                traffic.directions.push_back(byte);
            }
            awaiting = 0;
        } else if (std::string(what) == "rx") {
            traffic.from_panel.push_back(byte);
            traffic.from_panel_ms.push_back(ms);
            if (pending.empty()) first_byte_ns = clock_ns + static_cast<std::int64_t>(ms * 1e6);
            pending.push_back(byte);
            if (pending.size() < command_length(pending[0])) continue;
            if (pending[0] == 'w' || pending[0] == 'l') {
                awaiting = static_cast<char>(pending[0]);
                traffic.requests.push_back({awaiting, traffic.from_panel.size() - 1});
            } else {
                traffic.commands.push_back({pending, last_slot, first_byte_ns});
            }
            pending.clear();
        }
    }
    return traffic;
}

}  // namespace e2e
