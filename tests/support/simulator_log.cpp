#include "tests/support/simulator_log.h"

#include "tests/support/child_process.h"
#include "tests/support/panel_commands.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

// The header in its fixed form and nothing else; none for any other line.
std::optional<log_header> parse_header(const std::string& line) {
    long long clock = 0, to_panel = 0, from_panel = 0;
    int length = 0;
    if (std::sscanf(line.c_str(), "header clock_ns %lld carry_to_panel_ns %lld carry_from_panel_ns %lld%n", &clock,
                    &to_panel, &from_panel, &length) != 3 ||
        static_cast<std::size_t>(length) != line.size())
        return std::nullopt;
    return log_header{clock, to_panel, from_panel};
}

// The complete lines: a last line without its line end is one the simulator is still writing.
std::vector<std::string> complete_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line) && !in.eof()) lines.push_back(line);
    return lines;
}

// Puts the logged bytes together, in the order of the log, into the traffic.
class traffic_builder {
public:
    explicit traffic_builder(const log_header& header) { traffic_.header = header; }

    // A byte line ("1234.567 rx 77"); notes and other lines are left out.
    void take(const std::string& line) {
        double ms = 0;
        char what[8] = {};
        unsigned value = 0;
        if (std::sscanf(line.c_str(), "%lf %7s %x", &ms, what, &value) != 3) return;
        const auto byte = static_cast<std::uint8_t>(value);
        if (std::string(what) == "tx") sent(byte);
        if (std::string(what) == "rx") received(ms, byte);
    }
    const line_traffic& traffic() const { return traffic_; }

private:
    void sent(std::uint8_t byte) {
        traffic_.to_panel.push_back(byte);
        if (awaiting_ == 'w') {
            last_slot_ = byte;
            traffic_.slots.push_back(last_slot_);
        } else if (awaiting_ == 'l') {
            traffic_.directions.push_back(byte);
        }
        awaiting_ = 0;
    }

    void received(double ms, std::uint8_t byte) {
        traffic_.from_panel.push_back(byte);
        traffic_.from_panel_ms.push_back(ms);
        if (pending_.empty()) first_byte_ns_ = traffic_.header->clock_ns + static_cast<std::int64_t>(ms * 1e6);
        pending_.push_back(byte);
        if (pending_.size() < command_length(pending_[0])) return;
        if (pending_[0] == 'w' || pending_[0] == 'l') {
            awaiting_ = static_cast<char>(pending_[0]);
            traffic_.requests.push_back({awaiting_, traffic_.from_panel.size() - 1});
        } else {
            traffic_.commands.push_back({pending_, last_slot_, first_byte_ns_});
        }
        pending_.clear();
    }

    line_traffic traffic_;
    std::vector<std::uint8_t> pending_;  // the command coming in
    char awaiting_ = 0;                  // the request whose reply comes next
    int last_slot_ = -1;
    std::int64_t first_byte_ns_ = 0;  // when the command coming in began
};

}  // namespace

line_traffic read_traffic(const std::string& log_path) {
    const std::vector<std::string> lines = complete_lines(read_file(log_path));
    if (lines.empty()) return {};
    const std::optional<log_header> header = parse_header(lines.front());
    if (!header) throw std::runtime_error(log_path + ": the first line is no header: " + lines.front());
    traffic_builder builder(*header);
    for (std::size_t i = 1; i < lines.size(); ++i) builder.take(lines[i]);
    return builder.traffic();
}

}  // namespace e2e
