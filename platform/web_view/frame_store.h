// SPDX-License-Identifier: GPL-2.0-or-later
// The stream of frames that every viewer reads: the coding thread publishes each frame once,
// coded once, and the server's thread takes for each viewer what that viewer has not had yet.
//
// A viewer that comes gets the opening events and the whole screen, then the changed tiles of
// each frame in turn; one that fell further behind than the frames kept gets the whole screen
// again. While no frame comes a comment now and then keeps the connection alive. After the end
// event the stream ends. A viewer with nothing due sleeps (the server stops asking for it) until
// a frame, the end or the next comment wakes it.
#pragma once

#include "platform/web_view/frame_coding.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class frame_store {
public:
    // What each viewer gets first (the reconnection delay, the palette); how a viewer's
    // connection is put to sleep and woken, each called under the store's lock.
    frame_store(std::string opening, void (*sleep)(void* connection), void (*wake)(void* connection));

    // From the coding thread: the screen as it is now. A screen like the last one is no frame.
    void publish(const web_frames::screen& pixels);
    // Every sleeping viewer gets the comment that keeps its connection alive.
    void keep_alive();
    // The end event for every viewer; frames published after it go to nobody.
    void end();
    // Waits up to the time for every viewer's stream to have been sent to its end and closed;
    // true when all were.
    bool wait_until_all_ended(std::chrono::milliseconds longest);

    // What one viewer has had.
    struct viewer {
        void* connection = nullptr;
        bool opened = false;
        std::uint64_t frame = 0;  // the last frame it has, 0 for none
        std::shared_ptr<const std::string> pending;
        std::size_t offset = 0;  // of pending, sent already
        bool ended = false;      // it has the end event
        bool asleep = false;
        bool keep_alive_due = false;
    };
    void add_viewer(viewer* v);
    void remove_viewer(viewer* v);
    // Up to max bytes of the viewer's stream. 0 when nothing is due: then the viewer sleeps, or
    // its stream is over (finished).
    std::size_t read(viewer* v, char* buffer, std::size_t max);
    static bool finished(const viewer& v) { return v.ended && v.offset == v.pending->size(); }

    std::uint64_t frames_published() const;

private:
    static constexpr std::size_t kept_frames = 16;

    std::shared_ptr<const std::string> next_for(viewer* v);
    std::shared_ptr<const std::string> whole_screen_event();
    void wake_sleepers();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    void (*const sleep_)(void*);
    void (*const wake_)(void*);
    const std::shared_ptr<const std::string> opening_;
    const std::shared_ptr<const std::string> end_event_;
    const std::shared_ptr<const std::string> keep_alive_;
    web_frames::screen shown_;  // the screen as of the last frame
    std::uint64_t frame_ = 0;
    std::array<std::shared_ptr<const std::string>, kept_frames> changes_;  // frame n at n % kept
    std::shared_ptr<const std::string> whole_;                             // of frame whole_frame_
    std::uint64_t whole_frame_ = 0;
    bool ended_ = false;
    std::vector<viewer*> viewers_;  // whose streams are not closed yet
};
