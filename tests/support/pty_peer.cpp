#include "tests/support/pty_peer.h"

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
    termios raw{};
    tcgetattr(master_, &raw);
    cfmakeraw(&raw);
    tcsetattr(master_, TCSANOW, &raw);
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
