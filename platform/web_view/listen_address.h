// SPDX-License-Identifier: GPL-2.0-or-later
// Where the web view listens: "[ADDRESS:]PORT" read and the port opened.
#pragma once

#include <string>

struct listen_address {
    std::string host;  // numeric, as given; 127.0.0.1 when only a port was given
    int port = 0;
    bool ipv6 = false;
};

// PORT, ADDRESS:PORT or [IPV6-ADDRESS]:PORT with a numeric address (or "localhost"); otherwise
// false and why not.
bool parse_listen_address(const char* text, listen_address* out, std::string* why_not);
// The address as a browser takes it: http://HOST:PORT/
std::string listen_url(const listen_address& address);
// A listening socket on the address, its send buffer per connection set to send_buffer bytes;
// -1 and why not (the system's reason) when it cannot be opened.
int open_listening_socket(const listen_address& address, int send_buffer, std::string* why_not);
