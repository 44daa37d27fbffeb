// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/mc_stand_in.h"

#include "tests/support/child_process.h"
#include "tests/support/panel_commands.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

namespace e2e {

mc_stand_in::mc_stand_in(script s) : script_(std::move(s)) {
    // Started in the body, when every member that serve() uses has been initialised.
    thread_ = std::thread([this] { serve(); });
}

mc_stand_in::~mc_stand_in() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Joined with the mutex released: serve() needs it to see stop_, and holding it here would
    // block both threads for good.
    thread_.join();
}

void mc_stand_in::serve() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
        pollfd p{line_.master(), POLLIN, 0};
        // The 10 ms limit brings the loop back to stop_ on a silent line, so the destructor does
        // not hang.
        if (poll(&p, 1, 10) <= 0 || (p.revents & POLLIN) == 0) continue;
        std::uint8_t buffer[256];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set before the read, because settle() looks at the unread count first and at taking_
            // second: bytes that have left the line but are not yet logged still show as work in
            // progress.
            taking_ = true;
        }
        // With a look at each byte, one at a time: the next one is then still in the line.
        const ssize_t n = read(line_.master(), buffer, script_.on_byte ? 1 : sizeof buffer);
        for (ssize_t i = 0; i < n; ++i) take(buffer[i]);
        std::lock_guard<std::mutex> lock(mutex_);
        taking_ = false;
    }
}

// A byte the panel wrote reaches the master's side a moment later, when the kernel's worker has
// passed it on: on a busy machine an empty master alone does not yet mean that nothing is on the
// way, so the line must have been quiet for a while.
void mc_stand_in::settle() {
    constexpr auto quiet_for = std::chrono::milliseconds(20);
    auto quiet_since = std::chrono::steady_clock::now();
    e2e::wait_until(
        [&] {
            int unread = 0;
            ioctl(line_.master(), FIONREAD, &unread);
            std::lock_guard<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            // Unread bytes or a take in progress start the 20 ms of quiet again.
            if (unread != 0 || taking_) quiet_since = now;
            return now - quiet_since >= quiet_for;
        },
        std::chrono::seconds(1), std::chrono::milliseconds(1));
}

void mc_stand_in::take(std::uint8_t byte) {
    std::optional<std::uint8_t> reply;
    std::function<void(const std::vector<std::uint8_t>&)> notify;
    std::vector<std::uint8_t> command;
    if (script_.on_byte) {
        std::size_t place = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            place = pending_.size();
        }
        // Called without the mutex, so the callback may use requests() or unread(). received() and
        // commands() would wait out settle()'s whole second, as taking_ stays true meanwhile.
        script_.on_byte(byte, place);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(byte);
        pending_.push_back(byte);
        // Only the first byte decides the length: 'm' waits for one more byte, and an 'l' arriving
        // as that argument is not taken for a request.
        if (pending_.size() < command_length(pending_[0])) return;
        command.swap(pending_);
        if (command[0] == 'w') {
            // The script's slot and direction functions run under the mutex, so they must not call
            // methods that lock it. The count goes up even when the script stays silent.
            reply = script_.slot(slot_requests_++);
        } else if (command[0] == 'l') {
            reply = script_.direction(direction_requests_++);
        } else {
            commands_.push_back(command);
            notify = script_.on_command;
        }
    }
    if (notify) notify(command);
    if (reply) {
        const std::uint8_t out = *reply;
        // Tries again only when a signal interrupted the write; after another error the reply is
        // dropped.
        while (write(line_.master(), &out, 1) < 0 && errno == EINTR) {
        }
    }
}

std::vector<std::uint8_t> mc_stand_in::received() {
    // Must come before the lock, as settle() takes the same mutex itself.
    settle();
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<std::vector<std::uint8_t>> mc_stand_in::commands() {
    settle();
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

bool mc_stand_in::send_unasked(std::uint8_t byte, std::chrono::milliseconds wait) {
    pollfd room{line_.master(), POLLOUT, 0};
    if (poll(&room, 1, static_cast<int>(wait.count())) <= 0 || (room.revents & POLLOUT) == 0) return false;
    return write(line_.master(), &byte, 1) == 1;
}

int mc_stand_in::unread() const {
    int unread = 0;
    ioctl(line_.master(), FIONREAD, &unread);
    return unread;
}

int mc_stand_in::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot_requests_ + direction_requests_;
}

bool mc_stand_in::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    // The e2e:: is needed: the plain name would find this method and call it without end. pred
    // runs without the mutex held, so it may call requests().
    return e2e::wait_until(pred, timeout);
}

}  // namespace e2e
