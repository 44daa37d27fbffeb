// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/frame_store.h"

#include <algorithm>
#include <cstring>

frame_store::frame_store(std::string opening, void (*sleep)(void*), void (*wake)(void*))
    : sleep_(sleep),
      wake_(wake),
      opening_(std::make_shared<const std::string>(std::move(opening))),
      end_event_(std::make_shared<const std::string>(web_frames::event("end", ""))),
      keep_alive_(std::make_shared<const std::string>(":\n\n")),
      shown_(web_frames::screen_pixels, 0) {}

void frame_store::wake_sleepers() {
    for (viewer* v : viewers_) {
        if (v->asleep) {
            v->asleep = false;
            wake_(v->connection);
        }
    }
}

// The changes are found and coded outside the lock: the server's thread goes on meanwhile.
void frame_store::publish(const web_frames::screen& pixels) {
    web_frames::screen before;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (ended_) return;
        before = shown_;
    }
    const std::vector<std::uint8_t> changes = web_frames::changed_tiles(before, pixels);
    if (changes.empty() && frame_ != 0) return;
    auto event = std::make_shared<const std::string>(
        web_frames::frame_event(changes.empty() ? web_frames::whole_screen(pixels) : changes));
    const std::lock_guard<std::mutex> hold(lock_);
    shown_ = pixels;
    ++frame_;
    changes_[frame_ % kept_frames] = std::move(event);
    wake_sleepers();
}

void frame_store::keep_alive() {
    const std::lock_guard<std::mutex> hold(lock_);
    for (viewer* v : viewers_) v->keep_alive_due = v->asleep;
    wake_sleepers();
}

void frame_store::end() {
    const std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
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

std::shared_ptr<const std::string> frame_store::whole_screen_event() {
    if (whole_frame_ != frame_) {
        whole_ = std::make_shared<const std::string>(web_frames::frame_event(web_frames::whole_screen(shown_)));
        whole_frame_ = frame_;
    }
    return whole_;
}

// What is due for the viewer now, or nothing. The frames before the end still go out: the last
// one shows how the panel ended.
std::shared_ptr<const std::string> frame_store::next_for(viewer* v) {
    if (!v->opened) {
        v->opened = true;
        return opening_;
    }
    if (frame_ > v->frame) {
        if (v->frame == 0 || frame_ - v->frame >= kept_frames) {
            v->frame = frame_;
            return whole_screen_event();
        }
        ++v->frame;
        return changes_[v->frame % kept_frames];
    }
    if (ended_ && !v->ended) {
        v->ended = true;
        return end_event_;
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
