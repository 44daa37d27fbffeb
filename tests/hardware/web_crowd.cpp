// SPDX-License-Identifier: GPL-2.0-or-later
// A crowd at the panel's web view, inside the test machine:
//
//   web_crowd PORT COUNT
//
// opens COUNT connections to 127.0.0.1:PORT, each asking for the stream as a browser's page
// does. They come as viewers come, a few at a time: a burst of all of them at once would mostly
// be shed by the server's door for connections without a request. One that is refused or turned
// away (503 beyond the viewers the panel serves) is given up, as the browser's stream gives up;
// one whose stream the server ends is made again at once, so that the crowd keeps every place
// it got. Connects that the server's queue does not take yet stay pending. The streams are read
// and dropped.
//
// Once every connection has its answer, or nothing changed for a second after the first stream,
// it prints "streams M turned_away K" and goes on until a signal ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using crowd_clock = std::chrono::steady_clock;

// Connections on their way to an answer at once.
constexpr int arriving_at_once = 16;
constexpr auto settled_after = std::chrono::seconds(1);
// A slow machine's server may take this long to get through the whole crowd once.
constexpr auto settle_limit = std::chrono::seconds(20);

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "web_crowd: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// Where one connection of the crowd is.
enum class stage { not_yet, connecting, asked, served, given_up };

struct member {
    int fd = -1;
    stage at = stage::not_yet;
};

struct counts {
    int streams = 0;
    int turned_away = 0;
    bool operator==(const counts&) const = default;
};

int port = 0;

void give_up(member& m) {
    close(m.fd);
    m.fd = -1;
    m.at = stage::given_up;
}

void connect_again(member& m) {
    if (m.fd >= 0) close(m.fd);
    m.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m.fd < 0) fail("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool on_its_way =
        connect(m.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS;
    if (on_its_way) {
        m.at = stage::connecting;
    } else {
        give_up(m);
    }
}

// A pending connect is writable once it is made or refused; the request goes at once.
void ask(member& m) {
    static const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int error = 0;
    socklen_t length = sizeof error;
    const bool made = getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    if (made && send(m.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        m.at = stage::asked;
    } else {
        give_up(m);
    }
}

// The first bytes of the answer decide; the rest is dropped. The end of a stream that was
// served is a place given back: it is taken again.
void take(member& m) {
    char chunk[16 * 1024];
    const ssize_t n = recv(m.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        if (m.at == stage::served) {
            connect_again(m);
        } else {
            give_up(m);
        }
        return;
    }
    if (m.at == stage::asked) {
        const bool ok = n >= 12 && std::strncmp(chunk, "HTTP/1.1 200", 12) == 0;
        if (ok) {
            m.at = stage::served;
        } else {
            give_up(m);
        }
    }
}

// The next ones of the crowd set out, while few are on their way.
void let_more_arrive(std::vector<member>& crowd) {
    int arriving = 0;
    for (const auto& m : crowd) arriving += m.at == stage::connecting || m.at == stage::asked ? 1 : 0;
    for (auto& m : crowd) {
        if (arriving >= arriving_at_once) return;
        if (m.at != stage::not_yet) continue;
        connect_again(m);
        ++arriving;
    }
}

void look_once(std::vector<member>& crowd) {
    std::vector<pollfd> fds;
    std::vector<member*> whose;
    for (auto& m : crowd) {
        if (m.at == stage::given_up || m.at == stage::not_yet) continue;
        fds.push_back({m.fd, static_cast<short>(m.at == stage::connecting ? POLLOUT : POLLIN), 0});
        whose.push_back(&m);
    }
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) fail("poll");
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (whose[i]->at == stage::connecting) {
            ask(*whose[i]);
        } else {
            take(*whose[i]);
        }
    }
}

counts count(const std::vector<member>& crowd) {
    counts c;
    for (const auto& m : crowd) {
        if (m.at == stage::served) ++c.streams;
        if (m.at == stage::given_up) ++c.turned_away;
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: web_crowd PORT COUNT\n");
        return 2;
    }
    port = std::atoi(argv[1]);
    std::vector<member> crowd(static_cast<std::size_t>(std::atoi(argv[2])));
    const auto start = crowd_clock::now();
    counts last = count(crowd);
    auto changed_at = start;
    bool told = false;
    for (;;) {
        let_more_arrive(crowd);
        look_once(crowd);
        const counts now = count(crowd);
        if (now != last) changed_at = crowd_clock::now();
        last = now;
        const bool all_answered = now.streams + now.turned_away == static_cast<int>(crowd.size());
        const bool still = now.streams > 0 && crowd_clock::now() - changed_at >= settled_after;
        if (!told && (all_answered || still || crowd_clock::now() - start >= settle_limit)) {
            std::printf("streams %d turned_away %d\n", now.streams, now.turned_away);
            std::fflush(stdout);
            told = true;
        }
    }
}
