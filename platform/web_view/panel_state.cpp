// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/panel_state.h"

#include "protocol/protocol.h"

#include <cstdint>

namespace {

// The controller is an address the panel took from a socket: digits, dots, colons and hex
// letters only. Anything else is dropped rather than escaped.
std::string json_address(const std::string& address) {
    for (const char c : address) {
        const bool plain =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
        if (!plain) return "null";
    }
    return address.empty() ? "null" : "\"" + address + "\"";
}

}  // namespace

std::string panel_state_json(const panel_state& s) {
    std::string json = "{\"slot\": " + (s.slot < 0 ? std::string("null") : std::to_string(s.slot));
    json += ", \"direction\": ";
    // The quotes belong to the value, not to the text around it, so that an unknown direction
    // gives a bare null.
    json += protocol::is_direction(static_cast<std::uint8_t>(s.direction)) ? "\"" + std::string(1, s.direction) + "\""
                                                                           : "null";
    json += ", \"energy\": " + std::to_string(s.energy);
    json += std::string(", \"emergency_stop\": ") + (s.emergency_stop ? "true" : "false");
    json += ", \"controller\": " + json_address(s.controller);
    json += std::string(", \"ended\": ") + (s.ended ? "true" : "false") + "}\n";
    return json;
}

// The lock covers the whole copy, string included, so a reader on another thread gets one state
// and never a mix of two.
void shared_panel_state::set(const panel_state& state) {
    const std::lock_guard<std::mutex> hold(lock_);
    state_ = state;
}

panel_state shared_panel_state::get() const {
    // The copy returned is made before the lock is released.
    const std::lock_guard<std::mutex> hold(lock_);
    return state_;
}
