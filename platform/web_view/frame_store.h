// The stream of frames that every viewer reads: the coding thread publishes each frame once,
// coded once, and each viewer's own thread takes from it what that viewer has not had yet.
//
// A viewer that comes gets the opening events and the whole screen, then the changed tiles of
// each frame in turn; one that fell further behind than the frames kept gets the whole screen
// again. While no frame comes a comment keeps the connection alive. After the end event the
// stream ends.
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

class frame_store {
public:
    // What each viewer gets first (the reconnection delay, the palette).
    explicit frame_store(std::string opening);

    // From the coding thread: the screen as it is now. A screen like the last one is no frame.
    void publish(const web_frames::screen& pixels);
    // The end event for every viewer; frames published after it go to nobody.
    void end();
    // Waits up to the time for every viewer's stream to have been sent to its end and closed;
    // true when all were.
    bool wait_until_all_ended(std::chrono::milliseconds longest);

    // What one viewer has had.
    struct viewer {
        bool opened = false;
        std::uint64_t frame = 0;  // the last frame it has, 0 for none
        std::shared_ptr<const std::string> pending;
        std::size_t offset = 0;  // of pending, sent already
        bool ended = false;      // it has the end event
    };
    void add_viewer();
    void remove_viewer();
    // Up to max bytes of the viewer's stream, waiting up to keep_alive for a frame before the
    // comment that keeps it alive. 0 once the stream has ended.
    std::size_t read(viewer* v, char* buffer, std::size_t max, std::chrono::milliseconds keep_alive);

    std::uint64_t frames_published() const;

private:
    static constexpr std::size_t kept_frames = 16;

    std::shared_ptr<const std::string> next_for(viewer* v, std::unique_lock<std::mutex>& lock,
                                                std::chrono::milliseconds keep_alive);
    std::shared_ptr<const std::string> whole_screen_event();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    const std::shared_ptr<const std::string> opening_;
    const std::shared_ptr<const std::string> end_event_;
    const std::shared_ptr<const std::string> keep_alive_;
    web_frames::screen shown_;  // the screen as of the last frame
    std::uint64_t frame_ = 0;
    std::array<std::shared_ptr<const std::string>, kept_frames> changes_;  // frame n at n % kept
    std::shared_ptr<const std::string> whole_;                            // of frame whole_frame_
    std::uint64_t whole_frame_ = 0;
    bool ended_ = false;
    int viewers_ = 0;  // whose streams are not closed yet
};
