// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/listen_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The longest queue of connections the kernel holds for the server to accept; the system may cap
// it lower.
constexpr int listen_backlog = 64;
// Below it a port is the administrator's.
constexpr int first_unprivileged_port = 1024;

bool parse_port(const std::string& text, int* port) {
    // Digits alone, and at most five, keep std::stoi from throwing or overflowing: "99999"
    // converts and fails the range check below, "+80" fails here.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *port = std::stoi(text);
    // Port 0 is refused too: bind would take it as a request for any free port.
    return *port >= 1 && *port <= 65535;
}

// The host part: a bracketed IPv6 address, or an IPv4 address, or localhost.
bool parse_host(const std::string& text, listen_address* out) {
    // The size is tested first because front and back need a non-empty string, and ":8080" gives
    // an empty host.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        out->host = text.substr(1, text.size() - 2);
        out->ipv6 = true;
        // The probe only checks the text; its bytes are dropped, and open_listening_socket
        // converts the host again.
        in6_addr probe{};
        return inet_pton(AF_INET6, out->host.c_str(), &probe) == 1;
    }
    // An IPv6 address without brackets ends up here and is refused, since inet_pton reads the text
    // as IPv4.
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
    // The last colon parts host from port, so the colons inside an IPv6 address stay with it:
    // "[::1]:8080" gives "[::1]" and "8080".
    const std::size_t colon = given.rfind(':');
    const bool bare_port = colon == std::string::npos;
    const std::string port = bare_port ? given : given.substr(colon + 1);
    if (!parse_port(port, &out->port)) return fail(why_not, "the port must be a number from 1 to 65535");
    if (bare_port) {
        // With only a port given, the view listens on the loopback address, which other PCs cannot
        // reach.
        out->host = "127.0.0.1";
        out->ipv6 = false;
        return true;
    }
    if (!parse_host(given.substr(0, colon), out)) {
        return fail(why_not, "not a numeric address (give 0.0.0.0, an IPv4 address, or one in brackets like [::])");
    }
    return true;
}

namespace {

std::string url_of(const std::string& host, bool ipv6, int port) {
    return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

bool every_network(const listen_address& address) { return address.host == "0.0.0.0" || address.host == "::"; }

std::string host_name() {
    // One byte more than gethostname may fill, and zeroed, so that the name ends in a null even
    // when it is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// A link-local IPv6 address needs the interface's name in the URL, which browsers do not take.
bool usable_in_a_url(const sockaddr* a) {
    if (a->sa_family == AF_INET) return true;
    // Read as IPv6 only after the family test in the next line; entries of other families, which
    // getifaddrs also lists, are turned down.
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    return a->sa_family == AF_INET6 && !IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr);
}

std::string numeric(const sockaddr* a) {
    char text[INET6_ADDRSTRLEN] = {};
    // The address bytes lie at different places in the two structures. The caller has let only
    // these two families through.
    const void* raw = a->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
    return inet_ntop(a->sa_family, raw, text, sizeof text) != nullptr ? text : "";
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// What the user can do about a port that cannot be opened, or the system's reason.
std::string why_it_cannot_listen(const listen_address& address, int error) {
    // Only a low port gets this advice: EACCES on 80 does, on 8080 it falls through to the
    // system's text.
    if (error == EACCES && address.port < first_unprivileged_port) {
        return "ports below " + std::to_string(first_unprivileged_port) +
               " need root; give a port from 1024 up, such as 8080";
    }
    // The list offers IPv6 addresses only when the refused address was itself IPv6.
    if (error == EADDRNOTAVAIL) {
        return address.host +
               " is not an address of this PC; its addresses: " + joined(addresses_of_this_pc(address.ipv6));
    }
    return std::strerror(error);
}

}  // namespace

std::vector<std::string> addresses_of_this_pc(bool with_ipv6) {
    std::vector<std::string> v4, v6;
    ifaddrs* list = nullptr;
    // On failure the list is empty, and listen_urls is left with the host name, if there is one.
    if (getifaddrs(&list) != 0) return {};
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface can come without an address, so the null test must precede the look at its
        // family.
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || !usable_in_a_url(i->ifa_addr)) continue;
        // Two lists, because the system's order may mix the families and IPv4 is to come first.
        std::vector<std::string>& family = i->ifa_addr->sa_family == AF_INET ? v4 : v6;
        const std::string text = numeric(i->ifa_addr);
        if (!text.empty() && (i->ifa_addr->sa_family == AF_INET || with_ipv6)) family.push_back(text);
    }
    freeifaddrs(list);
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

std::vector<std::string> listen_urls(const listen_address& address) {
    if (!every_network(address)) return {url_of(address.host, address.ipv6, address.port)};
    std::vector<std::string> urls;
    const std::string name = host_name();
    if (!name.empty()) urls.push_back(url_of(name, false, address.port));
    // [::] takes IPv4 too: the socket is opened for both.
    for (const std::string& a : addresses_of_this_pc(address.ipv6)) {
        // The colon tells the family of each address, as the list for [::] holds both kinds.
        urls.push_back(url_of(a, a.find(':') != std::string::npos, address.port));
    }
    return urls;
}

int open_listening_socket(const listen_address& address, int send_buffer, std::string* why_not) {
    // Large enough for either family, and zeroed, so that the IPv6 flow and scope fields stay 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(address.port));
        // The result is not looked at: parse_listen_address has already had the same text accepted
        // by inet_pton.
        inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(address.port));
        inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    // Close-on-exec, so that a program started from this one does not inherit the port.
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why_not = std::strerror(errno);
        return -1;
    }
    const int on = 1;
    const int off = 0;
    // Lets a restarted program bind again while connections of the last run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before bind and whatever the system's default is, so that [::] serves IPv4 viewers as
    // well.
    if (address.ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Each connection takes this buffer over from the listening socket: a viewer that stops
    // reading fills it within seconds and is dropped, instead of the kernel holding megabytes.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || listen(fd, listen_backlog) != 0) {
        *why_not = why_it_cannot_listen(address, errno);
        // Closed only after the reason is made, since close may change errno.
        close(fd);
        return -1;
    }
    return fd;
}
