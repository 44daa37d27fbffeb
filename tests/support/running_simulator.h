// SPDX-License-Identifier: GPL-2.0-or-later
// mc_simulator started by a test, on a pseudo-terminal of its own, and stopped again.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace e2e {

// How the simulator ended.
struct simulator_end {
    // The exit code, or 128 + signal number; none when it was still running after the wait.
    std::optional<int> status;
    // The count in its last words ("mc_simulator: N requests answered"); none when they are
    // missing.
    std::optional<std::uint64_t> requests_answered;
};

struct running_simulator {
    std::unique_ptr<process> program;
    std::string device;  // the line it serves, for the panel's --port

    // Sends the stop signal and waits for the end. A simulator that has ended by itself (after
    // a hang-up) takes the signal as a zombie.
    simulator_end stop(int sig = SIGTERM, std::chrono::milliseconds within = std::chrono::seconds(10));
};

// Starts mc_simulator with the options and reads the device path it prints first.
running_simulator start_simulator(const std::vector<std::string>& options, const temp_dir& dir);

}  // namespace e2e
