// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/web_viewer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

namespace {

// The address must be dotted IPv4 text. Port 0 is allowed and leaves the choice of the port to the
// kernel at bind, which connect_to uses for its own end.
sockaddr_in loopback(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Whether a listening socket could be bound to the port on every address: IPv4 and IPv6 where
// the PC has IPv6, IPv4 alone otherwise.
bool port_is_free(int port) {
    const std::uint16_t wanted = htons(static_cast<std::uint16_t>(port));
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    if (fd >= 0) {
        const int both = 0;
        // With IPV6_V6ONLY off, the one IPv6 bind claims the port for IPv4 as well, so a server
        // that holds it on an IPv4 address alone also makes the bind fail. Set here rather than
        // left to the system's default, which may differ.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = wanted;
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = wanted;
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Closing gives the port back, so the answer holds only for this moment; the socket never
    // listened, so no connection lingers on the port.
    if (fd >= 0) close(fd);
    return bound;
}

}  // namespace

// A port below the range the kernel takes the near ends of connections from: one from that range
// may be taken by another test's connection between this call and the panel's bind.
int free_port() {
    // Seeded once per process from the system's randomness, so that test programs running side by
    // side begin with different ports.
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (;;) {
        const int port = pick(random);
        if (port_is_free(port)) return port;
    }
}

// The caller owns the descriptor returned and must close it; on -1 nothing is left open.
int connect_to(int port, const std::string& from, int receive_buffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The size must be set before connect, because TCP settles the scale of its receive window
    // during the handshake.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local = loopback(from, 0);
    sockaddr_in remote = loopback("127.0.0.1", port);
    // Binding to port 0 fixes only the near address; the kernel still picks the near port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sending and receiving share one poll loop, so a server that answers before it has taken the
// whole request cannot leave both sides waiting. An empty result means either no connection or no
// answer.
std::string exchange(int port, const std::string& request, std::chrono::milliseconds within) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    std::size_t sent = 0;
    std::string answer;
    // One deadline covers the whole exchange: each round polls only for what is left, so a server
    // that sends a byte now and then cannot stretch it.
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // POLLOUT is asked for only while part of the request is unsent; a socket with room would
        // otherwise wake poll at once and make the loop spin.
        pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if ((p.revents & POLLOUT) != 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test program. The call may take only part of the bytes, hence the
            // offset.
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // Counting the request as sent stops the polling for POLLOUT, while the loop goes on
            // to read an answer that may already be there.
            if (n < 0 && errno != EAGAIN) sent = request.size();  // the server stopped taking it
        }
        // Hang-ups and errors go to recv too: it first gives the bytes still queued, then the 0 or
        // the error that ends the loop.
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[4096];
            const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
            if (n > 0) answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return answer;
}

// For "HTTP/1.0 200 OK" the first space is at 8, and atoi reads from 9 up to the next space: 200.
int status_of(const std::string& answer) {
    if (answer.compare(0, 5, "HTTP/") != 0) return 0;
    const std::size_t space = answer.find(' ');
    return space == std::string::npos ? 0 : std::atoi(answer.c_str() + space + 1);
}

// The clock starts before the connection is made, so first_whole_ms_ includes connecting. A
// failure does not throw: it leaves fd_ at -1, and read_for then returns false.
web_viewer::web_viewer(int port, const std::string& from, int receive_buffer)
    : started_(std::chrono::steady_clock::now()) {
    fd_ = connect_to(port, from, receive_buffer);
    if (fd_ < 0) return;
    // HTTP/1.0: the stream comes as it is, without the chunks of HTTP/1.1.
    const std::string request = "GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd_);
        fd_ = -1;
    }
}

web_viewer::~web_viewer() {
    if (fd_ >= 0) close(fd_);
}

// One call does at most one recv. True also covers a wait in which nothing came, so callers must
// look at the decoded state to see progress.
bool web_viewer::read_for(std::chrono::milliseconds time) {
    if (fd_ < 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(time.count())) <= 0) return true;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
        return false;
    }
    if (n < 0) return true;
    bytes_ += static_cast<std::size_t>(n);
    buffer_.append(chunk, static_cast<std::size_t>(n));
    // The header's end and the first records can arrive in one chunk, so the records are tried
    // right after the header rather than at the next read.
    if (!header_done_) take_header();
    if (header_done_) take_records();
    return true;
}

