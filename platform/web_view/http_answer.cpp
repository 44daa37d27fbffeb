// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/http_answer.h"

namespace {

// Puts the headers that suit its kind on a response, queues it and gives up the caller's
// reference. This policy goes out with pages only; data answers get the type, nosniff and
// no-store.
constexpr const char* PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self'; frame-ancestors 'none'; form-action 'none'";

}  // namespace

MHD_Result queue_answer(MHD_Connection* connection, unsigned status, MHD_Response* response, const char* type,
                        answer_kind kind) {
    // MHD_NO, handed back by the request handler, makes libmicrohttpd close the connection.
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (kind == answer_kind::page) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
        MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
        MHD_add_response_header(response, "Content-Security-Policy", PAGE_POLICY);
    } else {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // A queued response is held by the connection's own reference, so this drops only the
    // caller's; it runs after a failed queueing too, so nothing leaks.
    MHD_destroy_response(response);
    return queued;
}
