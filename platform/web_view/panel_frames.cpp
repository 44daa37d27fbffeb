// SPDX-License-Identifier: GPL-2.0-or-later
// The pump copies the screen for the coding thread, which publishes each frame to the frame
// store, from which the servers' threads serve every viewer.
#include "platform/web_view/panel_frames.h"

#include "platform/base/lifecycle.h"
#include "platform/core/frontend.h"
#include "platform/core/graphics.h"
#include "platform/web_view/frame_coding.h"
#include "platform/web_view/frame_store.h"
#include "platform/web_view/http_answer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>

namespace {

using view_clock = std::chrono::steady_clock;
// At most 30 frames a second.
constexpr auto frame_interval = std::chrono::microseconds(33334);
// A viewer's connection that carries nothing for so long gets a keep-alive, so that a server's
// timeout drops only viewers that stopped taking what is sent.
constexpr auto keep_alive_interval = std::chrono::seconds(2);
// How long the way out waits for the viewers to be given the end event.
constexpr auto end_delivery_wait = std::chrono::milliseconds(300);
// What a server takes from the stream at a time for one viewer, and holds for it besides the
// send buffer: a few frames.
constexpr std::size_t stream_block = 4 * 1024;

// The copy of the screen handed from the program's thread to the coding thread.
struct handed_frame {
    std::mutex lock;
    std::condition_variable arrived;
    web_frames::screen pixels = web_frames::screen(web_frames::screen_pixels, 0);
    std::uint64_t number = 0;
    bool stream_wanted = false;  // a viewer waits for a new deflate stream
    bool stop = false;
};

struct frames_state {
    std::unique_ptr<frame_store> store;
    shared_panel_state shown;  // for GET /state
    handed_frame handed;
    std::thread coder;
    int max_viewers = 0;
    std::atomic<int> viewers{0};
    bool started = false;
    bool open = false;
    bool ended = false;
    std::uint64_t copied_version = 0;
    bool copied_any = false;
    view_clock::time_point last_copy{};
};

frames_state frames;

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
    frames.shown.set({r.slot, r.direction, r.energy, r.emergency_stop, frontend_driving_station(), ended});
}

void copy_frame() {
    {
        const std::lock_guard<std::mutex> hold(frames.handed.lock);
        std::memcpy(frames.handed.pixels.data(), framebuffer(), web_frames::screen_pixels);
        ++frames.handed.number;
    }
    frames.handed.arrived.notify_one();
    frames.copied_version = framebuffer_version();
    frames.copied_any = true;
    copy_state(false);  // every figure it tells is drawn: it changes only with a frame
}

// A frame when the screen changed and one is due; before the program waits for a key, at once,
// so that the viewers see what the operator sees while nothing moves.
void pump(bool about_to_wait) {
    if (frames.copied_any && framebuffer_version() == frames.copied_version) return;
    const view_clock::time_point now = view_clock::now();
    if (!about_to_wait && now - frames.last_copy < frame_interval) return;
    frames.last_copy = now;
    copy_frame();
}

void open_view() {
    frames.open = true;
    frames.copied_any = false;
    frontend_pump_start(pump, pump_role::shows_only);
    pump(true);
}

// The coding thread codes what it was handed, then ends; the viewers get the end event.
void end_the_stream() {
    if (frames.ended) return;
    frames.ended = true;
    {
        const std::lock_guard<std::mutex> hold(frames.handed.lock);
        frames.handed.stop = true;
    }
    frames.handed.arrived.notify_one();
    if (frames.coder.joinable()) frames.coder.join();
    frames.store->end();
}

// The last frame, then the end event.
void close_view() {
    if (!frames.open) return;
    frontend_pump_stop(pump);
    pump(true);
    copy_state(true);
    frames.open = false;
    end_the_stream();
}

// At every way out, after the motor's last command and the line, before the ports close: the
// viewers are told, also where the screen was never opened.
void end_the_frames() {
    close_view();
    end_the_stream();
    frames.store->wait_until_all_ended(end_delivery_wait);
}

// A message on standard error does not concern the viewers.
void nothing_before_a_message() {}

const presenter frames_presenter{open_view, close_view};

// ---- the coding thread ----

// From a server's thread: a viewer waits for a new stream.
void want_stream() {
    {
        const std::lock_guard<std::mutex> hold(frames.handed.lock);
        frames.handed.stream_wanted = true;
    }
    frames.handed.arrived.notify_one();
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
            std::unique_lock<std::mutex> hold(frames.handed.lock);
            frames.handed.arrived.wait_until(hold, next_keep_alive, [coded] {
                return frames.handed.stop || frames.handed.number != coded || frames.handed.stream_wanted;
            });
            if (frames.handed.stop && frames.handed.number == coded) return;
            arrived = frames.handed.number != coded;
            if (arrived) {
                pixels = frames.handed.pixels;
                coded = frames.handed.number;
            }
            stream_wanted = std::exchange(frames.handed.stream_wanted, false);
        }
        if (arrived) frames.store->publish(pixels);
        if (stream_wanted) frames.store->begin_stream();
        if (view_clock::now() >= next_keep_alive) {
            frames.store->keep_alive();
            next_keep_alive = view_clock::now() + keep_alive_interval;
        }
    }
}

// ---- a server's thread: the viewers' streams ----

void sleep_viewer(void* connection) { MHD_suspend_connection(static_cast<MHD_Connection*>(connection)); }

void wake_viewer(void* connection) { MHD_resume_connection(static_cast<MHD_Connection*>(connection)); }

ssize_t read_stream(void* cls, uint64_t, char* buffer, size_t max) {
    auto* viewer = static_cast<frame_store::viewer*>(cls);
    const std::size_t n = frames.store->read(viewer, buffer, max);
    if (n > 0) return static_cast<ssize_t>(n);
    return frame_store::finished(*viewer) ? MHD_CONTENT_READER_END_OF_STREAM : 0;  // 0: asleep
}

void end_stream(void* cls) {
    auto* viewer = static_cast<frame_store::viewer*>(cls);
    frames.store->remove_viewer(viewer);
    delete viewer;
    --frames.viewers;
}

MHD_Result answer_text(MHD_Connection* connection, unsigned status, const char* text) {
    MHD_Response* response = MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text),
                                                             MHD_RESPMEM_PERSISTENT);
    return queue_answer(connection, status, response, "text/plain");
}

}  // namespace

void panel_frames_start(int max_viewers) {
    if (frames.started) return;
    frames.started = true;
    frames.max_viewers = max_viewers;
    frames.store = std::make_unique<frame_store>(palette_record(), sleep_viewer, wake_viewer, want_stream);
    const sigset_t blocked = signals_for_the_program_only();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    frames.coder = std::thread(code_frames);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    lifecycle_at_leave(leave_stage::graphics_screen, end_the_frames, nullptr, nothing_before_a_message);
    graphics_add_presenter(&frames_presenter);
}

const shared_panel_state& panel_frames_state() { return frames.shown; }

MHD_Result panel_frames_answer_stream(MHD_Connection* connection) {
    if (++frames.viewers > frames.max_viewers) {
        --frames.viewers;
        return answer_text(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many viewers\n");
    }
    auto* viewer = new frame_store::viewer;
    viewer->connection = connection;
    frames.store->add_viewer(viewer);
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, stream_block, read_stream, viewer, end_stream);
    if (response == nullptr) {
        end_stream(viewer);
        return MHD_NO;
    }
    return queue_answer(connection, MHD_HTTP_OK, response, "application/octet-stream");
}