// The vectors polled and open are filled together, so index i means the same viewer in both.
// Viewers without a connection or already closed are left out.
void web_viewer::read_any(const std::vector<web_viewer*>& viewers, std::chrono::milliseconds time) {
    std::vector<pollfd> polled;
    std::vector<web_viewer*> open;
    for (web_viewer* v : viewers) {
        if (v->fd_ < 0 || v->closed_) continue;
        polled.push_back({v->fd_, POLLIN, 0});
        open.push_back(v);
    }
    if (poll(polled.data(), polled.size(), static_cast<int>(time.count())) <= 0) return;
    for (std::size_t i = 0; i < polled.size(); ++i) {
        if (polled[i].revents != 0) open[i]->read_for(std::chrono::milliseconds(0));
    }
}

void web_viewer::take_header() {
    // The blank line may be split between two reads, so nothing is removed until all four bytes of
    // it are there.
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    status_ = status_of(buffer_);
    buffer_.erase(0, end + 4);
    header_done_ = true;
}

void web_viewer::take_records() {
    while (buffer_.size() >= web_frames::record_header) {
        const auto byte = [this](std::size_t i) { return static_cast<std::size_t>(static_cast<std::uint8_t>(buffer_[i])); };
        // The length is three bytes, lowest first: 0x10 0x02 0x00 gives 0x210, 528 bytes of
        // payload. An incomplete record stays in buffer_ until a later read completes it.
        const std::size_t length = byte(1) | byte(2) << 8 | byte(3) << 16;
        if (buffer_.size() < web_frames::record_header + length) return;
        const auto kind = static_cast<web_frames::record>(buffer_[0]);
        take_record(kind, buffer_.substr(web_frames::record_header, length));
        buffer_.erase(0, web_frames::record_header + length);
    }
}

void web_viewer::take_record(web_frames::record kind, const std::string& payload) {
    using web_frames::record;
    if (kind == record::stream_begins) {
        // A new stream shares no history with the old one, so it needs a fresh inflater, and the
        // unfinished frame left from the old stream has to go.
        inflater_ = std::make_unique<web_frames::inflater>();
        inflated_.clear();
        ++streams_begun_;
    }
    if (kind == record::stream_begins || kind == record::stream_goes_on) {
        if (inflater_ == nullptr || !inflater_->take(payload, &inflated_)) {
            bad_frame_ = true;
            return;
        }
        long length = 0;
        // Frames and records need not end together: one record may complete several frames, and
        // the start of a further one waits in inflated_ for the next record.
        while ((length = web_frames::frame_length(inflated_.data(), inflated_.size())) > 0 &&
               inflated_.size() >= static_cast<std::size_t>(length)) {
            take_frame({inflated_.begin(), inflated_.begin() + length});
            inflated_.erase(inflated_.begin(), inflated_.begin() + length);
        }
        if (length < 0) bad_frame_ = true;
    } else if (kind == record::palette) {
        palette_.clear();
        // Each colour is three bytes, the first one highest: 0x12 0x34 0x56 becomes 0x123456. One
        // or two bytes left at the end are ignored.
        for (std::size_t at = 0; at + 3 <= payload.size(); at += 3) {
            const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(payload[i])); };
            palette_.push_back(byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2));
        }
    } else if (kind == record::end) {
        ended_ = true;
    } else if (kind != record::keep_alive) {
        bad_frame_ = true;
    }
}

void web_viewer::take_frame(const std::vector<std::uint8_t>& frame) {
    // Only a frame that could be applied is counted, so frames_ equals whole_frames_ plus the size
    // of tiles_.
    if (!web_frames::apply(frame, &screen_)) {
        bad_frame_ = true;
        return;
    }
    ++frames_;
    if (frame[0] == static_cast<std::uint8_t>(web_frames::kind::whole)) {
        ++whole_frames_;
        if (first_whole_ms_ < 0) {
            first_whole_ms_ =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
        }
    } else {
        tiles_.push_back(web_frames::tiles_in(frame));
    }
}

}  // namespace e2e
