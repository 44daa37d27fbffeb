// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/http_server.h"

#include "platform/web_view/http_answer.h"

#include "platform/web_view/panel_frames.h"
#include "platform/web_view/view_page.h"
#include "platform/web_view/waiting_connections.h"

#include <microhttpd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>

namespace {

// Room beside the viewers and the waiting connections for pages and icons being answered.
constexpr int answers_in_progress = 16;

// The door: the connections that have not sent a whole request yet, and the thread that closes
// those whose time is up.
struct door_state {
    std::mutex lock;
    std::condition_variable stop_asked;
    bool stop = false;
    std::unique_ptr<waiting_connections> waiting;
    std::thread keeper;
};

struct server_state {
    MHD_Daemon* daemon = nullptr;
    int unacknowledged_ms = 0;
    host_names names;
    door_state door;
};

server_state server;

// A body that outlives the answer (a literal) is PERSISTENT; one made for it is copied.
MHD_Result answer(MHD_Connection* connection, unsigned status, const char* type, const char* body,
                  MHD_ResponseMemoryMode memory = MHD_RESPMEM_PERSISTENT) {
    MHD_Response* response = MHD_create_response_from_buffer(std::strlen(body), const_cast<char*>(body), memory);
    if (response != nullptr && status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return queue_answer(connection, status, response, type);
}

MHD_Result answer_page(MHD_Connection* connection) {
    MHD_Response* response = MHD_create_response_from_buffer(std::strlen(web_view_page),
                                                             const_cast<char*>(web_view_page), MHD_RESPMEM_PERSISTENT);
    return queue_answer(connection, MHD_HTTP_OK, response, "text/html; charset=utf-8", answer_kind::page);
}

// ---- the door ----

// The connection's end is shut, so that the server's thread finds it closed and lets it go.
void shut(const std::vector<int>& sockets) {
    for (const int s : sockets) shutdown(s, SHUT_RDWR);
}

int socket_of(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

void now_waiting(MHD_Connection* connection) {
    const int s = socket_of(connection);
    if (s < 0) return;
    const std::lock_guard<std::mutex> hold(server.door.lock);
    shut(server.door.waiting->waiting(s, waiting_connections::clock::now()));
}

void no_longer_waiting(MHD_Connection* connection) {
    const int s = socket_of(connection);
    if (s < 0) return;
    const std::lock_guard<std::mutex> hold(server.door.lock);
    server.door.waiting->done_waiting(s);
}

// Closed connections leave the door under its lock before the server closes their socket, so a
// socket shut here is never one that a newer connection took over.
void connection_changed(void*, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const int s = socket_of(connection);
        setsockopt(s, IPPROTO_TCP, TCP_USER_TIMEOUT, &server.unacknowledged_ms, sizeof server.unacknowledged_ms);
        now_waiting(connection);
    } else {
        no_longer_waiting(connection);
    }
}

void keep_the_door() {
    std::unique_lock<std::mutex> hold(server.door.lock);
    while (!server.door.stop_asked.wait_for(hold, std::chrono::milliseconds(100), [] { return server.door.stop; })) {
        shut(server.door.waiting->overdue(waiting_connections::clock::now()));
    }
}

void open_the_door(const http_limits& limits) {
    server.door.stop = false;
    server.door.waiting = std::make_unique<waiting_connections>(static_cast<std::size_t>(limits.waiting_connections),
                                                                std::chrono::seconds(limits.header_seconds));
    server.door.keeper = std::thread(keep_the_door);
}

void close_the_door() {
    {
        const std::lock_guard<std::mutex> hold(server.door.lock);
        server.door.stop = true;
    }
    server.door.stop_asked.notify_one();
    if (server.door.keeper.joinable()) server.door.keeper.join();
}

// A browser sends the name it was given for the PC as Host; none comes only from a client of
// HTTP/1.0, which no page of another site can be.
bool host_allowed(MHD_Connection* connection) {
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    return host == nullptr || host_is_ours(server.names, host);
}

// A page of another origin may not read the stream; the panel's own page may.
bool origin_allowed(MHD_Connection* connection) {
    const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
    if (origin == nullptr) return true;
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    return host != nullptr && origin_matches_host(origin, host);
}

// ---- the answers ----

MHD_Result answer_request(void*, MHD_Connection* connection, const char* url, const char* method, const char*,
                          const char*, size_t*, void**) {
    no_longer_waiting(connection);
    if (!host_allowed(connection)) {
        return answer(connection, MHD_HTTP_MISDIRECTED_REQUEST, "text/plain", "not a name of this PC\n");
    }
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!get) return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "view only\n");
    if (std::strcmp(url, "/") == 0) return answer_page(connection);
    if (std::strcmp(url, "/events") == 0) {
        if (!origin_allowed(connection)) return answer(connection, MHD_HTTP_FORBIDDEN, "text/plain", "view only\n");
        return panel_frames_answer_stream(connection);
    }
    if (std::strcmp(url, "/state") == 0) {
        const std::string json = panel_state_json(panel_frames_state().get());
        return answer(connection, MHD_HTTP_OK, "application/json", json.c_str(), MHD_RESPMEM_MUST_COPY);
    }
    if (std::strcmp(url, "/favicon.ico") == 0) return answer(connection, MHD_HTTP_NO_CONTENT, "text/plain", "");
    return answer(connection, MHD_HTTP_NOT_FOUND, "text/plain", "not found\n");
}

// The path is compared as it came: "/%2e%2e/" or "/%00" is no name of ours, and a decoded NUL
// would cut the path short.
size_t keep_escapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

}  // namespace

int http_server_connections(const http_limits& limits) {
    return limits.viewers + 2 * limits.waiting_connections + answers_in_progress;
}

bool http_server_start(int listening_socket, const http_limits& limits, const host_names& names,
                       std::string* why_not) {
    server.unacknowledged_ms = limits.unacknowledged_ms;
    server.names = names;
    open_the_door(limits);
    const auto connections = static_cast<unsigned>(http_server_connections(limits));
    server.daemon = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, answer_request, nullptr,
        MHD_OPTION_LISTEN_SOCKET, listening_socket, MHD_OPTION_CONNECTION_LIMIT, connections,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(limits.connections_per_address),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits.request_memory), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(limits.timeout_seconds), MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, connection_changed, nullptr, MHD_OPTION_END);
    if (server.daemon == nullptr) {
        close_the_door();
        *why_not = "the HTTP server could not start";
        return false;
    }
    return true;
}

void http_server_stop() {
    if (server.daemon == nullptr) return;
    MHD_stop_daemon(server.daemon);
    server.daemon = nullptr;
    close_the_door();
}
