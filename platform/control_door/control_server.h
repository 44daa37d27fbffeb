// SPDX-License-Identifier: GPL-2.0-or-later
// The control port's HTTPS server: libmicrohttpd with TLS in a thread of its own. It answers
// from the door's rules and hands what a station may do (keys, a stop) to the program's thread,
// which takes it in its pump; nothing a request carries reaches the program any other way.
//
//   GET  /                the view's page with the station's part (built into the program)
//   GET  /events          the panel's frames, as on the view's port
//   GET  /state           the panel as JSON, without a token: what the picture shows
//   POST /control/pair    code=NNNNNN: the token of the lease, or 401, 409, 429
//   POST /control/keys    keys=right,up,up with the token: the operator's keys, a beat too
//   POST /control/beat    with the token: the lease goes on
//   POST /control/stop    with the token: the motor off and the lease given up
// A request for another name than this PC's gets 421, one from another site's page 403.
// Bodies are application/x-www-form-urlencoded, at most 1 KB; the token comes as
// "Authorization: Bearer TOKEN", never in a URL.
#pragma once

#include "platform/control_door/certificate.h"
#include "platform/control_door/door_rules.h"
#include "platform/web_view/host_names.h"
#include "platform/web_view/panel_state.h"
#include "protocol/protocol.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What the server and the program's thread share, under the lock.
struct control_exchange {
    std::mutex lock;
    std::optional<control_door::door_rules> door;
    std::vector<int> key_codes;                // for the key buffer, in order
    bool motor_off_due = false;                // the station stopped, or its lease lapsed
    std::optional<std::string> shown_station;  // the station that the panel shows now
    panel_state shown;                         // what the panel shows, as the program's thread last copied it
    bool running = false;                      // the panel runs its main loop: keys are taken
    std::deque<std::string> log;               // lines for standard error, the oldest first
    int log_dropped = 0;                       // lines that found the log full
    std::vector<protocol::mark> marks;         // events for the trace
};

// The connections the port takes at once, the station's and every page's stream of frames.
constexpr int control_server_connections = 64;

// Notes a line for standard error (under the exchange's lock): with the time and the peer.
void control_log(control_exchange& exchange, const std::string& peer, const std::string& what);

// Serves on the listening socket, answering only requests whose Host is one of the names (421
// otherwise) and whose Origin, where a browser sends one, is this port's own page (403).
bool control_server_start(int listening_socket, const tls_identity& identity, const host_names& names,
                          control_exchange* exchange, std::string* why_not);
void control_server_stop();
