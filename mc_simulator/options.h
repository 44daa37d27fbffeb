// The command line of mc_simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace mc {

struct options {
    std::optional<std::string> port;  // a real serial device instead of a pseudo-terminal
    std::optional<std::string> link;  // a symbolic link to make to the device
    std::optional<std::string> log;   // a file to append the line's traffic to
    unsigned baud = 57600;            // the MC's speed on the line
    bool line_timing = true;
    std::optional<std::uint64_t> silent_after;
    std::uint64_t reply_delay_ms = 0;
    bool bad_slots = false;
    bool bad_direction = false;
    bool chatter = false;
    std::optional<std::uint64_t> hangup_after;
    std::uint64_t seed = 1;
    bool help = false;
    bool version = false;
};

// A command line that cannot be run; the text says what is wrong with it.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

options parse_options(int argc, char** argv);
extern const char* const USAGE;

}  // namespace mc
