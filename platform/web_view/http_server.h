// SPDX-License-Identifier: GPL-2.0-or-later
// The web view's HTTP server: libmicrohttpd in a thread of its own, view-only. A viewer's stream
// sleeps while nothing is due for it, so one thread serves every viewer.
//
//   GET /             the page (built into the program)
//   GET /events       the panel as a binary stream of records, from the frame store
//   GET /state        what the picture shows, as JSON (the control port answers the same)
//   GET /favicon.ico  204, so that browsers stop asking
// HEAD as GET without the body; any other method 405, any other path 404. A Host that does not
// name this PC gets 421, and a stream asked for by a page of another origin 403. Nothing is read
// from or written to the file system, and nothing a request carries reaches the program.
#pragma once

#include "platform/web_view/host_names.h"

#include <string>

struct http_limits {
    int viewers = 250;  // streams at once; a further one gets 503
    int connections_per_address = 32;
    int request_memory = 16 * 1024;  // a request's header beyond it gets 431 or 414
    int timeout_seconds = 5;         // a connection that sends or takes nothing for so long goes
    // Connections without a whole request, apart from the viewers: at most so many, each with
    // so long for its header from its start.
    int waiting_connections = 64;
    int header_seconds = 2;
    // A viewer whose data is not acknowledged for so long is gone (a phone that left the
    // network): the keep-alive comments make sure there is data to acknowledge.
    int unacknowledged_ms = 8000;
};

// The connections the server may hold at once: every viewer, every waiting connection, those
// beyond the bound until they are closed, and a few pages and icons being answered.
int http_server_connections(const http_limits& limits);

// Serves on the listening socket, which the server then owns, the panel's frames and what they
// show; false and why not when it cannot start. Requests whose Host is not one of the names get
// 421.
bool http_server_start(int listening_socket, const http_limits& limits, const host_names& names,
                       std::string* why_not);
// Closes the port and every connection; the server's thread is gone when it returns.
void http_server_stop();
