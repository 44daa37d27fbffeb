// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/control_door/control_server.h"

#include "platform/core/textscreen.h"
#include "platform/web_view/http_answer.h"
#include "platform/web_view/panel_frames.h"
#include "platform/web_view/view_page.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netinet/in.h>

// Answers HTTPS requests on the daemon's own thread and turns what a station asks into entries in
// the shared exchange, which the pump on the program's thread later empties. A request first has
// its Host and Origin checked; a POST then has its body gathered over several calls, and is judged
// and answered under the exchange's lock, while a GET is answered in one call. Nothing here
// touches the motor or the keyboard: keys, a due motor stop, log lines and marks are left for the
// pump. The exchange and the texts handed to the daemon must outlive it.
extern const char control_door_part[];

namespace {

using control_door::key_outcome;
using control_door::pairing_outcome;
using control_door::station_key;
using clock_type = control_door::clock;

// Counts the bytes of a form body as they arrive, before percent escapes are decoded.
constexpr std::size_t largest_body = 1024;
// Bounds the log between two pumps, so that a flood of refusals cannot grow it without end;
// further lines are counted instead of kept.
constexpr std::size_t kept_log_lines = 64;
constexpr unsigned connections_per_address = 8;
constexpr unsigned idle_timeout_s = 10;
constexpr const char* form_type = "application/x-www-form-urlencoded";

// What the daemon's callbacks need. control_server_start fills it before the daemon runs, and the
// strings must not change while it does, because the daemon and the page's answers point into
// them.
struct server_state {
    MHD_Daemon* daemon = nullptr;
    control_exchange* exchange = nullptr;
    tls_identity identity;  // the daemon reads the key and the certificate from here
    host_names names;
    std::string page;  // the view's page with the station's part
};

// The callbacks are registered with a null closure, so they reach their state through this one
// object. Its own fields are read without a lock; the exchange it points to has one.
server_state server;

// ---- answers ----

// A browser that once came over HTTPS comes so again for a year.
constexpr const char* HSTS = "max-age=31536000";

// The body is copied into the response because callers pass temporaries that are gone before the
// daemon has sent them. A response that could not be made goes on to queue_answer as null.
MHD_Result answer(MHD_Connection* connection, unsigned status, const char* type, const std::string& body) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response != nullptr) {
        MHD_add_response_header(response, "Strict-Transport-Security", HSTS);
        // HTTP asks that a 405 answer name the methods that are allowed.
        if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, POST");
    }
    return queue_answer(connection, status, response, type);
}

MHD_Result answer_text(MHD_Connection* connection, unsigned status, const std::string& text) {
    return answer(connection, status, "text/plain; charset=utf-8", text + "\n");
}

// The page is sent from server.page itself without a copy, which works because that string stays
// unchanged until the daemon has stopped.
MHD_Result answer_page(MHD_Connection* connection) {
    MHD_Response* response =
        MHD_create_response_from_buffer(server.page.size(), server.page.data(), MHD_RESPMEM_PERSISTENT);
    if (response != nullptr) MHD_add_response_header(response, "Strict-Transport-Security", HSTS);
    return queue_answer(connection, MHD_HTTP_OK, response, "text/html; charset=utf-8", answer_kind::page);
}

// ---- what a request carries ----

std::string peer_of(MHD_Connection* connection) {
    // The text made here names the station in the log and is also what pairing is given as the
    // peer, so one station should come out the same way each time.
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return "?";
    char text[INET6_ADDRSTRLEN] = "?";
    if (info->client_addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text, sizeof text);
        return text;
    }
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(info->client_addr)->sin6_addr;
    // A socket that takes both families reports an IPv4 station as a mapped IPv6 address. Its last
    // four bytes, 12 to 15, are the IPv4 address, so the station reads the same over either kind
    // of socket.
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
    } else {
        inet_ntop(AF_INET6, &address, text, sizeof text);
    }
    return text;
}

// The value of one hex digit, 0 to 15, or -1 for any other character, which decoded takes as a
// broken escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A form's value, decoded; nothing when percent escapes are broken or a NUL would come out.
std::optional<std::string> decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it.
            // "%41" has size 3 and passes, giving 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            c = char(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, so that "%00" is caught as well as a plain NUL.
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

