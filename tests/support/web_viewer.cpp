// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/web_viewer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

namespace {

sockaddr_in loopback(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

}  // namespace

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback("127.0.0.1", 0);
    socklen_t length = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

int connect_to(int port, const std::string& from, int receive_buffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in local = loopback(from, 0);
    sockaddr_in remote = loopback("127.0.0.1", port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string exchange(int port, const std::string& request, std::chrono::milliseconds within) {
    const int fd = connect_to(port);
    if (fd < 0) return "";
    std::size_t sent = 0;
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        if ((p.revents & POLLOUT) != 0) {
            const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN) sent = request.size();  // the server stopped taking it
        }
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

int status_of(const std::string& answer) {
    if (answer.compare(0, 5, "HTTP/") != 0) return 0;
    const std::size_t space = answer.find(' ');
    return space == std::string::npos ? 0 : std::atoi(answer.c_str() + space + 1);
}

web_viewer::web_viewer(int port, const std::string& from) : started_(std::chrono::steady_clock::now()) {
    fd_ = connect_to(port, from);
    if (fd_ < 0) return;
    // HTTP/1.0: the stream comes as it is, without the chunks of HTTP/1.1.
    const std::string request = "GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd_);
        fd_ = -1;
    }
}

web_viewer::~web_viewer() {
    if (fd_ >= 0) close(fd_);
}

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
    std::size_t end;
    while ((end = buffer_.find('\n')) != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        take(line);
    }
    return true;
}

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

void web_viewer::take(const std::string& line) {
    if (!header_done_) {
        if (status_ == 0) status_ = status_of(line);
        if (line == "\r" || line.empty()) header_done_ = true;
        return;
    }
    if (line.empty()) {
        take_event();
    } else if (line.compare(0, 7, "event: ") == 0) {
        event_ = line.substr(7);
    } else if (line.compare(0, 6, "data: ") == 0) {
        data_ = line.substr(6);
    }
}

void web_viewer::take_event() {
    if (event_ == "frame") {
        std::vector<std::uint8_t> packed, frame;
        if (!web_frames::from_base64(data_, &packed) || !web_frames::inflate(packed, &frame) ||
            !web_frames::apply(frame, &screen_)) {
            bad_frame_ = true;
        } else {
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
    } else if (event_ == "palette") {
        palette_.clear();
        for (std::size_t at = 0; at < data_.size(); at += 7) {
            palette_.push_back(static_cast<std::uint32_t>(std::stoul(data_.substr(at, 6), nullptr, 16)));
        }
    } else if (event_ == "end") {
        ended_ = true;
    }
    event_.clear();
    data_.clear();
}

}  // namespace e2e
