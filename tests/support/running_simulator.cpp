// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/running_simulator.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace e2e {

namespace {

// The count of the last "mc_simulator: N requests answered" line of the simulator's standard
// error; none when there is no such line.
std::optional<std::uint64_t> requests_answered(const std::string& errors) {
    const std::string prefix = "mc_simulator: ";
    // Searching from the back finds the last such line; the newline in the pattern means a
    // half-written line does not count.
    const std::size_t end = errors.rfind(" requests answered\n");
    if (end == std::string::npos) return std::nullopt;
    const std::size_t line_end = errors.rfind('\n', end);
    const std::size_t line = line_end == std::string::npos ? 0 : line_end + 1;
    if (errors.compare(line, prefix.size(), prefix) != 0) return std::nullopt;
    // With "mc_simulator: 42 requests answered" at the start of the text, line is 0, the prefix
    // takes 14 characters and end is 16, which leaves the two characters "42".
    const std::string count = errors.substr(line + prefix.size(), end - line - prefix.size());
    const bool digits_only =
        !count.empty() && std::all_of(count.begin(), count.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    // std::stoull would throw on text without digits and accept a sign, so anything but plain
    // digits ends here.
    if (!digits_only) return std::nullopt;
    return std::stoull(count);
}

}  // namespace

running_simulator start_simulator(const std::vector<std::string>& options, const temp_dir& dir) {
    std::vector<std::string> args = {program("mc_simulator")};
    args.insert(args.end(), options.begin(), options.end());
    running_simulator s{std::make_unique<process>(args, dir), ""};
    std::string out;
    // The path is complete only once its newline has arrived. The predicate stores the output it
    // looked at in out, so the path is cut from the very text that passed.
    if (wait_until([&] { return (out = s.program->output()).find('\n') != std::string::npos; },
                   std::chrono::seconds(10))) {
        s.device = out.substr(0, out.find('\n'));
        return s;
    }
    throw std::runtime_error("mc_simulator did not start: " + s.program->errors());
}

simulator_end running_simulator::stop(int sig, std::chrono::milliseconds within) {
    program->signal(sig);
    simulator_end end;
    // The wait comes before the count is read, since the simulator writes that line last.
    end.status = program->wait(within);
    end.requests_answered = requests_answered(program->errors());
    return end;
}

}  // namespace e2e
