// SPDX-License-Identifier: GPL-2.0-or-later
// A viewer of the panel's web view for the tests: a plain socket on the loopback that asks for
// the stream of records and reads it back into a screen, and the raw exchanges of the bad-input
// tests. Every wait is bounded.
#pragma once

#include "platform/web_view/frame_coding.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

// A TCP port that was free a moment ago on every address, from outside the range of the
// kernel's ephemeral ports.
int free_port();

// A connection to 127.0.0.1:port from the local address (any of 127.0.0.0/8, so that many
// viewers need not share one address); -1 when it cannot connect. receive_buffer, when not 0,
// is the socket's receive buffer, as small as a phone that stops reading.
int connect_to(int port, const std::string& from = "127.0.0.1", int receive_buffer = 0);

// Sends the bytes and reads the answer until the server closes or the time is up.
std::string exchange(int port, const std::string& request, std::chrono::milliseconds within);
// The status code of an HTTP answer's first line, 0 when it has none.
int status_of(const std::string& answer);

class web_viewer {
public:
    // receive_buffer as for connect_to.
    explicit web_viewer(int port, const std::string& from = "127.0.0.1", int receive_buffer = 0);
    ~web_viewer();
    web_viewer(const web_viewer&) = delete;
    web_viewer& operator=(const web_viewer&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Reads what arrives for up to the time, decoding each record; false once the stream closed.
    bool read_for(std::chrono::milliseconds time);
    // Reads until pred holds or the time is up.
    template <typename Pred>
    bool read_until(Pred pred, std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (!pred()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_for(std::min(left, std::chrono::milliseconds(50)))) return pred();
        }
        return true;
    }

    // Waits up to the time for any of the viewers to have something, and reads what came.
    static void read_any(const std::vector<web_viewer*>& viewers, std::chrono::milliseconds time);

    int status() const { return status_; }                        // the answer's HTTP status
    const web_frames::screen& screen() const { return screen_; }  // as painted by the frames
    int frames() const { return frames_; }
    int whole_frames() const { return whole_frames_; }
    // The tiles of each tiles frame, in order.
    const std::vector<std::vector<int>>& tiles() const { return tiles_; }
    const std::vector<std::uint32_t>& palette() const { return palette_; }
    bool ended() const { return ended_; }    // the end record came
    bool closed() const { return closed_; }  // the server closed the connection
    bool bad_frame() const { return bad_frame_; }
    std::size_t bytes() const { return bytes_; }
    // How many deflate streams it began: 1, and one more each time it fell behind.
    int streams_begun() const { return streams_begun_; }
    // When the first whole frame was painted, from the connection's start; -1 before.
    double first_whole_frame_ms() const { return first_whole_ms_; }

private:
    void take_header();
    void take_records();
    void take_record(web_frames::record kind, const std::string& payload);
    void take_frame(const std::vector<std::uint8_t>& frame);

    int fd_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::string buffer_;
    bool header_done_ = false;
    int status_ = 0;
    std::unique_ptr<web_frames::inflater> inflater_;
    std::vector<std::uint8_t> inflated_;  // what came out of it, up to the next whole frame
    web_frames::screen screen_ = web_frames::screen(web_frames::screen_pixels, 0);
    int frames_ = 0, whole_frames_ = 0, streams_begun_ = 0;
    std::vector<std::vector<int>> tiles_;
    std::vector<std::uint32_t> palette_;
    bool ended_ = false, closed_ = false, bad_frame_ = false;
    std::size_t bytes_ = 0;
    double first_whole_ms_ = -1;
};

}  // namespace e2e