// The one field of a form body ("code=123456"); nothing when the body holds anything else.
std::optional<std::string> form_field(const std::string& body, std::string_view name) {
    if (body.find('\0') != std::string::npos) return std::nullopt;
    const std::string_view text(body);
    // The size is compared first, so that text[name.size()] exists when it is read. "code=" passes
    // with an empty value, while "code" and "codes=1" do not.
    if (text.size() <= name.size() || text.substr(0, name.size()) != name || text[name.size()] != '=') {
        return std::nullopt;
    }
    const std::string_view value = text.substr(name.size() + 1);
    // Looked for before decoding: a plain & would begin a second field, whereas "%26" is part of
    // the value and comes out as &.
    if (value.find('&') != std::string_view::npos) return std::nullopt;
    return decoded(value);
}

// Gives what follows "Bearer " as it stands. A header with nothing after the space yields an empty
// token rather than none, and it is left to the lease check to judge it.
std::optional<std::string> bearer_token(MHD_Connection* connection) {
    const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    constexpr std::string_view scheme = "Bearer ";
    if (header == nullptr || std::strncmp(header, scheme.data(), scheme.size()) != 0) return std::nullopt;
    return std::string(header + scheme.size());
}

bool is_form(MHD_Connection* connection) {
    const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (type == nullptr) return false;
    const std::size_t length = std::strlen(form_type);
    // The type must end here or go on with parameters, so "; charset=utf-8" after it is accepted
    // but a longer type name that merely starts the same is not.
    return std::strncmp(type, form_type, length) == 0 && (type[length] == '\0' || type[length] == ';');
}

// ---- the station's requests, each under the exchange's lock ----

void refuse(control_exchange& exchange, const std::string& peer, const std::string& why) {
    control_log(exchange, peer, "refused: " + why);
    // The mark is added even when the log is full and the line above was only counted, so the
    // trace still shows the refusal.
    exchange.marks.push_back(protocol::mark::station_refused);
}

// Turns keys into the codes the key buffer takes: an arrow is two codes, 0 and then its scan code,
// and the others are one letter. Up followed by a stop at slot 0 thus gives three codes: 0,
// scan_code::up, 's'.
std::vector<int> key_codes_of(const std::vector<station_key>& keys) {
    std::vector<int> codes;
    for (const station_key key : keys) {
        switch (key) {
        case station_key::up: codes.insert(codes.end(), {0, scan_code::up}); break;
        case station_key::down: codes.insert(codes.end(), {0, scan_code::down}); break;
        case station_key::left: codes.insert(codes.end(), {0, scan_code::left}); break;
        case station_key::right: codes.insert(codes.end(), {0, scan_code::right}); break;
        case station_key::stop_at_slot_0: codes.push_back('s'); break;
        case station_key::emergency_stop: codes.push_back('n'); break;
        }
    }
    return codes;
}

// An answer not yet sent. The control handlers return one instead of queueing it themselves, so
// they need no connection and answer_post sends the result in one place.
struct reply {
    unsigned status;
    std::string body;
    const char* type = "text/plain; charset=utf-8";
};

// Trades the operator's code for the lease's token, which the station must send with its later
// keys, beats and stop. The door decides; this maps its outcome to a status, a log line and a
// mark. The caller holds the exchange's lock.
reply pair_station(control_exchange& exchange, const std::string& peer, const std::string& body) {
    const std::optional<std::string> code = form_field(body, "code");
    if (!code) {
        refuse(exchange, peer, "a pairing without code=NNNNNN");
        return {MHD_HTTP_BAD_REQUEST, "send code=NNNNNN\n"};
    }
    const control_door::pairing p = exchange.door->pair(peer, *code, clock_type::now());
    switch (p.outcome) {
    case pairing_outcome::paired:
        control_log(exchange, peer, "paired: this station drives the carousel");
        exchange.marks.push_back(protocol::mark::station_paired);
        return {MHD_HTTP_OK, "{\"token\": \"" + p.token + "\"}\n", "application/json"};
    case pairing_outcome::wrong_code:
        refuse(exchange, peer, "a wrong code");
        return {MHD_HTTP_UNAUTHORIZED, "wrong code\n"};
    case pairing_outcome::code_voided:
        refuse(exchange, peer, "a wrong code, the code's last chance: it is void");
        // The station gets the same answer as for any wrong code; that the code is now void is
        // told only in the operator's log.
        return {MHD_HTTP_UNAUTHORIZED, "wrong code\n"};
    case pairing_outcome::too_many_tries:
        refuse(exchange, peer, "too many tries");
        return {MHD_HTTP_TOO_MANY_REQUESTS, "too many tries; wait 30 s\n"};
    case pairing_outcome::station_present:
        refuse(exchange, peer, "a pairing while another station drives");
        return {MHD_HTTP_CONFLICT, "another station drives the carousel\n"};
    }
    // Reached only by an outcome that none of the cases names.
    return {MHD_HTTP_INTERNAL_SERVER_ERROR, "\n"};
}

