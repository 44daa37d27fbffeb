// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/frame_store.h"

#include <algorithm>
#include <cstring>

using web_frames::record;
using web_frames::record_of;

namespace {

std::shared_ptr<const std::string> piece_record(record kind, const std::string& piece) {
    return std::make_shared<const std::string>(record_of(kind, piece));
}

}  // namespace

frame_store::frame_store(std::string opening, void (*sleep)(void*), void (*wake)(void*), void (*stream_wanted)())
    : sleep_(sleep),
      wake_(wake),
      stream_wanted_(stream_wanted),
      opening_(std::make_shared<const std::string>(std::move(opening))),
      end_record_(std::make_shared<const std::string>(record_of(record::end, ""))),
      keep_alive_(std::make_shared<const std::string>(record_of(record::keep_alive, ""))),
      shown_(web_frames::screen_pixels, 0) {}

void frame_store::wake_sleepers() {
    for (viewer* v : viewers_) {
        if (v->asleep) {
            v->asleep = false;
            wake_(v->connection);
        }
    }
}

// The changes are found and deflated outside the lock: the server's thread goes on meanwhile.
// The streams are only ever changed by this thread, so it reads them without the lock.
void frame_store::publish(const web_frames::screen& pixels) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (ended_) return;
    }
    const std::vector<std::uint8_t> changes = web_frames::changed_tiles(shown_, pixels);
    if (changes.empty() && frame_ != 0) return;
    shown_ = pixels;
    std::vector<std::shared_ptr<const std::string>> pieces;
    for (const auto& s : streams_) pieces.push_back(piece_record(record::stream_goes_on, s->deflater.piece(changes)));
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ++frame_;
        for (std::size_t i = 0; i < streams_.size(); ++i) append(streams_[i].get(), std::move(pieces[i]));
        // A stream that nobody follows any more and nobody can join is of no use.
        std::erase_if(streams_, [this](const std::shared_ptr<coded_stream>& s) {
            return s->first_kept > 0 && std::none_of(viewers_.begin(), viewers_.end(),
                                                     [&s](const viewer* v) { return v->stream == s; });
        });
        wake_sleepers();
    }
    begin_stream();
}

void frame_store::append(coded_stream* s, std::shared_ptr<const std::string> piece) {
    s->pieces.push_back(std::move(piece));
    if (s->pieces.size() > kept_pieces) {
        s->pieces.pop_front();
        ++s->first_kept;
    }
}

void frame_store::begin_stream() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!stream_asked_ || frame_ == 0 || ended_) return;
        stream_asked_ = false;
    }
    auto s = std::make_shared<coded_stream>();
    auto first = piece_record(record::stream_begins, s->deflater.piece(web_frames::whole_screen(shown_)));
    const std::lock_guard<std::mutex> hold(lock_);
    s->pieces.push_back(std::move(first));
    streams_.push_back(std::move(s));
    keep_streams_few();
    wake_sleepers();
}

// The streams followed by the fewest viewers are given up, never the one just begun: their viewers
// begin anew with it.
void frame_store::keep_streams_few() {
    while (streams_.size() > most_streams) {
        const auto followers = [this](const std::shared_ptr<coded_stream>& s) {
            return std::count_if(viewers_.begin(), viewers_.end(), [&s](const viewer* v) { return v->stream == s; });
        };
        const auto fewest = std::min_element(streams_.begin(), streams_.end() - 1,
                                             [&](const auto& a, const auto& b) { return followers(a) < followers(b); });
        (*fewest)->given_up = true;
        streams_.erase(fewest);
    }
}

void frame_store::keep_alive() {
    const std::lock_guard<std::mutex> hold(lock_);
    for (viewer* v : viewers_) v->keep_alive_due = v->asleep;
    wake_sleepers();
}

// The streams end properly: a browser's inflater that is closed before its stream's end may drop
// the frames it has not handed on yet.
void frame_store::end() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (ended_) return;
    ended_ = true;
    for (const auto& s : streams_) append(s.get(), piece_record(record::stream_goes_on, s->deflater.last_piece()));
    wake_sleepers();
}

bool frame_store::wait_until_all_ended(std::chrono::milliseconds longest) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, longest, [this] { return viewers_.empty(); });
}

void frame_store::add_viewer(viewer* v) {
    const std::lock_guard<std::mutex> hold(lock_);
    viewers_.push_back(v);
}

void frame_store::remove_viewer(viewer* v) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        std::erase(viewers_, v);
    }
    changed_.notify_all();
}

// The youngest stream while it still has its beginning; otherwise the coding thread is asked for
// a new one, once until it comes.
void frame_store::join_a_stream(viewer* v) {
    if (!streams_.empty() && streams_.back()->first_kept == 0) {
        v->stream = streams_.back();
        v->next_piece = 0;
    } else if (!stream_asked_) {
        stream_asked_ = true;
        stream_wanted_();
    }
}

// What is due for the viewer now, or nothing. The frames before the end still go out: the last
// one shows how the panel ended.
std::shared_ptr<const std::string> frame_store::next_for(viewer* v) {
    if (!v->opened) {
        v->opened = true;
        return opening_;
    }
    if (v->stream != nullptr && (v->stream->given_up || v->next_piece < v->stream->first_kept)) v->stream.reset();
    if (v->stream == nullptr && frame_ > 0 && !ended_) join_a_stream(v);
    if (v->stream != nullptr && v->next_piece < v->stream->first_kept + v->stream->pieces.size()) {
        return v->stream->pieces[v->next_piece++ - v->stream->first_kept];
    }
    if (ended_ && !v->ended) {
        v->ended = true;
        return end_record_;
    }
    if (v->keep_alive_due) {
        v->keep_alive_due = false;
        return keep_alive_;
    }
    return nullptr;
}

std::size_t frame_store::read(viewer* v, char* buffer, std::size_t max) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (v->pending == nullptr || v->offset == v->pending->size()) {
        std::shared_ptr<const std::string> next = next_for(v);
        if (next == nullptr) {
            if (!v->ended) {
                v->asleep = true;
                sleep_(v->connection);
            }
            return 0;
        }
        v->pending = std::move(next);
        v->offset = 0;
    }
    const std::size_t n = std::min(max, v->pending->size() - v->offset);
    std::memcpy(buffer, v->pending->data() + v->offset, n);
    v->offset += n;
    return n;
}

std::uint64_t frame_store::frames_published() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return frame_;
}

std::size_t frame_store::streams() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return streams_.size();
}
