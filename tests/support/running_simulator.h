// mc_simulator started by a test, on a pseudo-terminal of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace e2e {

struct running_simulator {
    std::unique_ptr<process> program;
    std::string device;  // the line it serves, for the panel's --port
};

// Starts mc_simulator with the options and reads the device path it prints first.
running_simulator start_simulator(const std::vector<std::string>& options, const temp_dir& dir);

}  // namespace e2e
