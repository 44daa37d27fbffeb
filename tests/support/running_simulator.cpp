#include "tests/support/running_simulator.h"

#include <stdexcept>

namespace e2e {

running_simulator start_simulator(const std::vector<std::string>& options, const temp_dir& dir) {
    std::vector<std::string> args = {program("mc_simulator")};
    args.insert(args.end(), options.begin(), options.end());
    running_simulator s{std::make_unique<process>(args, dir), ""};
    std::string out;
    if (wait_until([&] { return (out = s.program->output()).find('\n') != std::string::npos; },
                   std::chrono::seconds(10))) {
        s.device = out.substr(0, out.find('\n'));
        return s;
    }
    throw std::runtime_error("mc_simulator did not start: " + s.program->errors());
}

}  // namespace e2e
