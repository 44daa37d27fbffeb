// SPDX-License-Identifier: GPL-2.0-or-later
// The stream of frames that every viewer reads: the coding thread deflates each frame once for
// each deflate stream it keeps, and the server's thread takes for each viewer what that viewer
// has not had yet.
//
// Viewers that began at the same frame share one deflate stream, which then compresses each
// frame against everything they have had. A viewer that comes gets the opening and joins the
// youngest stream from its beginning, a whole screen, while that stream's pieces are all kept;
// otherwise the coding thread begins a new stream from the screen as it is. A viewer that fell
// further behind than the pieces kept, or whose stream was given up to keep the number of
// streams small, begins anew the same way on the same connection. While no frame comes a
// keep-alive record now and then keeps the connection alive. After the end record the body
// ends. A viewer with nothing due sleeps (the server stops asking for it) until a piece, the end
// or the next keep-alive wakes it.
#pragma once

#include "platform/web_view/frame_coding.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class frame_store {
public:
    // What each viewer gets first (the palette); how a viewer's connection is put to sleep and
    // woken, and how the coding thread is asked to call begin_stream(), each called under the
    // store's lock.
    frame_store(std::string opening, void (*sleep)(void* connection), void (*wake)(void* connection),
                void (*stream_wanted)());

    // From the coding thread: the screen as it is now. A screen like the last one is no frame.
    void publish(const web_frames::screen& pixels);
    // From the coding thread when asked: a new stream for the viewers that wait for one.
    void begin_stream();
    // Every sleeping viewer gets the record that keeps its connection alive.
    void keep_alive();
    // The end of every stream and the end record for every viewer, once the coding thread has
    // stopped; frames published after it go to nobody.
    void end();
    // Waits up to the time for every viewer's stream to have been sent to its end and closed;
    // true when all were.
    bool wait_until_all_ended(std::chrono::milliseconds longest);

    struct coded_stream;
    // What one viewer has had.
    struct viewer {
        void* connection = nullptr;
        bool opened = false;
        std::shared_ptr<coded_stream> stream;  // the one it follows, none before the first frame
        std::uint64_t next_piece = 0;          // of its stream, counted from the beginning
        std::shared_ptr<const std::string> pending;
        std::size_t offset = 0;  // of pending, sent already
        bool ended = false;      // it has the end record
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
    // How many deflate streams are kept now.
    std::size_t streams() const;

    // The pieces a stream keeps: a viewer that falls further behind begins anew.
    static constexpr std::size_t kept_pieces = 16;
    // Each stream costs a deflate per frame and zlib's state (some 270 KiB); viewers beyond are
    // moved to a younger one.
    static constexpr std::size_t most_streams = 4;

private:
    static void append(coded_stream* s, std::shared_ptr<const std::string> piece);
    void join_a_stream(viewer* v);
    std::shared_ptr<const std::string> next_for(viewer* v);
    void keep_streams_few();
    void wake_sleepers();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    void (*const sleep_)(void*);
    void (*const wake_)(void*);
    void (*const stream_wanted_)();
    const std::shared_ptr<const std::string> opening_;
    const std::shared_ptr<const std::string> end_record_;
    const std::shared_ptr<const std::string> keep_alive_;
    web_frames::screen shown_;  // the screen as of the last frame, the coding thread's own
    std::uint64_t frame_ = 0;
    // Written by the coding thread under the lock: it reads them without.
    std::vector<std::shared_ptr<coded_stream>> streams_;  // the oldest first
    bool stream_asked_ = false;
    bool ended_ = false;
    std::vector<viewer*> viewers_;  // whose streams are not closed yet
};

// One deflate stream and its last pieces. The deflater is the coding thread's; the rest is under
// the store's lock.
struct frame_store::coded_stream {
    web_frames::deflater deflater;
    std::deque<std::shared_ptr<const std::string>> pieces;
    std::uint64_t first_kept = 0;  // the number of pieces.front(), 0 while the beginning is kept
    bool given_up = false;
};
