// SPDX-License-Identifier: GPL-2.0-or-later
// A stand-in MC run by the test itself on the other end of a pseudo-terminal, with replies from
// a script.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "tests/support/pty_peer.h"

namespace e2e {

// Parses the panel's commands by position (argument bytes included), answers 'w' and 'l' with
// the values of its script, and logs everything.
class mc_stand_in {
public:
    struct script {
        // Reply to the n-th 'w' (counting from 0); std::nullopt: stay silent.
        std::function<std::optional<std::uint8_t>(int n)> slot = [](int) { return 0; };
        std::function<std::optional<std::uint8_t>(int n)> direction = [](int) { return 'r'; };
        // Called for every complete command other than the requests, with its bytes.
        std::function<void(const std::vector<std::uint8_t>&)> on_command = nullptr;
        // Called for every byte as it is taken, with its place in its command (0: the command
        // byte), before the next byte is read: the bytes are then read one at a time.
        std::function<void(std::uint8_t byte, std::size_t place)> on_byte = nullptr;
    };

    explicit mc_stand_in(script s);
    ~mc_stand_in();
    const std::string& device() const { return line_.device(); }
    termios slave_settings() const { return line_.slave_settings(); }

    // Every byte from the panel, in order: all it has written so far, those still on their way
    // through the pseudo-terminal included.
    std::vector<std::uint8_t> received();
    // The commands other than 'w' and 'l', each with its argument bytes, taken as received() does.
    std::vector<std::vector<std::uint8_t>> commands();
    int requests();
    // A byte nobody asked for, written once the line has room for it within the wait; false
    // when it had none.
    bool send_unasked(std::uint8_t byte, std::chrono::milliseconds wait);
    // Bytes the panel wrote that the stand-in has not read yet.
    int unread() const;
    // Waits until pred holds on the stand-in's state or the timeout passes.
    bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

private:
    void serve();
    void take(std::uint8_t byte);
    // Waits (a second at most) until the stand-in has taken every byte the panel wrote.
    void settle();

    pty_peer line_;
    script script_;
    std::mutex mutex_;
    std::vector<std::uint8_t> received_;
    std::vector<std::vector<std::uint8_t>> commands_;
    std::vector<std::uint8_t> pending_;
    int slot_requests_ = 0;
    int direction_requests_ = 0;
    bool stop_ = false;
    bool taking_ = false;  // bytes read from the line are being taken
    std::thread thread_;
};

}  // namespace e2e
