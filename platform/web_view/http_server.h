// SPDX-License-Identifier: GPL-2.0-or-later
// The web view's HTTP server: libmicrohttpd in a thread of its own, view-only. A viewer's stream
// sleeps while nothing is due for it, so one thread serves every viewer.
//
//   GET /             the page (built into the program)
//   GET /events       the panel as a binary stream of records, from the frame store
//   GET /favicon.ico  204, so that browsers stop asking
// HEAD as GET without the body; any other method 405, any other path 404. Nothing is read from
// or written to the file system, and nothing a request carries reaches the program.
#pragma once

#include "platform/web_view/frame_store.h"

#include <string>

struct http_limits {
    int viewers = 250;  // streams at once; a further one gets 503
    int connections_per_address = 32;
    int request_memory = 16 * 1024;  // a request's header beyond it gets 431 or 414
    int timeout_seconds = 5;         // a connection that sends or takes nothing for so long goes
};

// Serves on the listening socket, which the server then owns; false and why not when it cannot
// start.
bool http_server_start(int listening_socket, const http_limits& limits, frame_store* frames, std::string* why_not);
// How the frame store puts a viewer's connection to sleep and wakes it.
void http_server_sleep(void* connection);
void http_server_wake(void* connection);
// Closes the port and every connection; the server's thread is gone when it returns.
void http_server_stop();
