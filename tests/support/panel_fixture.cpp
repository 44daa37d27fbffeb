// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/panel_fixture.h"

#include "platform/core/graphics.h"
#include "tests/support/panel_commands.h"
#include "tests/support/panel_reader.h"

#include <cctype>
#include <gtest/gtest.h>

void program_start_state() {
    test_platform::reset();
    wo = 0;
    alt_wo = 0;
    s_laufrichtung = 0;
    m_laufrichtung = 'D';
    energie = 0;
    not_aus = 0;
    stop_bei_schlitz0 = 0;
    timeout_error = 'n';
    int driver = DETECT;
    int mode = 0;
    initgraph(&driver, &mode, "");
}

void scripted_mc::attach() {
    // The line keeps a pointer to this object, so it must stay in place for as long as bytes can
    // arrive.
    test_platform::set_peer([this](std::uint8_t byte) { take(byte); });
}

void scripted_mc::take(std::uint8_t byte) {
    pending_.push_back(byte);
    const std::uint8_t command = pending_[0];
    // A command acts only when complete: 'u' is kept until its three argument bytes have followed.
    if (pending_.size() < command_length(command)) return;
    if (command == 'w') {
        // Runs before slot is read for the reply, so a change made in it already counts for this
        // request; the first request has number 0.
        if (before_slot_reply) before_slot_reply(slot_requests_);
        ++slot_requests_;
        test_platform::peer_sends(static_cast<std::uint8_t>(slot));
    } else if (command == 'l') {
        test_platform::peer_sends(direction);
    } else {
        commands.push_back(pending_);
    }
    pending_.clear();
}

std::string cells(int column, int row, int count) { return panel_reader::cell_text(framebuffer(), column, row, count); }

std::string describe(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (const std::uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        // Goes by value alone: an argument of 101 is shown as 'e', while 35 is shown as a number.
        if (std::isalpha(b)) {
            s += '\'';
            s += static_cast<char>(b);
            s += '\'';
        } else {
            s += std::to_string(b);
        }
    }
    return s;
}
