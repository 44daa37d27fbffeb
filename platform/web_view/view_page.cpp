// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/view_page.h"

#include <cstdlib>
#include <cstdio>

namespace {

// Where page.html leaves room for a port's own part, at the end of its body.
constexpr const char* room_for_a_part = "<!-- a port's own part -->";

}  // namespace

std::string web_view_page_with(const std::string& part) {
    std::string page = web_view_page;
    const std::size_t at = page.find(room_for_a_part);
    if (at == std::string::npos) {
        std::fprintf(stderr, "the view's page has no room for a port's own part\n");
        std::abort();  // page.html was changed without its room: the program's own fault
    }
    return page.replace(at, std::char_traits<char>::length(room_for_a_part), part);
}
