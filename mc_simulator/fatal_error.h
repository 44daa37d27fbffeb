// SPDX-License-Identifier: GPL-2.0-or-later
// A failure that ends the simulator: the message names the thing and the reason.
#pragma once

#include <stdexcept>
#include <string>

namespace mc {

class fatal_error : public std::runtime_error {
public:
    fatal_error(const std::string& message, int exit_status) : std::runtime_error(message), exit_status_(exit_status) {}
    int exit_status() const { return exit_status_; }

private:
    int exit_status_;
};

// Exit status for a device, file or option that cannot be used.
constexpr int EXIT_UNUSABLE = 2;
// Exit status for a line that fails while the simulator runs.
constexpr int EXIT_LINE_FAILED = 1;

// "what: reason" from errno.
std::string system_error_text(const std::string& what, int error_number);

}  // namespace mc
