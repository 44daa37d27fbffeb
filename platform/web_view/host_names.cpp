// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/host_names.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <netdb.h>
#include <unistd.h>

namespace {

// Collects the names this PC answers to and tests Host and Origin headers. Names are lower-cased
// and lose one trailing dot both when stored and when looked up, so plain string comparison is
// enough. A Host header first loses its port, then passes either as an IP literal or as a stored
// name; the Origin test needs no list and compares the two headers with each other.
std::string lower_without_trailing_dot(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// The name without its port: "[::1]:8080" gives "[::1]", "pc:8080" gives "pc". Empty when the
// port is no number.
std::string name_part(const std::string& host_header) {
    const std::size_t bracket = host_header.rfind(']');
    const std::size_t colon = host_header.rfind(':');
    // A colon before the last bracket is part of an IPv6 address: in "[::1]" the last colon is at
    // 2 and the bracket at 4, so there is no port to cut.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return host_header;
    const std::string port = host_header.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return "";
    return host_header.substr(0, colon);
}

bool is_ip_literal(const std::string& name) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return true;
    // IPv6 counts only in brackets; a bare "::1" has already lost ":1" as its port in name_part.
    return name.size() > 2 && name.front() == '[' && name.back() == ']' &&
           inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1;
}

// The name the resolver gives the PC, with its domain where it knows one. /etc/hosts answers
// first on a usual system, so this does not wait for the network.
std::string canonical_name(const std::string& host) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return "";
    // Copied before freeaddrinfo, which frees the string too.
    const std::string name = found->ai_canonname != nullptr ? found->ai_canonname : "";
    freeaddrinfo(found);
    return name;
}

void add_name(host_names* ours, const std::string& name) {
    const std::string n = lower_without_trailing_dot(name);
    // An empty name, such as a failed lookup gives, is dropped, as is a duplicate.
    if (!n.empty() && std::find(ours->names.begin(), ours->names.end(), n) == ours->names.end()) {
        ours->names.push_back(n);
    }
}

}  // namespace

host_names host_names_of_this_pc(const std::vector<std::string>& extra) {
    host_names ours;
    add_name(&ours, "localhost");
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte stays zero, so a name cut short still ends.
    if (gethostname(host, sizeof host - 1) == 0) {
        const std::string name = host;
        add_name(&ours, name);
        // "pc.lan" also gives "pc"; without a dot find returns npos, the whole name comes again
        // and add_name drops it.
        add_name(&ours, name.substr(0, name.find('.')));
        add_name(&ours, canonical_name(name));
    }
    for (const std::string& name : extra) add_name(&ours, name);
    return ours;
}

bool host_is_ours(const host_names& ours, const std::string& host_header) {
    const std::string name = lower_without_trailing_dot(name_part(host_header));
    if (name.empty()) return false;
    if (is_ip_literal(name)) return true;
    return std::find(ours.names.begin(), ours.names.end(), name) != ours.names.end();
}

bool origin_matches_host(const std::string& origin, const std::string& host_header, const char* scheme) {
    return lower_without_trailing_dot(origin) == std::string(scheme) + "://" + lower_without_trailing_dot(host_header);
}
