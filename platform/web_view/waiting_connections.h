// SPDX-License-Identifier: GPL-2.0-or-later
// The connections that have not yet sent a whole request: a browser's before its request, but
// also any that only hold a place (the server closes each connection after its answer). They count apart from
// the viewers, within a bound of their own: each must send its whole header within a short time
// of its start, and at the bound the oldest goes first, so that a crowd of them never keeps a
// new viewer out. No network here: the server says what happened and closes what this names.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <vector>

class waiting_connections {
public:
    using clock = std::chrono::steady_clock;

    waiting_connections(std::size_t bound, clock::duration header_time) : bound_(bound), header_time_(header_time) {}

    // A new connection waits for its request; the ones to close because the bound is passed,
    // oldest first.
    std::vector<int> waiting(int socket, clock::time_point now);
    // Its whole request header came, or it is closed: it no longer waits.
    void done_waiting(int socket);
    // The ones whose time for their header is up.
    std::vector<int> overdue(clock::time_point now);
    std::size_t count() const { return waiting_.size(); }

private:
    struct entry {
        int socket;
        clock::time_point deadline;
    };
    const std::size_t bound_;
    const clock::duration header_time_;
    std::list<entry> waiting_;  // oldest first
};
