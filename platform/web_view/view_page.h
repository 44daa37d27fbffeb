// SPDX-License-Identifier: GPL-2.0-or-later
// The view's page, built into the program: the panel's picture and its states. The view's port
// serves it as it is, with no way to control; the control port serves it with its own part (the
// pairing form and the keys) in the room the page leaves for it.
#pragma once

#include <string>

extern const char web_view_page[];

// The page with the part in that room.
std::string web_view_page_with(const std::string& part);
