// SPDX-License-Identifier: GPL-2.0-or-later
// The web view's door with the real panel: which names and origins it answers, connections that
// hold a place without a request, the addresses it listens on and tells, the limits per address
// and of the descriptors.

#include "tests/support/child_process.h"
#include "tests/support/panel_images.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "tests/support/web_viewer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <climits>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The panel without a window against the simulator, serving as the options say.
class door_panel {
public:
    // starter: a tool of this PC that starts the panel, as prlimit does.
    explicit door_panel(const std::vector<std::string>& serve, const std::vector<std::string>& starter = {})
        : sim_(e2e::start_simulator({}, dir_)) {
        std::vector<std::string> args = e2e::panel_args(sim_.device, dir_.file("panel.png"));
        args.insert(args.end(), serve.begin(), serve.end());
        if (!starter.empty()) args = e2e::started_by(starter, args);
        panel_ = std::make_unique<e2e::process>(args, dir_);
        serving_ = e2e::wait_until([&] { return panel_->errors().find(" viewers at once") != std::string::npos; }, 10s);
    }
    ~door_panel() {
        if (panel_->running()) panel_->type(started_ ? "q" : "n");
        panel_->wait(10s);
        sim_.stop();
    }
    bool serving() const { return serving_; }
    // The operator's answer to the question.
    void start() {
        panel_->type("j");
        started_ = true;
    }
    e2e::process& panel() { return *panel_; }
    std::string snapshot() const { return dir_.file("panel.png"); }

private:
    e2e::temp_dir dir_;
    e2e::running_simulator sim_;
    std::unique_ptr<e2e::process> panel_;
    bool serving_ = false;
    bool started_ = false;
};

std::vector<std::string> serve_on(int port, std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"--serve", "127.0.0.1:" + std::to_string(port)});
    return more;
}

std::string request(const std::string& path, const std::string& host, const std::string& origin = "") {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!origin.empty()) r += "Origin: " + origin + "\r\n";
    return r + "\r\n";
}

// The addresses of this PC other than 127.0.0.1, with the loopback's 127.0.0.2.
std::vector<std::string> other_addresses_of_this_pc(bool with_ipv6) {
    std::vector<std::string> found = {"127.0.0.2"};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        } else if (i->ifa_addr->sa_family == AF_INET6 && with_ipv6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        }
        if (*text != '\0' && std::string(text) != "127.0.0.1") found.emplace_back(text);
    }
    freeifaddrs(list);
    return found;
}

// A connection to the address; -1 and the error in errno when it is refused.
int connect_at(const std::string& address, int port) {
    sockaddr_storage s{};
    socklen_t length = sizeof(sockaddr_in);
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    }
    const int fd = socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&s), length) == 0) return fd;
    const int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
}

// A connection from the local address that is given up when it is not taken within the time.
int connect_within(int port, const std::string& from, std::chrono::milliseconds within) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    pollfd w{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                       (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 ||
                        (errno == EINPROGRESS && poll(&w, 1, static_cast<int>(within.count())) == 1 &&
                         getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0));
    if (!taken) close(fd);
    return taken ? fd : -1;
}

struct host_case {
    const char* name;
    std::string path;
    std::string host;
    std::string origin;
    int status;
};

