// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/pty_peer.h"

#include "platform/host/tty.h"
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <unistd.h>

namespace e2e {

pty_peer::pty_peer() {
    const pseudo_terminal pty = open_pty();
    master_ = pty.master;
    device_ = pty.subsidiary_path;
    slave_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("open " + device_);
    // Only the bytes' passage is set here: speed and word format are the panel's to set, and a
    // test must see it when the panel does not.
    if (tty_pass_bytes_unchanged(master_).outcome != tty_outcome::done) fail("raw mode " + device_);
}

pty_peer::~pty_peer() {
    close(slave_);
    close(master_);
}

termios pty_peer::slave_settings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

}  // namespace e2e
