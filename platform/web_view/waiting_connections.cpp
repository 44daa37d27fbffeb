// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/web_view/waiting_connections.h"

#include <algorithm>

std::vector<int> waiting_connections::waiting(int socket, clock::time_point now) {
    // The system reuses socket numbers, so an entry left under this one goes first.
    done_waiting(socket);
    waiting_.push_back({socket, now + header_time_});
    std::vector<int> beyond;
    // With a bound of 2 and sockets 5 and 6 waiting, 7 pushes out 5.
    while (waiting_.size() > bound_) {
        beyond.push_back(waiting_.front().socket);
        waiting_.pop_front();
    }
    return beyond;
}

void waiting_connections::done_waiting(int socket) {
    waiting_.remove_if([socket](const entry& e) { return e.socket == socket; });
}

std::vector<int> waiting_connections::overdue(clock::time_point now) {
    std::vector<int> late;
    // Each entry gets the same header time and joins at the back, so the first one not yet due
    // ends the search.
    while (!waiting_.empty() && waiting_.front().deadline <= now) {
        late.push_back(waiting_.front().socket);
        waiting_.pop_front();
    }
    return late;
}