TEST(WebViewDoor, OnlyRequestsThatNameThisPcAreAnsweredAndOnlyItsOwnPageReadsTheStream) {
    const int port = e2e::free_port();
    door_panel p(serve_on(port, {"--serve-name", "karussell.hall.example"}));
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    char name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string at = ":" + std::to_string(port);
    const std::vector<host_case> cases = {
        {"IPv4", "/", "127.0.0.1" + at, "", 200},
        {"IPv6", "/", "[::1]" + at, "", 200},
        {"Localhost", "/", "localhost" + at, "", 200},
        {"HostName", "/", name + at, "", 200},
        {"NameGiven", "/", "KARUSSELL.hall.example" + at, "", 200},
        {"OtherSite", "/", "evil.example" + at, "", 421},
        {"RebindingOurName", "/", std::string(name) + ".evil.example" + at, "", 421},
        {"OtherSiteStream", "/events", "evil.example" + at, "", 421},
        {"OtherSiteIcon", "/favicon.ico", "evil.example" + at, "", 421},
        {"StreamOwnPage", "/events", "127.0.0.1" + at, "http://127.0.0.1" + at, 200},
        {"StreamNamedPage", "/events", "karussell.hall.example" + at, "http://karussell.hall.example" + at, 200},
        {"StreamOtherOrigin", "/events", "127.0.0.1" + at, "http://evil.example", 403},
        {"StreamOtherPort", "/events", "127.0.0.1" + at, "http://127.0.0.1:1", 403},
        {"StreamNullOrigin", "/events", "127.0.0.1" + at, "null", 403},
    };
    p.start();
    for (const host_case& c : cases) {
        const std::string answer = e2e::exchange(port, request(c.path, c.host, c.origin), 700ms);
        EXPECT_EQ(e2e::status_of(answer), c.status) << c.name << ": " << answer.substr(0, 200);
        if (c.status != 200) {
            EXPECT_EQ(answer.find("event:"), std::string::npos) << c.name << ": no frames";
        }
    }
}