// Checks the form, then that the panel runs, then the token and the rate, and queues nothing
// unless all of them pass. A list is taken whole or not at all.
reply take_keys(control_exchange& exchange, const std::string& peer, const std::string& token,
                const std::string& body) {
    const std::optional<std::string> list = form_field(body, "keys");
    const std::optional<std::vector<station_key>> keys = list ? control_door::parse_keys(*list) : std::nullopt;
    if (!keys) {
        refuse(exchange, peer, "keys that are not up, down, left, right, s, n (at most 64)");
        return {MHD_HTTP_BAD_REQUEST, "send keys=KEY,KEY,... of up, down, left, right, s, n\n"};
    }
    // The pump sets running from whether the panel's screen is open; keys queued without a running
    // panel would have nobody to take them.
    if (!exchange.running) {
        refuse(exchange, peer, "keys before the panel runs");
        return {MHD_HTTP_CONFLICT, "the panel does not run yet\n"};
    }
    // The rate is charged by keys, not by codes: three arrows count as 3 although they become six
    // codes.
    switch (exchange.door->keys(token, keys->size(), clock_type::now())) {
    case key_outcome::taken: {
        const std::vector<int> codes = key_codes_of(*keys);
        // Appended behind codes the pump has not yet fetched, which keeps the order in which
        // requests came.
        exchange.key_codes.insert(exchange.key_codes.end(), codes.begin(), codes.end());
        return {MHD_HTTP_NO_CONTENT, ""};
    }
    case key_outcome::too_fast:
        refuse(exchange, peer, "more than 20 keys a second");
        return {MHD_HTTP_TOO_MANY_REQUESTS, "at most 20 keys a second\n"};
    // Leaves the switch for the refusal below.
    case key_outcome::not_the_station: break;
    }
    refuse(exchange, peer, "keys without the lease's token");
    return {MHD_HTTP_UNAUTHORIZED, "no lease\n"};
}

// A beat that counts leaves no log line, as beats come so often that they would crowd out the rest
// of the log.
reply beat(control_exchange& exchange, const std::string& peer, const std::string& token) {
    if (exchange.door->beat(token, clock_type::now())) return {MHD_HTTP_NO_CONTENT, ""};
    refuse(exchange, peer, "a beat without the lease's token");
    return {MHD_HTTP_UNAUTHORIZED, "no lease\n"};
}

reply stop(control_exchange& exchange, const std::string& peer, const std::string& token) {
    // Must come before end_lease, which is given no token: without this check any request could
    // end another station's lease.
    if (!exchange.door->holds_lease(token)) {
        refuse(exchange, peer, "a stop without the lease's token");
        return {MHD_HTTP_UNAUTHORIZED, "no lease\n"};
    }
    exchange.door->end_lease(control_door::lease_end::station_stopped, clock_type::now());
    // Keys sent before the stop but not yet pumped must not act after it. motor_off_due then makes
    // the next pump switch the motor off on the program's thread; the answer goes out without
    // waiting for that.
    exchange.key_codes.clear();
    exchange.motor_off_due = true;
    control_log(exchange, peer, "stopped: the motor goes off and the lease ends");
    exchange.marks.push_back(protocol::mark::station_stopped);
    return {MHD_HTTP_NO_CONTENT, ""};
}

