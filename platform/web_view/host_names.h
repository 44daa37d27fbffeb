// SPDX-License-Identifier: GPL-2.0-or-later
// The names under which a browser may ask for the panel. A page of another site that has its
// own name point at this PC (DNS rebinding) sends that name as Host, and gets nothing.
#pragma once

#include <string>
#include <vector>

struct host_names {
    std::vector<std::string> names;  // lower case, without a trailing dot
};

// localhost, the PC's host name with and without its domain, and the extra names given.
host_names host_names_of_this_pc(const std::vector<std::string>& extra);
// Whether a request's Host header (NAME, NAME:PORT, an IP literal, [IPV6]:PORT) names this PC.
// IP literals always do: no other site can make a browser send one of ours.
bool host_is_ours(const host_names& ours, const std::string& host_header);
// Whether an Origin header belongs to the page this Host serves: SCHEME://HOST exactly (http for
// the view, https for the control port).
bool origin_matches_host(const std::string& origin, const std::string& host_header, const char* scheme = "http");
