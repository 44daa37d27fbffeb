// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/listen_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int listen_backlog = 64;

bool parse_port(const std::string& text, int* port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *port = std::stoi(text);
    return *port >= 1 && *port <= 65535;
}

// The host part: a bracketed IPv6 address, or an IPv4 address, or localhost.
bool parse_host(const std::string& text, listen_address* out) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        out->host = text.substr(1, text.size() - 2);
        out->ipv6 = true;
        in6_addr probe{};
        return inet_pton(AF_INET6, out->host.c_str(), &probe) == 1;
    }
    out->host = text == "localhost" ? "127.0.0.1" : text;
    out->ipv6 = false;
    in_addr probe{};
    return inet_pton(AF_INET, out->host.c_str(), &probe) == 1;
}

bool fail(std::string* why_not, const std::string& reason) {
    *why_not = reason;
    return false;
}

}  // namespace

bool parse_listen_address(const char* text, listen_address* out, std::string* why_not) {
    const std::string given = text;
    const std::size_t colon = given.rfind(':');
    const bool bare_port = colon == std::string::npos;
    const std::string port = bare_port ? given : given.substr(colon + 1);
    if (!parse_port(port, &out->port)) return fail(why_not, "the port must be a number from 1 to 65535");
    if (bare_port) {
        out->host = "127.0.0.1";
        out->ipv6 = false;
        return true;
    }
    if (!parse_host(given.substr(0, colon), out)) {
        return fail(why_not, "not a numeric address (give 0.0.0.0, an IPv4 address, or one in brackets like [::])");
    }
    return true;
}

std::string listen_url(const listen_address& address) {
    const std::string host = address.ipv6 ? "[" + address.host + "]" : address.host;
    return "http://" + host + ":" + std::to_string(address.port) + "/";
}

int open_listening_socket(const listen_address& address, int send_buffer, std::string* why_not) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(address.port));
        inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(address.port));
        inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why_not = std::strerror(errno);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Each connection takes this buffer over from the listening socket: a viewer that stops
    // reading fills it within seconds and is dropped, instead of the kernel holding megabytes.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || listen(fd, listen_backlog) != 0) {
        *why_not = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}