// Pairing comes before the token check because it is where a station gets its token. The caller
// has already matched the path against the four control paths.
reply control_request(control_exchange& exchange, const std::string& peer, std::string_view path,
                      const std::optional<std::string>& token, const std::string& body) {
    if (path == "/control/pair") return pair_station(exchange, peer, body);
    if (!token) {
        refuse(exchange, peer, std::string(path) + " without a token");
        return {MHD_HTTP_UNAUTHORIZED, "no lease\n"};
    }
    if (path == "/control/keys") return take_keys(exchange, peer, *token, body);
    if (path == "/control/beat") return beat(exchange, peer, *token);
    // Of the four paths only /control/stop is left here, so a path added to is_control_path needs
    // its own branch above or it would stop the motor.
    return stop(exchange, peer, *token);
}

// ---- the request's way through the server ----

struct request_body {
    // Grows chunk by chunk up to largest_body. Once too_large is set it stays set and no more is
    // added, even if a later chunk would fit.
    std::string text;
    bool too_large = false;
};

// The one list of the station's paths. answer_request uses it twice: to pick the POSTs whose body
// is gathered, and to answer 405 instead of 404 for a wrong method.
bool is_control_path(std::string_view path) {
    return path == "/control/pair" || path == "/control/keys" || path == "/control/beat" || path == "/control/stop";
}

// Runs once the whole body is in. The lock is held from the first check to the queued answer, so
// the pump sees a request's keys, log lines and marks together or not yet.
MHD_Result answer_post(MHD_Connection* connection, std::string_view path, request_body* body) {
    const std::string peer = peer_of(connection);
    const std::lock_guard<std::mutex> hold(server.exchange->lock);
    if (body->too_large) {
        refuse(*server.exchange, peer, "a body over 1 KB");
        return answer_text(connection, MHD_HTTP_CONTENT_TOO_LARGE, "at most 1 KB");
    }
    if (!is_form(connection)) {
        refuse(*server.exchange, peer, "a body that is no form");
        return answer_text(connection, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, std::string("send ") + form_type);
    }
    const reply r = control_request(*server.exchange, peer, path, bearer_token(connection), body->text);
    return answer(connection, r.status, r.type, r.body);
}

// A page of another site that has a name of its own point at this PC (DNS rebinding) sends that
// name; a page of another origin that posts here sends its own Origin.
std::optional<reply> refused_for_its_names(MHD_Connection* connection) {
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN);
    // A request without a Host header is refused too, since there is no name to compare.
    if (host == nullptr || !host_is_ours(server.names, host)) {
        return reply{MHD_HTTP_MISDIRECTED_REQUEST, "not a name of this PC\n"};
    }
    // A missing Origin passes, as scripts and a browser's plain page loads may send none; the
    // token still decides who drives.
    if (origin != nullptr && !origin_matches_host(origin, host, "https")) {
        return reply{MHD_HTTP_FORBIDDEN, "only this port's own page may drive\n"};
    }
    return std::nullopt;
}

// The daemon calls this several times for a POST: once with the headers, then with pieces of the
// body, and at last with a size of 0. A null *request_state marks the first call, so the names are
// checked once, before any body is kept. A GET is answered on that first call and leaves the state
// null.
MHD_Result answer_request(void*, MHD_Connection* connection, const char* url, const char* method, const char*,
                          const char* upload_data, size_t* upload_data_size, void** request_state) {
    const std::string_view path = url;
    if (*request_state == nullptr) {
        if (const std::optional<reply> refused = refused_for_its_names(connection)) {
            const std::string peer = peer_of(connection);
            {
                const std::lock_guard<std::mutex> hold(server.exchange->lock);
                refuse(*server.exchange, peer, "a request for another name or from another site's page");
            }
            return answer(connection, refused->status, refused->type, refused->body);
        }
    }
    const bool post = std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (post && is_control_path(path)) {
        auto* body = static_cast<request_body*>(*request_state);
        // Only the headers are in so far. The new body makes *request_state non-null for the calls
        // to come, and request_done frees it.
        if (body == nullptr) {
            *request_state = new request_body;
            return MHD_YES;
        }
        if (*upload_data_size != 0) {
            // With 1000 bytes held, a chunk of 100 would make 1100, over 1024, and marks the body
            // too large. The chunks that follow are still consumed, by setting the size to 0, and
            // the refusal is sent at the end.
            if (body->text.size() + *upload_data_size > largest_body) body->too_large = true;
            if (!body->too_large) body->text.append(upload_data, *upload_data_size);
            *upload_data_size = 0;
            return MHD_YES;
        }
        return answer_post(connection, path, body);
    }
    if (get && path == "/") return answer_page(connection);
    if (get && path == "/events") return panel_frames_answer_stream(connection);
    if (get && path == "/state") {
        const std::lock_guard<std::mutex> hold(server.exchange->lock);
        panel_state shown = server.exchange->shown;
        // The other values are those the pump last copied, while the station is asked of the door
        // now, so a new or ended lease shows without waiting for the next pump.
        shown.controller = server.exchange->door->station().value_or("");
        return answer(connection, MHD_HTTP_OK, "application/json", panel_state_json(shown));
    }
    if (get && path == "/favicon.ico") return answer(connection, MHD_HTTP_NO_CONTENT, "text/plain", "");
    // Must stay below the branches above: a known path that gets this far came with a method it
    // does not take.
    if (is_control_path(path) || path == "/" || path == "/events" || path == "/state") {
        return answer_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "not with this method");
    }
    return answer_text(connection, MHD_HTTP_NOT_FOUND, "not found");
}

