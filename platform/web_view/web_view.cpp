// SPDX-License-Identifier: GPL-2.0-or-later
// The web view's front-end: the view's port, serving the panel's frames to every viewer.
#include "platform/web_view/web_view.h"

#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/web_view/host_names.h"
#include "platform/web_view/http_server.h"
#include "platform/web_view/listen_address.h"
#include "platform/web_view/panel_frames.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Descriptors kept free of connections for the program's own files, whatever the viewers hold:
// the line opened again after it came back, the trace, the snapshot, a lock file, and what the
// libraries open on the way.
constexpr int reserved_descriptors = 32;

struct web_view_state {
    listen_address address;
    int listening_socket = -1;
    http_limits limits;
    host_names names;
    int viewers_asked = 0;  // before the descriptor limit had its say
    rlim_t descriptor_limit = 0;
    bool serving = false;
};

web_view_state view;

// At every way out, after the viewers got the end event: the port is closed.
void stop_serving() {
    if (!view.serving) return;
    http_server_stop();
    view.serving = false;
}

// A message on standard error does not concern the viewers.
void nothing_before_a_message() {}

// ---- the descriptor limit ----

int open_descriptors() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    int count = -1;  // the folder's own
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count - 2;  // . and ..
}

// The soft limit raised to the hard one, where the system lets it.
rlim_t raised_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

// As many viewers as the server's connections leave room for beside the program's own files.
void fit_viewers_to_the_descriptors() {
    view.descriptor_limit = raised_descriptor_limit();
    if (view.descriptor_limit == RLIM_INFINITY) return;
    const long room = static_cast<long>(view.descriptor_limit) - open_descriptors() - reserved_descriptors;
    const long beside_viewers = http_server_connections(view.limits) - view.limits.viewers;
    const long fits = std::max(1L, room - beside_viewers);
    view.limits.viewers = static_cast<int>(std::min<long>(view.limits.viewers, fits));
}

// ---- what the start says ----

void tell_where_it_serves() {
    const std::vector<std::string> urls = listen_urls(view.address);
    message("serving the panel at %s (view only)", urls.empty() ? "no address yet" : urls.front().c_str());
    for (std::size_t i = 1; i < urls.size(); ++i) message_continued("  or at %s", urls[i].c_str());
    message_continued("  for up to %d viewers at once, %d from one address", view.limits.viewers,
                      std::min(view.limits.viewers, view.limits.connections_per_address));
    if (view.limits.viewers < view.viewers_asked) {
        message_continued("  (--serve-max %d lowered: the descriptor limit is %lu, see ulimit -n)", view.viewers_asked,
                          static_cast<unsigned long>(view.descriptor_limit));
    }
}

}  // namespace

bool web_view_listen(const web_view_settings& settings, std::string* why_not) {
    std::string reason;
    if (!parse_listen_address(settings.address, &view.address, &reason)) {
        *why_not = std::string(settings.address) + ": " + reason;
        return false;
    }
    view.listening_socket = open_listening_socket(view.address, stream_send_buffer_bytes, &reason);
    if (view.listening_socket < 0) {
        *why_not = std::string(settings.address) + ": " + reason;
        return false;
    }
    view.limits.viewers = settings.max_viewers;
    view.limits.connections_per_address = settings.max_per_address;
    view.viewers_asked = settings.max_viewers;
    view.names = host_names_of_this_pc(settings.names);
    fit_viewers_to_the_descriptors();
    return true;
}

void web_view_install() {
    panel_frames_start(view.limits.viewers);
    const sigset_t blocked = signals_for_the_program_only();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    std::string why_not;
    const bool started = http_server_start(view.listening_socket, view.limits, view.names, &why_not);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        message("cannot serve the panel: %s", why_not.c_str());
        close(view.listening_socket);
        return;
    }
    view.serving = true;
    lifecycle_at_leave(leave_stage::graphics_screen, stop_serving, nullptr, nothing_before_a_message);
    tell_where_it_serves();
}
