// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/panel_program.h"

#include "tests/support/child_process.h"

namespace e2e {

// Supplies what the tests need to start the panel and to check its opening moves. turning_keys and
// turning_commands take the same energy and give the two sides of one exchange, keys in and
// commands out, while after_start_up relies on begins_with_start_up to cut the start's two
// commands from a session.
std::vector<std::string> panel_args(const std::string& device, const std::string& snapshot) {
    std::vector<std::string> args = {program("leitpult"), "--headless", "--port", device};
    if (!snapshot.empty()) args.insert(args.end(), {"--snapshot", snapshot});
    return args;
}

std::string turning_keys(int energy) {
    std::string keys = CURSOR_RIGHT;
    for (int i = 0; i < energy; ++i) keys += CURSOR_UP;
    return keys;
}

std::vector<std::vector<std::uint8_t>> turning_commands(int energy) {
    std::vector<std::vector<std::uint8_t>> commands = {{'m', 'r'}};
    // Each step up has its own command: energy 3 gives m r, e 1, e 2, e 3.
    for (int e = 1; e <= energy; ++e) commands.push_back({'e', static_cast<std::uint8_t>(e)});
    return commands;
}

bool begins_with_start_up(const std::vector<std::vector<std::uint8_t>>& commands) {
    // The size test has to come first, as both elements are indexed after it.
    return commands.size() >= 2 && commands[0].size() == 4 && commands[0][0] == 'u' &&
           commands[1] == std::vector<std::uint8_t>{'e', 0};
}

std::vector<std::vector<std::uint8_t>> after_start_up(std::vector<std::vector<std::uint8_t>> commands) {
    if (begins_with_start_up(commands)) commands.erase(commands.begin(), commands.begin() + 2);
    return commands;
}

}  // namespace e2e