// The panel's own files stay possible while the port is crowded: a crowd of connections that
// never send a request, or send it a byte every 3 s, from 10 addresses, kept up as they are
// closed.
class crowd {
public:
    crowd(int port, int size) : port_(port), size_(size), worker_([this] { run(); }) {}
    ~crowd() {
        stop_ = true;
        worker_.join();
        for (const auto& c : open_) close(c.fd);
    }
    int cut() const { return cut_; }
    int holding() const { return holding_; }

private:
    struct held {
        int fd;
        bool slow;
        std::chrono::steady_clock::time_point next_byte;
        std::size_t sent;
    };
    void run() {
        const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        int made = 0;
        while (!stop_) {
            while (static_cast<int>(open_.size()) < size_) {
                const std::string from = "127.0.0." + std::to_string(20 + made % 10);
                const int fd = e2e::connect_to(port_, from);
                ++made;
                if (fd < 0) break;
                open_.push_back({fd, made % 2 == 0, std::chrono::steady_clock::now(), 0});
            }
            holding_ = static_cast<int>(open_.size());
            const auto now = std::chrono::steady_clock::now();
            for (auto it = open_.begin(); it != open_.end();) {
                char byte;
                const ssize_t n = recv(it->fd, &byte, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    close(it->fd);
                    it = open_.erase(it);
                    ++cut_;
                    continue;
                }
                if (it->slow && now >= it->next_byte && it->sent < header.size()) {
                    send(it->fd, header.data() + it->sent++, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                    it->next_byte = now + 3s;
                }
                ++it;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    const int port_;
    const int size_;
    std::vector<held> open_;
    std::atomic<bool> stop_{false};
    std::atomic<int> cut_{0}, holding_{0};
    std::thread worker_;
};

// With room for 20 viewers the crowd is more than the server's connections: only the door, which
// closes the oldest waiting ones, lets the new viewer in.
TEST(WebViewDoor, ANewViewerGetsThePageWithinASecondWhile300ConnectionsCrowdThePort) {
    const int port = e2e::free_port();
    door_panel p(serve_on(port, {"--serve-max", "20"}));
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    p.start();
    crowd c(port, 300);
    ASSERT_TRUE(e2e::wait_until([&] { return c.holding() == 300 && c.cut() > 100; }, 10s))
        << "the crowd is kept up: " << c.holding() << " held, " << c.cut() << " cut";
    double slowest_ms = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = e2e::exchange(port, request("/", "127.0.0.1"), 3s);
        slowest_ms = std::max(
            slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(e2e::status_of(answer), 200) << answer.substr(0, 100);
        EXPECT_NE(answer.find("<canvas"), std::string::npos);
        e2e::web_viewer viewer(port, "127.0.0.2");
        EXPECT_TRUE(viewer.read_until([&] { return viewer.whole_frames() == 1; }, 1s)) << "viewer " << i;
    }
    std::printf("a new viewer's page among 300 crowding connections: slowest of 5 in %.0f ms\n", slowest_ms);
    EXPECT_LT(slowest_ms, 1000);
    EXPECT_TRUE(p.panel().running()) << p.panel().errors();
}

// A connection that has not sent its whole header 2 s after its start is closed, however it
// trickles.
struct trickle {
    const char* name;
    std::chrono::milliseconds between_bytes;  // 0: sends nothing
};

class WebViewDoorHeaderTime : public ::testing::TestWithParam<trickle> {};

TEST_P(WebViewDoorHeaderTime, TheHeaderMustArriveWithin2Seconds) {
    const int port = e2e::free_port();
    door_panel p(serve_on(port));
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(100, 'x') + "\r\n\r\n";
    const int fd = e2e::connect_to(port, "127.0.0.3");
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 6s) {
        if (GetParam().between_bytes.count() > 0 && sent < header.size()) {
            send(fd, header.data() + sent++, 1, MSG_NOSIGNAL);
        }
        pollfd w{fd, POLLIN, 0};
        const int wait_ms =
            GetParam().between_bytes.count() > 0 ? static_cast<int>(GetParam().between_bytes.count()) : 50;
        if (poll(&w, 1, wait_ms) > 0) {
            char chunk[512];
            const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            closed = n == 0 || (n < 0 && errno != EAGAIN);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    EXPECT_TRUE(closed) << "still open after 6 s";
    EXPECT_GT(seconds, 1.8);
    EXPECT_LT(seconds, 2.6);
    EXPECT_LT(sent, header.size()) << "closed before the header was whole";
}

INSTANTIATE_TEST_SUITE_P(Ways, WebViewDoorHeaderTime,
                         ::testing::Values(trickle{"Silent", 0ms}, trickle{"AByteEvery300ms", 300ms},
                                           trickle{"AByteEvery40ms", 40ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebViewDoor, ThePortAloneIsServedOnTheLoopbackAddressOnly) {
    const int port = e2e::free_port();
    door_panel p({"--serve", std::to_string(port)});
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    const int here = connect_at("127.0.0.1", port);
    EXPECT_GE(here, 0);
    if (here >= 0) close(here);
    for (const std::string& other : other_addresses_of_this_pc(true)) {
        const int fd = connect_at(other, port);
        EXPECT_LT(fd, 0) << other << " reaches the panel";
        if (fd >= 0) close(fd);
    }
}

TEST(WebViewDoor, LocalhostIsTakenForTheLoopback) {
    const int port = e2e::free_port();
    door_panel p({"--serve", "localhost:" + std::to_string(port)});
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    EXPECT_NE(p.panel().errors().find("serving the panel at http://127.0.0.1:" + std::to_string(port) + "/"),
              std::string::npos)
        << p.panel().errors();
    EXPECT_EQ(e2e::status_of(e2e::exchange(port, request("/", "localhost"), 2s)), 200);
}

// For every network the start names each address a browser can open, and the PC's name.
struct every_network {
    const char* name;
    const char* address;
    bool ipv6;
};

class WebViewDoorEveryNetwork : public ::testing::TestWithParam<every_network> {};

TEST_P(WebViewDoorEveryNetwork, TellsOneUrlPerAddressAndForTheHostName) {
    const int port = e2e::free_port();
    door_panel p({"--serve", std::string(GetParam().address) + ":" + std::to_string(port)});
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    const std::string told = p.panel().errors();
    char name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string at = ":" + std::to_string(port) + "/";
    EXPECT_NE(told.find("serving the panel at http://" + std::string(name) + at), std::string::npos) << told;
    std::vector<std::string> addresses = other_addresses_of_this_pc(GetParam().ipv6);
    addresses.erase(addresses.begin());  // 127.0.0.2 is the loopback's, not an interface's
    addresses.emplace_back("127.0.0.1");
    for (const std::string& a : addresses) {
        const std::string url = a.find(':') != std::string::npos ? "[" + a + "]" : a;
        EXPECT_NE(told.find("http://" + url + at), std::string::npos) << a << " in: " << told;
    }
    EXPECT_EQ(told.find("0.0.0.0"), std::string::npos) << told;
    EXPECT_EQ(told.find("[::]"), std::string::npos) << told;
    EXPECT_EQ(e2e::status_of(e2e::exchange(port, request("/", name + at.substr(0, at.size() - 1)), 2s)), 200);
}

INSTANTIATE_TEST_SUITE_P(Addresses, WebViewDoorEveryNetwork,
                         ::testing::Values(every_network{"Ipv4", "0.0.0.0", false},
                                           every_network{"Ipv6", "[::]", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The viewers one address may have: the default, and as many as the option allows.
struct per_address {
    const char* name;
    std::vector<std::string> options;
    int served;
};

class WebViewDoorPerAddress : public ::testing::TestWithParam<per_address> {};

TEST_P(WebViewDoorPerAddress, OneAddressHasAsManyViewersAsTheLimitAllows) {
    const int port = e2e::free_port();
    door_panel p(serve_on(port, GetParam().options));
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    EXPECT_NE(p.panel().errors().find(std::to_string(GetParam().served) + " from one address"), std::string::npos)
        << p.panel().errors();
    p.start();
    std::vector<std::unique_ptr<e2e::web_viewer>> viewers;
    for (int i = 0; i < 100; ++i) viewers.push_back(std::make_unique<e2e::web_viewer>(port, "127.0.0.4"));
    std::vector<e2e::web_viewer*> all;
    for (auto& v : viewers) all.push_back(v.get());
    const auto settled = [&] {
        return std::all_of(viewers.begin(), viewers.end(),
                           [](const auto& v) { return v->whole_frames() >= 1 || v->closed() || !v->connected(); });
    };
    e2e::wait_until(
        [&] {
            e2e::web_viewer::read_any(all, 50ms);
            return settled();
        },
        10s, 0ms);
    const int served = static_cast<int>(
        std::count_if(viewers.begin(), viewers.end(), [](const auto& v) { return v->whole_frames() >= 1; }));
    EXPECT_EQ(served, GetParam().served);
}

INSTANTIATE_TEST_SUITE_P(Limits, WebViewDoorPerAddress,
                         ::testing::Values(per_address{"Default", {}, 32},
                                           per_address{"Raised", {"--serve-per-address", "100"}, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under a descriptor limit of 200 the viewers are lowered to what fits, and said so; with the
// port crowded the snapshot is still written at q.
TEST(WebViewDoor, UnderALowDescriptorLimitTheViewersAreLoweredAndTheSnapshotIsStillWritten) {
    const int port = e2e::free_port();
    door_panel p(serve_on(port, {"--serve-max", "1000", "--serve-per-address", "1000"}),
                 {"/usr/bin/prlimit", "--nofile=200:200"});
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    EXPECT_NE(p.panel().errors().find("--serve-max 1000 lowered: the descriptor limit is 200"), std::string::npos)
        << p.panel().errors();
    p.start();
    // Connections that ask for the stream, each given up after a second when the server takes it
    // no more: a panel out of descriptors leaves the rest waiting in the kernel's queue.
    std::vector<int> held;
    int not_taken = 0;
    for (int i = 0; i < 400 && not_taken < 5; ++i) {
        const int fd = connect_within(port, "127.0.0." + std::to_string(30 + i % 20), 1s);
        not_taken += fd < 0 ? 1 : 0;
        if (fd < 0) continue;
        const std::string ask = "GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        held.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    int streams = 0;
    for (const int fd : held) {
        char chunk[256];
        const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        streams += n > 0 && e2e::status_of(std::string(chunk, static_cast<std::size_t>(n))) == 200 ? 1 : 0;
    }
    EXPECT_GT(streams, 0);
    std::printf("of 400 connections under a descriptor limit of 200: %zu connected, %d streams\n", held.size(),
                streams);
    p.panel().type("q");
    EXPECT_EQ(p.panel().wait(10s), 0) << p.panel().errors();
    EXPECT_TRUE(e2e::read_snapshot(p.snapshot()).has_value()) << p.panel().errors();
    for (const int fd : held) close(fd);
}

}  // namespace
