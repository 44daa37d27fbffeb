// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/http_server.h"

#include <microhttpd.h>

#include <atomic>
#include <cstring>

extern const char web_view_page[];

namespace {

// What the server takes from the stream at a time for one viewer, and holds for it besides the
// send buffer: a few frames.
constexpr std::size_t stream_block = 4 * 1024;
struct server_state {
    MHD_Daemon* daemon = nullptr;
    frame_store* frames = nullptr;
    int max_viewers = 0;
    std::atomic<int> viewers{0};
};

server_state server;

MHD_Result answer(MHD_Connection* connection, unsigned status, const char* type, const char* body) {
    MHD_Response* response =
        MHD_create_response_from_buffer(std::strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer_page(MHD_Connection* connection) {
    MHD_Response* response = MHD_create_response_from_buffer(std::strlen(web_view_page),
                                                             const_cast<char*>(web_view_page), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                            "connect-src 'self'; img-src 'self'; frame-ancestors 'none'");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

ssize_t read_stream(void* cls, uint64_t, char* buffer, size_t max) {
    auto* viewer = static_cast<frame_store::viewer*>(cls);
    const std::size_t n = server.frames->read(viewer, buffer, max);
    if (n > 0) return static_cast<ssize_t>(n);
    return frame_store::finished(*viewer) ? MHD_CONTENT_READER_END_OF_STREAM : 0;  // 0: asleep
}

void end_stream(void* cls) {
    auto* viewer = static_cast<frame_store::viewer*>(cls);
    server.frames->remove_viewer(viewer);
    delete viewer;
    --server.viewers;
}

MHD_Result answer_stream(MHD_Connection* connection) {
    if (++server.viewers > server.max_viewers) {
        --server.viewers;
        return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain", "too many viewers\n");
    }
    auto* viewer = new frame_store::viewer;
    viewer->connection = connection;
    server.frames->add_viewer(viewer);
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, stream_block, read_stream, viewer, end_stream);
    if (response == nullptr) {
        end_stream(viewer);
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer_request(void*, MHD_Connection* connection, const char* url, const char* method, const char*,
                          const char*, size_t*, void**) {
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!get) return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "view only\n");
    if (std::strcmp(url, "/") == 0) return answer_page(connection);
    if (std::strcmp(url, "/events") == 0) return answer_stream(connection);
    if (std::strcmp(url, "/favicon.ico") == 0) return answer(connection, MHD_HTTP_NO_CONTENT, "text/plain", "");
    return answer(connection, MHD_HTTP_NOT_FOUND, "text/plain", "not found\n");
}

// The path is compared as it came: "/%2e%2e/" or "/%00" is no name of ours, and a decoded NUL
// would cut the path short.
size_t keep_escapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

}  // namespace

void http_server_sleep(void* connection) { MHD_suspend_connection(static_cast<MHD_Connection*>(connection)); }

void http_server_wake(void* connection) { MHD_resume_connection(static_cast<MHD_Connection*>(connection)); }

bool http_server_start(int listening_socket, const http_limits& limits, frame_store* frames, std::string* why_not) {
    server.frames = frames;
    server.max_viewers = limits.viewers;
    // Room for the page and the icon beside every viewer's stream.
    const unsigned connections = static_cast<unsigned>(limits.viewers) + 16;
    server.daemon =
        MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, answer_request,
                         nullptr, MHD_OPTION_LISTEN_SOCKET, listening_socket, MHD_OPTION_CONNECTION_LIMIT, connections,
                         MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(limits.connections_per_address),
                         MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits.request_memory),
                         MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.timeout_seconds),
                         MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, nullptr, MHD_OPTION_END);
    if (server.daemon == nullptr) {
        *why_not = "the HTTP server could not start";
        return false;
    }
    return true;
}

void http_server_stop() {
    if (server.daemon == nullptr) return;
    MHD_stop_daemon(server.daemon);
    server.daemon = nullptr;
}
