// SPDX-License-Identifier: GPL-2.0-or-later
// Where the web view listens: "[ADDRESS:]PORT" read and the port opened.
#pragma once

#include <string>
#include <vector>

struct listen_address {
    std::string host;  // numeric, as given; 127.0.0.1 when only a port was given
    int port = 0;
    bool ipv6 = false;
};

// PORT, ADDRESS:PORT or [IPV6-ADDRESS]:PORT with a numeric address (or "localhost"); otherwise
// false and why not.
bool parse_listen_address(const char* text, listen_address* out, std::string* why_not);
// The addresses as a browser takes them, http://HOST:PORT/: the one given, or for 0.0.0.0 and
// [::] (every network) the PC's host name and each address of the PC it has now.
std::vector<std::string> listen_urls(const listen_address& address);
// The PC's addresses, numeric, IPv4 first; IPv6 ones only when asked for.
std::vector<std::string> addresses_of_this_pc(bool with_ipv6);
// A listening socket on the address, its send buffer per connection set to send_buffer bytes;
// -1 and why not when it cannot be opened: what to do where the user can do something, else the
// system's reason.
int open_listening_socket(const listen_address& address, int send_buffer, std::string* why_not);