void request_done(void*, MHD_Connection*, void** request_state, MHD_RequestTerminationCode) {
    // Also runs for a request that broke off halfway, so a half-gathered body is freed as well.
    // For a GET the pointer is null and the delete does nothing.
    delete static_cast<request_body*>(*request_state);
    *request_state = nullptr;
}

// The path is compared as it came: "/%63ontrol/keys" is no name of ours.
size_t keep_escapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

}  // namespace

// The caller must hold the exchange's lock, since the pump moves the log out under it.
void control_log(control_exchange& exchange, const std::string& peer, const std::string& what) {
    // A full log keeps its oldest 64 lines: the 65th is only counted, and the pump passes that
    // count on together with the lines.
    if (exchange.log.size() == kept_log_lines) {
        ++exchange.log_dropped;
        return;
    }
    char time_text[16] = "";
    const std::time_t now = std::time(nullptr);
    // localtime_r fills a struct of the caller's own, whereas localtime shares one with the
    // program's other thread.
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(time_text, sizeof time_text, "%H:%M:%S", &local);
    exchange.log.push_back(std::string("control ") + time_text + " " + peer + ": " + what);
}

// The caller blocks the program's signals around this call, and the daemon's thread inherits that
// mask. On failure the listening socket is still the caller's to close.
bool control_server_start(int listening_socket, const tls_identity& identity, const host_names& names,
                          control_exchange* exchange, std::string* why_not) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        *why_not = "this libmicrohttpd has no TLS";
        return false;
    }
    // Everything is in place before the daemon starts, as its thread may get a request at once.
    // The copy of the identity matters: the daemon is given pointers into server.identity.
    server.exchange = exchange;
    server.identity = identity;
    server.names = names;
    server.page = web_view_page_with(control_door_part);
    // Port 0 is not used, as the listening socket is handed over already open. The priorities turn
    // every protocol version off and then only TLS 1.3 and 1.2 on. The limits bound what stations
    // can hold: the connections in total and per address, 16 KB of memory for a connection, and 10
    // s of idling.
    server.daemon = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_TLS | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, answer_request, nullptr,
        MHD_OPTION_LISTEN_SOCKET, listening_socket, MHD_OPTION_HTTPS_MEM_KEY, server.identity.key_pem.c_str(),
        MHD_OPTION_HTTPS_MEM_CERT, server.identity.certificate_pem.c_str(), MHD_OPTION_HTTPS_PRIORITIES,
        "SECURE256:+SECURE128:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", MHD_OPTION_CONNECTION_LIMIT, unsigned(control_server_connections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, connections_per_address, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        size_t(16 * 1024), MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s, MHD_OPTION_NOTIFY_COMPLETED, request_done,
        nullptr, MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, nullptr, MHD_OPTION_END);
    if (server.daemon == nullptr) {
        *why_not = "the HTTPS server could not start";
        return false;
    }
    return true;
}

// Waits for the daemon's thread to finish, so it must not be called with the exchange's lock held:
// a request waiting for that lock would never end. A second call, or one after a failed start,
// does nothing.
void control_server_stop() {
    if (server.daemon == nullptr) return;
    MHD_stop_daemon(server.daemon);
    server.daemon = nullptr;
}
