// SPDX-License-Identifier: GPL-2.0-or-later
// The command line of mc_simulator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "protocol/protocol.h"

namespace mc {

struct options {
    std::optional<std::string> port;  // a real serial device instead of a pseudo-terminal
    std::optional<std::string> link;  // a symbolic link to make to the device
    std::optional<std::string> log;   // a file to append the line's traffic to
    unsigned baud = protocol::LINE.baud;  // the MC's speed on the line
    bool line_timing = true;
    std::optional<std::uint64_t> silent_after;
    std::uint64_t reply_delay_ms = 0;
    bool bad_slots = false;
    bool bad_direction = false;
    bool chatter = false;
    std::optional<std::uint64_t> hangup_after;
    std::uint64_t seed = 1;
    std::optional<std::string> replay;  // a trace whose MC side answers instead of the model
    bool replay_strict = false;
    bool replay_loop = false;
    std::uint64_t replay_tolerance_ms = 200;
    bool help = false;
    bool version = false;
};

// Reads the command line into o. False for one that cannot be run, after a message that says
// what is wrong with it.
bool parse_options(int argc, char** argv, options* o);
void print_usage(std::FILE* out);

}  // namespace mc
