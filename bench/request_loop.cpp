// SPDX-License-Identifier: GPL-2.0-or-later
// The bare request loop: sends 'w' and 'l' to the MC and reads the two replies, as fast as the
// line and the MC allow, for a given time. The reference that the panel's turn rate is measured
// against: a turn of the panel is this plus its drawing and its keyboard.
//
//   request_loop DEVICE SECONDS      prints "turns N seconds S"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "platform/host/tty.h"

namespace {

[[noreturn]] void fail(const char* device, const char* reason) {
    std::fprintf(stderr, "request_loop: %s: %s\n", device, reason);
    std::exit(2);
}

// A line that is not raw would change the bytes and the figures with them.
int open_line(const char* device) {
    const int fd = tty_open(device);
    if (fd < 0) fail(device, std::strerror(errno));
    // The MC's line, as the panel sets it.
    const tty_result raw = tty_set_raw(fd, protocol::LINE, TTY_READ_A_BYTE);
    if (raw.outcome != tty_outcome::done)
        fail(device, raw.error != 0 ? std::strerror(raw.error) : "does not take the panel's line settings");
    return fd;
}

// Sends the request and waits up to three seconds for its one-byte reply.
bool request(int fd, char command) {
    if (write(fd, &command, 1) != 1) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1 || (p.revents & POLLIN) == 0) return false;
    char reply;
    return read(fd, &reply, 1) == 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: request_loop DEVICE SECONDS\n");
        return 2;
    }
    const int fd = open_line(argv[1]);
    const auto length = std::chrono::duration<double>(std::atof(argv[2]));
    const auto start = std::chrono::steady_clock::now();
    long turns = 0;
    while (std::chrono::steady_clock::now() - start < length) {
        if (!request(fd, protocol::SLOT_REQUEST) || !request(fd, protocol::DIRECTION_REQUEST)) {
            std::fprintf(stderr, "request_loop: %s: no reply\n", argv[1]);
            return 1;
        }
        ++turns;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("turns %ld seconds %.6f\n", turns, seconds);
    return 0;
}
