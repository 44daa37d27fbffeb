// SPDX-License-Identifier: GPL-2.0-or-later
// The web view's front-end: the pump copies the screen for the coding thread, which publishes
// each frame to the frame store, from which the server's thread serves every viewer.
#include "platform/web_view/web_view.h"

#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/core/frontend.h"
#include "platform/core/graphics.h"
#include "platform/web_view/frame_coding.h"
#include "platform/web_view/frame_store.h"
#include "platform/web_view/host_names.h"
#include "platform/web_view/http_server.h"
#include "platform/web_view/listen_address.h"
#include "platform/web_view/panel_state.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <unistd.h>

namespace {

using view_clock = std::chrono::steady_clock;
// At most 30 frames a second.
constexpr auto frame_interval = std::chrono::microseconds(33334);
// Each connection's send buffer (the kernel doubles it): a second or two of the stream while the
// carousel turns. A viewer that stops taking them is dropped once it has been full for the
// server's timeout, so a larger one would keep a phone gone to sleep for longer.
constexpr int send_buffer_bytes = 4 * 1024;
// A viewer's connection that carries nothing for so long gets a keep-alive, so that the server's
// timeout drops only viewers that stopped taking what is sent.
constexpr auto keep_alive_interval = std::chrono::seconds(2);
// How long the way out waits for the viewers to be given the end event.
constexpr auto end_delivery_wait = std::chrono::milliseconds(300);
// Descriptors kept free of connections for the program's own files, whatever the viewers hold:
// the line opened again after it came back, the trace, the snapshot, a lock file, and what the
// libraries open on the way.
constexpr int reserved_descriptors = 32;

// The copy of the screen handed from the program's thread to the coding thread.
struct handed_frame {
    std::mutex lock;
    std::condition_variable arrived;
    web_frames::screen pixels = web_frames::screen(web_frames::screen_pixels, 0);
    std::uint64_t number = 0;
    bool stream_wanted = false;  // a viewer waits for a new deflate stream
    bool stop = false;
};

struct web_view_state {
    listen_address address;
    int listening_socket = -1;
    http_limits limits;
    host_names names;
    int viewers_asked = 0;  // before the descriptor limit had its say
    rlim_t descriptor_limit = 0;
    std::unique_ptr<frame_store> frames;
    shared_panel_state shown;  // for GET /state
    handed_frame handed;
    std::thread coder;
    bool serving = false;
    bool open = false;
    std::uint64_t copied_version = 0;
    bool copied_any = false;
    view_clock::time_point last_copy{};
};

web_view_state view;

std::string palette_record() {
    std::uint32_t colours[16];
    for (int c = 0; c < 16; ++c) colours[c] = static_cast<std::uint32_t>(palette_rgb(c));
    return web_frames::palette_record(colours);
}

// ---- the program's thread ----

// What the picture shows, as figures for GET /state.
void copy_state(bool ended) {
    const station_hooks* hooks = frontend_station_hooks();
    if (hooks == nullptr) return;
    const panel_reading r = hooks->reading();
    view.shown.set({r.slot, r.direction, r.energy, r.emergency_stop, frontend_driving_station(), ended});
}

void copy_frame() {
    {
        const std::lock_guard<std::mutex> hold(view.handed.lock);
        std::memcpy(view.handed.pixels.data(), framebuffer(), web_frames::screen_pixels);
        ++view.handed.number;
    }
    view.handed.arrived.notify_one();
    view.copied_version = framebuffer_version();
    view.copied_any = true;
    copy_state(false);  // every figure it tells is drawn: it changes only with a frame
}

// A frame when the screen changed and one is due; before the program waits for a key, at once,
// so that the viewers see what the operator sees while nothing moves.
void pump(bool about_to_wait) {
    if (view.copied_any && framebuffer_version() == view.copied_version) return;
    const view_clock::time_point now = view_clock::now();
    if (!about_to_wait && now - view.last_copy < frame_interval) return;
    view.last_copy = now;
    copy_frame();
}

void open_view() {
    view.open = true;
    view.copied_any = false;
    frontend_pump_start(pump, pump_role::shows_only);
    pump(true);
}

// The coding thread codes what it was handed, then ends; the viewers get the end event.
void end_the_stream() {
    {
        const std::lock_guard<std::mutex> hold(view.handed.lock);
        view.handed.stop = true;
    }
    view.handed.arrived.notify_one();
    if (view.coder.joinable()) view.coder.join();
    view.frames->end();
}

// The last frame, then the end event.
void close_view() {
    if (!view.open) return;
    frontend_pump_stop(pump);
    pump(true);
    copy_state(true);
    view.open = false;
    end_the_stream();
}

// ---- the coding thread ----

// From the server's thread: a viewer waits for a new stream.
void want_stream() {
    {
        const std::lock_guard<std::mutex> hold(view.handed.lock);
        view.handed.stream_wanted = true;
    }
    view.handed.arrived.notify_one();
}

// The keep-alive comes by the clock: a screen copied again without a change (text written over
// with the same text) is no frame, and must not hold the keep-alive back.
void code_frames() {
    web_frames::screen pixels;
    std::uint64_t coded = 0;
    auto next_keep_alive = view_clock::now() + keep_alive_interval;
    for (;;) {
        bool arrived = false;
        bool stream_wanted = false;
        {
            std::unique_lock<std::mutex> hold(view.handed.lock);
            view.handed.arrived.wait_until(hold, next_keep_alive, [coded] {
                return view.handed.stop || view.handed.number != coded || view.handed.stream_wanted;
            });
            if (view.handed.stop && view.handed.number == coded) return;
            arrived = view.handed.number != coded;
            if (arrived) {
                pixels = view.handed.pixels;
                coded = view.handed.number;
            }
            stream_wanted = std::exchange(view.handed.stream_wanted, false);
        }
        if (arrived) view.frames->publish(pixels);
        if (stream_wanted) view.frames->begin_stream();
        if (view_clock::now() >= next_keep_alive) {
            view.frames->keep_alive();
            next_keep_alive = view_clock::now() + keep_alive_interval;
        }
    }
}

// At every way out, after the motor's last command and the line: the viewers are told and the
// port is closed.
void stop_serving() {
    if (!view.serving) return;
    if (view.open) {
        close_view();
    } else {
        end_the_stream();  // the screen was never opened: the viewers still get the end
    }
    view.frames->wait_until_all_ended(end_delivery_wait);
    http_server_stop();
    view.serving = false;
}

// A message on standard error does not concern the viewers.
void nothing_before_a_message() {}

const presenter web_presenter{open_view, close_view};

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
    view.listening_socket = open_listening_socket(view.address, send_buffer_bytes, &reason);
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
    view.frames =
        std::make_unique<frame_store>(palette_record(), http_server_sleep, http_server_wake, want_stream);
    const sigset_t blocked = signals_for_the_program_only();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    std::string why_not;
    const bool started = http_server_start(view.listening_socket, view.limits, view.names, view.frames.get(), &view.shown, &why_not);
    if (started) view.coder = std::thread(code_frames);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        message("cannot serve the panel: %s", why_not.c_str());
        close(view.listening_socket);
        return;
    }
    view.serving = true;
    lifecycle_at_leave(leave_stage::graphics_screen, stop_serving, nullptr, nothing_before_a_message);
    graphics_add_presenter(&web_presenter);
    tell_where_it_serves();
}
