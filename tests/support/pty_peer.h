// SPDX-License-Identifier: GPL-2.0-or-later
// The MC's end of a pseudo-terminal, for a stand-in MC that the test runs itself.
#pragma once

#include <string>
#include <termios.h>

namespace e2e {

// The master side, raw. The slave is held open too, so the line does not hang up while the
// panel is not (yet) connected.
class pty_peer {
public:
    pty_peer();
    ~pty_peer();
    pty_peer(const pty_peer&) = delete;
    pty_peer& operator=(const pty_peer&) = delete;
    const std::string& device() const { return device_; }
    int master() const { return master_; }
    termios slave_settings() const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string device_;
};

}  // namespace e2e
