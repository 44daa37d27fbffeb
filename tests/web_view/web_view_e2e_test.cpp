// SPDX-License-Identifier: GPL-2.0-or-later
// The real panel with --serve against the simulated MC, watched by viewers on the loopback: what
// they see at rest and while the carousel turns, every way out, the refusals before the question,
// malformed requests and viewers that never read or fall behind, the bytes a viewer takes, many
// viewers at once, and the view beside the view in the terminal.

#include "platform/core/graphics.h"
#include "tests/support/child_process.h"
#include "tests/support/panel_images.h"
#include "tests/support/panel_program.h"
#include "tests/support/panel_reader.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/tmux_session.h"
#include "tests/support/web_viewer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <memory>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string SERVING = "serving the panel at http://127.0.0.1:";
const std::string ENERGY_KEY_LINE = "<Cursor_up>    mehr Energie      ";

std::string cells_of(const web_frames::screen& s, int column, int row, int count) {
    return panel_reader::cell_text(s.data(), column, row, count);
}

// The slot number as the viewer's screen shows it.
std::string shown_slot(const e2e::web_viewer& v) { return cells_of(v.screen(), 23, 7, 2); }
bool shows_the_surface(const e2e::web_viewer& v) { return cells_of(v.screen(), 4, 16, 33) == ENERGY_KEY_LINE; }

// The panel without a window, serving on a free port, against the simulator with its log.
class served_panel {
public:
    explicit served_panel(const std::vector<std::string>& extra = {}, std::vector<std::string> simulator_options = {})
        : port_(e2e::free_port()), sim_(start_simulator(std::move(simulator_options))) {
        std::vector<std::string> args = e2e::panel_args(sim_.device, dir_.file("panel.png"));
        args.insert(args.end(), {"--serve", "127.0.0.1:" + std::to_string(port_)});
        args.insert(args.end(), extra.begin(), extra.end());
        panel_ = std::make_unique<e2e::process>(args, dir_);
        serving_ = e2e::wait_until([&] { return panel_->errors().find(SERVING) != std::string::npos; }, 10s);
    }
    bool serving() const { return serving_; }
    int port() const { return port_; }
    e2e::process& panel() { return *panel_; }
    std::string snapshot() const { return dir_.file("panel.png"); }
    e2e::line_traffic traffic() { return e2e::read_traffic(dir_.file("line.log")); }
    e2e::line_traffic traffic_after_stop() {
        sim_.stop();
        return traffic();
    }

private:
    e2e::running_simulator start_simulator(std::vector<std::string> options) {
        options.insert(options.end(), {"--log", dir_.file("line.log")});
        return e2e::start_simulator(options, dir_);
    }

    e2e::temp_dir dir_;
    int port_;
    e2e::running_simulator sim_;
    std::unique_ptr<e2e::process> panel_;
    bool serving_ = false;
};

bool port_open(int port) {
    const int fd = e2e::connect_to(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

std::vector<std::uint8_t> last_command(const e2e::line_traffic& t) {
    return t.commands.empty() ? std::vector<std::uint8_t>{} : t.commands.back().bytes;
}

TEST(WebView, TellsWhereItServesOnceAndViewOnly) {
    served_panel p;
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    const std::string told = "leitpult: " + SERVING + std::to_string(p.port()) +
                             "/ (view only)\n  for up to 250 viewers at once, 32 from one address\n";
    EXPECT_TRUE(e2e::wait_until([&] { return p.panel().errors() == told; }, 2s)) << p.panel().errors();
    p.panel().type("n");
    EXPECT_EQ(p.panel().wait(10s), 0);
}

TEST(WebView, AtRestTheViewerSeesThePanelPixelForPixelAndThenItsEnd) {
    served_panel p;
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    e2e::web_viewer viewer(p.port());
    ASSERT_TRUE(viewer.connected());
    p.panel().type("j");
    ASSERT_TRUE(viewer.read_until([&] { return shows_the_surface(viewer) && shown_slot(viewer) == "00"; }, 10s));
    viewer.read_for(500ms);
    p.panel().type("q");
    ASSERT_EQ(p.panel().wait(10s), 0) << p.panel().errors();
    ASSERT_TRUE(viewer.read_until([&] { return viewer.closed(); }, 5s));

    EXPECT_EQ(viewer.status(), 200);
    EXPECT_TRUE(viewer.ended()) << "the end event came before the port closed";
    EXPECT_FALSE(viewer.bad_frame());
    ASSERT_EQ(viewer.palette().size(), 16u);
    for (int c = 0; c < 16; ++c) EXPECT_EQ(viewer.palette()[static_cast<std::size_t>(c)], palette_rgb(c));
    const auto snapshot = e2e::read_snapshot(p.snapshot());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(viewer.screen() == snapshot->pixels) << "the viewer's screen is the snapshot";
    EXPECT_FALSE(port_open(p.port()));
}

TEST(WebView, TurningTheChangedTilesCarryThePointerAndTheSlotFollowsTheMc) {
    served_panel p;
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    e2e::web_viewer viewer(p.port());
    p.panel().type("j");
    ASSERT_TRUE(viewer.read_until([&] { return shows_the_surface(viewer); }, 10s));
    viewer.read_for(300ms);
    p.panel().type(e2e::turning_keys(40));
    const std::size_t frames_of_the_surface = viewer.tiles().size();
    std::set<std::string> slots;
    const auto start = std::chrono::steady_clock::now();
    viewer.read_until(
        [&] {
            slots.insert(shown_slot(viewer));
            return std::chrono::steady_clock::now() - start > 4s;
        },
        10s);
    const int frames_while_turning = viewer.frames();
    EXPECT_GT(slots.size(), 10u) << "the slot number moved on";
    EXPECT_LE(frames_while_turning, 4 * 30 + 8) << "at most 30 frames a second";
    std::set<int> tiles;
    std::size_t most_in_a_frame = 0;
    for (std::size_t f = frames_of_the_surface; f < viewer.tiles().size(); ++f) {
        tiles.insert(viewer.tiles()[f].begin(), viewer.tiles()[f].end());
        most_in_a_frame = std::max(most_in_a_frame, viewer.tiles()[f].size());
    }
    std::set<int> beyond_the_slot_number;
    for (const int t : tiles) {
        if (t / 80 != 6) beyond_the_slot_number.insert(t);
    }
    EXPECT_GT(beyond_the_slot_number.size(), 20u) << "the pointer's tiles changed";
    EXPECT_LT(most_in_a_frame, 300u) << "only the tiles that changed, not the whole screen";

    p.panel().type("s");  // the stop at slot 0
    ASSERT_TRUE(viewer.read_until(
        [&] {
            const auto t = p.traffic();
            return shown_slot(viewer) == "00" && !t.slots.empty() && t.slots.back() == 0 && !t.commands.empty() &&
                   t.commands.back().bytes == std::vector<std::uint8_t>{'e', 0};
        },
        20s))
        << "shown " << shown_slot(viewer);
    p.panel().type("q");
    EXPECT_EQ(p.panel().wait(10s), 0);
}

struct way_out {
    const char* name;
    const char* key;  // typed, or nullptr for the signal, or for the input's end when signal is 0
    int signal;
    int status;
    bool end_event;  // a crash leaves no time for it: the connection just closes
    std::vector<std::string> simulator_options = {};
};

void PrintTo(const way_out& w, std::ostream* os) { *os << w.name; }

class WebViewWayOut : public ::testing::TestWithParam<way_out> {};

TEST_P(WebViewWayOut, SwitchesTheMotorOffTellsTheViewersAndClosesThePort) {
    const way_out& w = GetParam();
    served_panel p({}, w.simulator_options);
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    e2e::web_viewer viewer(p.port());
    p.panel().type("j" + e2e::turning_keys(30));
    ASSERT_TRUE(viewer.read_until([&] { return viewer.tiles().size() > 10; }, 10s));
    if (!w.simulator_options.empty()) {
        // The MC falls silent by itself: the panel's timeout is the way out.
    } else if (w.key != nullptr) {
        p.panel().type(w.key);
    } else if (w.signal == 0) {
        p.panel().close_input();
    } else {
        p.panel().signal(w.signal);
    }
    // A silent MC is found after its 4000 replies and the panel's 3 s: slower under emulation.
    viewer.read_until([&] { return viewer.closed(); }, 30s);
    EXPECT_EQ(p.panel().wait(10s), w.status) << p.panel().errors();
    EXPECT_TRUE(viewer.closed());
    EXPECT_EQ(viewer.ended(), w.end_event);
    EXPECT_FALSE(port_open(p.port()));
    EXPECT_EQ(last_command(p.traffic_after_stop()), (std::vector<std::uint8_t>{'e', 0}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, WebViewWayOut, ::testing::Values(
    way_out{"q",         "q",     0,       0,              true},
    way_out{"InputEnds", nullptr, 0,       0,              true},
    way_out{"SIGINT",    nullptr, SIGINT,  128 + SIGINT,   true},
    way_out{"SIGTERM",   nullptr, SIGTERM, 128 + SIGTERM,  true},
    way_out{"SIGHUP",    nullptr, SIGHUP,  128 + SIGHUP,   true},
    way_out{"Crash",     nullptr, SIGSEGV, 128 + SIGSEGV,  false},
    way_out{"McSilent",  nullptr, 0,       1,              true,  {"--silent-after", "4000"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct refusal {
    const char* name;
    std::vector<std::string> options;  // {} for the port taken by the test
    const char* told;
};

void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

class WebViewRefusal : public ::testing::TestWithParam<refusal> {};

TEST_P(WebViewRefusal, IsToldBeforeTheQuestionWithStatus2) {
    const refusal& r = GetParam();
    e2e::temp_dir dir;
    std::vector<std::string> options = r.options;
    int taken = -1;
    if (options.empty()) {
        const int port = e2e::free_port();
        taken = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(taken, 1), 0);
        options = {"--serve", "127.0.0.1:" + std::to_string(port)};
    }
    const bool as_nobody = !options.empty() && options.front() == "--as-nobody";
    if (as_nobody) options.erase(options.begin());
    const e2e::pty_master line;  // a serial device that passes the line's own checks
    std::vector<std::string> args = e2e::panel_args(line.slave_path());
    args.insert(args.end(), options.begin(), options.end());
    if (as_nobody) {
        chmod(line.slave_path(), 0666);  // the line is the user's; the port is what is refused
        args = e2e::as_ordinary_user(args);
    }
    e2e::process panel(args, dir);
    EXPECT_EQ(panel.wait(10s), 2);
    EXPECT_NE(panel.errors().find(r.told), std::string::npos) << panel.errors();
    EXPECT_EQ(panel.output().find("(j/n)"), std::string::npos) << "no question";
    if (taken >= 0) close(taken);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, WebViewRefusal, ::testing::Values(
    refusal{"TakenPort",        {},                                    "Address already in use"},
    refusal{"NoNumericAddress", {"--serve", "lab-pc:8080"},            "lab-pc:8080: not a numeric address"},
    refusal{"BadIpv4",          {"--serve", "999.1.1.1:8080"},         "not a numeric address"},
    refusal{"UnclosedIpv6",     {"--serve", "[::1:8080"},              "not a numeric address"},
    refusal{"AddressNotHere",   {"--serve", "192.0.2.1:8080"},
            "192.0.2.1 is not an address of this PC; its addresses: 127.0.0.1"},
    refusal{"NoPermission",     {"--as-nobody", "--serve", "80"},
            "80: ports below 1024 need root; give a port from 1024 up, such as 8080"},
    refusal{"PortZero",         {"--serve", "0"},                      "the port must be a number from 1 to 65535"},
    refusal{"PortTooLarge",     {"--serve", "127.0.0.1:65536"},        "the port must be a number from 1 to 65535"},
    refusal{"PortNotANumber",   {"--serve", "127.0.0.1:http"},         "the port must be a number"},
    refusal{"NoPort",           {"--serve"},                           "--serve"},
    refusal{"MaxZero",          {"--serve", "8080", "--serve-max", "0"}, "--serve-max: '0' is not a number from 1 to"},
    refusal{"MaxWithoutServe",  {"--serve-max", "10"},                 "--serve-max needs --serve"},
    refusal{"NameWithoutServe", {"--serve-name", "lab"},               "--serve-name needs --serve"},
    refusal{"PerAddressZero",   {"--serve", "8080", "--serve-per-address", "0"},
            "--serve-per-address: '0' is not a number from 1 to"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Malformed requests, each with the answer it gets: a status, or the connection closed without
// one (0), within the time.
struct bad_request {
    const char* name;
    std::string bytes;
    std::set<int> answers;
};

std::vector<bad_request> bad_requests() {
    std::string binary;
    for (int i = 0; i < 512; ++i) binary += static_cast<char>((i * 37 + 11) % 256);
    return {
        {"Garbage", "hello there\r\n\r\n", {400}},
        {"Binary", binary + "\r\n\r\n", {0, 400}},
        {"RequestLineOf1MB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {0, 414, 431}},
        {"LongHeader", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(64 * 1024, 'b') + "\r\n\r\n", {0, 431}},
        {"HeaderWithoutEnd", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-More: ", {0, 408}},
        {"Http09", "GET /\r\n\r\n", {0, 400, 505}},
        {"DotDot", "GET /../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {404}},
        {"EscapedDotDot", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {404}},
        {"Nul", "GET /%00 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {404}},
        {"EventsPlusNul", "GET /events%00.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {404}},
        {"Post", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", {405}},
        {"PutEvents", "PUT /events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", {405}},
        {"Delete", "DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {405}},
        {"Options", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {405}},
        {"Connect", "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {405}},
    };
}

// Commands and requests as a turning panel sends them, whatever reaches the server meanwhile.
void expect_only_the_panels_own_traffic(const e2e::line_traffic& t) {
    ASSERT_FALSE(t.commands.empty());
    std::vector<std::vector<std::uint8_t>> commands;
    for (const auto& c : t.commands) commands.push_back(c.bytes);
    std::vector<std::vector<std::uint8_t>> turning = e2e::turning_commands(30);
    turning.push_back({'e', 0});
    EXPECT_EQ(e2e::after_start_up(commands), turning);
    for (const auto& r : t.requests) EXPECT_TRUE(r.kind == 'w' || r.kind == 'l');
}

TEST(WebView, MalformedRequestsGetTheirAnswerAndTheViewersAndTheLineGoOn) {
    served_panel p;
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    e2e::web_viewer viewer(p.port(), "127.0.0.2");
    p.panel().type("j" + e2e::turning_keys(30));
    ASSERT_TRUE(viewer.read_until([&] { return viewer.tiles().size() > 5; }, 10s));
    for (const bad_request& r : bad_requests()) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = e2e::exchange(p.port(), r.bytes, 9s);
        const bool closed_in_time = std::chrono::steady_clock::now() - start < 9s;
        EXPECT_TRUE(closed_in_time) << r.name << ": the connection was never closed";
        EXPECT_EQ(r.answers.count(e2e::status_of(answer)), 1u) << r.name << " got: " << answer.substr(0, 80);
        const std::size_t tiles_before = viewer.tiles().size();
        EXPECT_TRUE(viewer.read_until([&] { return viewer.tiles().size() > tiles_before; }, 5s))
            << r.name << ": the viewer stopped getting frames";
    }
    // A thousand connections that send nothing: most are refused at once (connections per
    // address), and the viewer, and a new one from elsewhere, are served meanwhile.
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        const int fd = e2e::connect_to(p.port());
        if (fd >= 0) idle.push_back(fd);
    }
    const std::size_t tiles_before = viewer.tiles().size();
    EXPECT_TRUE(viewer.read_until([&] { return viewer.tiles().size() > tiles_before + 10; }, 5s));
    e2e::web_viewer newcomer(p.port(), "127.0.0.3");
    EXPECT_TRUE(newcomer.read_until([&] { return newcomer.whole_frames() == 1; }, 5s));
    for (const int fd : idle) close(fd);

    EXPECT_FALSE(viewer.bad_frame());
    ASSERT_TRUE(p.panel().running()) << p.panel().errors();
    p.panel().type("q");
    EXPECT_EQ(p.panel().wait(10s), 0);
    expect_only_the_panels_own_traffic(p.traffic_after_stop());
}

// --serve-max: a viewer beyond it is answered 503 and served once another has gone.
TEST(WebView, ViewersBeyondTheLimitAreTurnedAwayUntilOneLeaves) {
    served_panel p({"--serve-max", "2"});
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    p.panel().type("j");
    auto first = std::make_unique<e2e::web_viewer>(p.port(), "127.0.0.2");
    e2e::web_viewer second(p.port(), "127.0.0.3");
    ASSERT_TRUE(first->read_until([&] { return first->whole_frames() == 1; }, 5s));
    ASSERT_TRUE(second.read_until([&] { return second.whole_frames() == 1; }, 5s));
    e2e::web_viewer third(p.port(), "127.0.0.4");
    EXPECT_TRUE(third.read_until([&] { return third.closed(); }, 5s));
    EXPECT_EQ(third.status(), 503);
    first.reset();
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            e2e::web_viewer again(p.port(), "127.0.0.5");
            return again.read_until([&] { return again.whole_frames() == 1 || again.closed(); }, 2s) &&
                   again.status() == 200;
        },
        10s, 200ms))
        << "the place of the viewer that left is free again";
    p.panel().type("q");
    EXPECT_EQ(p.panel().wait(10s), 0);
}

// Viewers that ask for the stream and never read it (a phone gone to sleep) are dropped, and the
// one that reads goes on at its pace.
TEST(WebView, ViewersThatNeverReadAreDroppedWithin15Seconds) {
    served_panel p;
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    e2e::web_viewer viewer(p.port(), "127.0.0.2");
    p.panel().type("j" + e2e::turning_keys(30));
    ASSERT_TRUE(viewer.read_until([&] { return viewer.tiles().size() > 5; }, 10s));
    std::vector<int> sleepers;
    const std::string request = "GET /events HTTP/1.0\r\n\r\n";
    for (int i = 0; i < 50; ++i) {
        const int fd = e2e::connect_to(p.port(), "127.0.0." + std::to_string(10 + i / 10), 4096);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        sleepers.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    viewer.read_until([&] { return std::chrono::steady_clock::now() - start > 15s; }, 16s);
    int dropped = 0;
    for (const int fd : sleepers) {
        // What the kernel held for it, then the end of the stream if the server closed it.
        char chunk[65536];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || (n < 0 && errno == ECONNRESET)) ++dropped;
        close(fd);
    }
    EXPECT_EQ(dropped, 50);
    const std::size_t tiles_before = viewer.tiles().size();
    EXPECT_TRUE(viewer.read_until([&] { return viewer.tiles().size() > tiles_before + 10; }, 5s));
    const std::string status = e2e::read_file("/proc/" + std::to_string(p.panel().pid()) + "/status");
    const std::size_t peak = status.find("VmHWM:");
    ASSERT_NE(peak, std::string::npos);
    const long peak_kb = std::atol(status.c_str() + peak + 6);
    std::printf("peak memory of the panel with 50 sleeping viewers: %ld KB\n", peak_kb);
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps every frame freed meanwhile
    EXPECT_LT(peak_kb, 64 * 1024) << "bounded: the sleepers' frames are not kept for them";
#endif
    p.panel().type("q");
    EXPECT_EQ(p.panel().wait(10s), 0);
}

// 200 viewers while the carousel turns: each gets the whole screen, then frames, and the end.
TEST(WebView, TwoHundredViewersAllSeeThePanelAndItsEnd) {
    served_panel p;
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    std::vector<std::unique_ptr<e2e::web_viewer>> viewers;
    for (int i = 0; i < 200; ++i) {
        viewers.push_back(std::make_unique<e2e::web_viewer>(p.port(), "127.0.0." + std::to_string(10 + i / 20)));
        ASSERT_TRUE(viewers.back()->connected()) << i;
    }
    p.panel().type("j" + e2e::turning_keys(30));
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 5s) {
        for (auto& v : viewers) v->read_for(0ms);
    }
    int fewest = 1 << 30;
    for (auto& v : viewers) {
        EXPECT_FALSE(v->bad_frame());
        EXPECT_GE(v->whole_frames(), 1);
        fewest = std::min(fewest, v->frames());
    }
    EXPECT_GT(fewest, 0);
    std::printf("fewest frames of 200 viewers in 5 s: %d\n", fewest);
    p.panel().type("q");
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end &&
           std::any_of(viewers.begin(), viewers.end(), [](const auto& v) { return !v->closed(); })) {
        for (auto& v : viewers) v->read_for(0ms);
    }
    EXPECT_EQ(p.panel().wait(10s), 0);
    const auto snapshot = e2e::read_snapshot(p.snapshot());
    ASSERT_TRUE(snapshot.has_value());
    for (auto& v : viewers) {
        EXPECT_TRUE(v->ended());
        EXPECT_TRUE(v->screen() == snapshot->pixels);
    }
}

// The viewers of a lecture hall share its Wi-Fi: while the carousel turns at 40 % each frame is
// deflated against what the viewer has had, within a budget of 200 bytes a frame (6,000 bytes/s
// at 30 frames a second). The bytes a second over 10 s are printed.
TEST(WebView, WhileItTurnsAViewerTakesAtMost200BytesAFrame) {
    served_panel p;
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    e2e::web_viewer viewer(p.port());
    p.panel().type("j" + e2e::turning_keys(40));
    ASSERT_TRUE(viewer.read_until([&] { return shows_the_surface(viewer) && shown_slot(viewer) != "00"; }, 15s));
    const std::size_t bytes_before = viewer.bytes();
    const int frames_before = viewer.frames();
    const auto start = std::chrono::steady_clock::now();
    viewer.read_until([&] { return std::chrono::steady_clock::now() - start > 10s; }, 12s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = static_cast<double>(viewer.bytes() - bytes_before);
    const int frames = viewer.frames() - frames_before;
    std::printf("while turning at 40 %%: %.0f bytes/s, %.1f frames/s, %.0f bytes a frame\n", bytes / seconds,
                frames / seconds, bytes / frames);
    EXPECT_FALSE(viewer.bad_frame());
    EXPECT_EQ(viewer.whole_frames(), 1) << "it never fell behind";
    ASSERT_GT(frames, 0);
    EXPECT_LE(bytes / frames, 200.0);
    p.panel().type("q");
    EXPECT_EQ(p.panel().wait(10s), 0);
}

// A phone that stops taking the stream for a few seconds, less than the server's timeout, and
// then goes on: by then the frames it missed are no longer kept, and it begins anew with the
// whole screen on the same connection. At the end it shows the snapshot.
TEST(WebView, AViewerThatFellBehindBeginsAnewAndShowsTheSnapshotAtTheEnd) {
    served_panel p;
    ASSERT_TRUE(p.serving()) << p.panel().errors();
    e2e::web_viewer viewer(p.port(), "127.0.0.1", 1);  // the kernel's smallest receive buffer
    p.panel().type("j" + e2e::turning_keys(40));
    ASSERT_TRUE(viewer.read_until([&] { return shows_the_surface(viewer) && shown_slot(viewer) != "00"; }, 15s));
    std::this_thread::sleep_for(7s);  // its buffers and the server's fill, then 16 frames go by
    ASSERT_TRUE(viewer.read_until([&] { return viewer.streams_begun() == 2; }, 5s))
        << "it began " << viewer.streams_begun() << " streams";
    viewer.read_for(500ms);
    p.panel().type("q");
    ASSERT_EQ(p.panel().wait(10s), 0) << p.panel().errors();
    ASSERT_TRUE(viewer.read_until([&] { return viewer.closed(); }, 5s));
    EXPECT_TRUE(viewer.ended());
    EXPECT_FALSE(viewer.bad_frame());
    const auto snapshot = e2e::read_snapshot(p.snapshot());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(viewer.screen() == snapshot->pixels) << "the viewer's screen is the snapshot";
}

// The web view beside the view in the terminal: both show the panel; at the way out (q, or
// Ctrl-C as SIGINT) the terminal has its normal screen and its settings back, the viewer has the
// end, and the motor was switched off.
struct terminal_way_out {
    const char* name;
    const char* key;  // a tmux key name
    int status;
};

void PrintTo(const terminal_way_out& w, std::ostream* os) { *os << w.name; }

class WebViewBesideTheTerminal : public ::testing::TestWithParam<terminal_way_out> {};

TEST_P(WebViewBesideTheTerminal, BothShowThePanelAndBothAreRestored) {
    const terminal_way_out& w = GetParam();
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({"--log", dir.file("line.log")}, dir);
    const int port = e2e::free_port();
    const std::string command =
        "stty -g > " + dir.file("before") + "; env TERM=tmux-256color LC_ALL=C.UTF-8 " + e2e::program("leitpult") +
        " --terminal --port " + sim.device + " --serve 127.0.0.1:" + std::to_string(port) + " 2>" + dir.file("errors") +
        "; echo $? > " + dir.file("status") + "; stty -g > " + dir.file("after") + "; exec sleep 600";
    e2e::tmux_session tmux(dir, 80, 30, command);
    ASSERT_TRUE(tmux.wait_for_text([](const std::string& s) { return s.find("(j/n)?") != std::string::npos; }, 10s));
    e2e::web_viewer viewer(port);
    ASSERT_TRUE(viewer.connected()) << e2e::read_file(dir.file("errors"));
    tmux.send_keys({"j"});
    ASSERT_TRUE(
        tmux.wait_for_text([](const std::string& s) { return s.find("mehr Energie") != std::string::npos; }, 10s));
    ASSERT_TRUE(viewer.read_until([&] { return shows_the_surface(viewer); }, 10s));
    tmux.send_keys({"Right", "Up", "Up", "Up", "Up", "Up"});
    ASSERT_TRUE(tmux.wait_for_text(
        [](const std::string& s) { return s.find("zugefuehrte Energie:   5 %") != std::string::npos; }, 10s));
    EXPECT_TRUE(
        viewer.read_until([&] { return cells_of(viewer.screen(), 4, 12, 26) == "zugefuehrte Energie:   5 %"; }, 5s))
        << cells_of(viewer.screen(), 4, 12, 26);
    tmux.send_keys({w.key});
    ASSERT_TRUE(e2e::wait_until([&] { return !e2e::read_file(dir.file("after")).empty(); }, 10s));
    EXPECT_EQ(e2e::read_file(dir.file("status")), std::to_string(w.status) + "\n");
    EXPECT_EQ(e2e::read_file(dir.file("after")), e2e::read_file(dir.file("before"))) << "the terminal's settings";
    EXPECT_TRUE(viewer.read_until([&] { return viewer.closed(); }, 5s));
    EXPECT_TRUE(viewer.ended());
    EXPECT_TRUE(tmux.wait_for_text([](const std::string& s) { return s.find("(j/n)? j") != std::string::npos; }, 5s))
        << "the normal screen is back: " << tmux.text();
    sim.stop();
    EXPECT_EQ(last_command(e2e::read_traffic(dir.file("line.log"))), (std::vector<std::uint8_t>{'e', 0}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, WebViewBesideTheTerminal, ::testing::Values(
    terminal_way_out{"q",     "q",   0},
    terminal_way_out{"CtrlC", "C-c", 128 + SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The web view beside the window under a virtual X server: after the keys in the window the
// window and the viewer show the same frame, pixel for pixel, and the viewer gets the end.
TEST(WebView, BesideTheWindowBothShowTheSameFrame) {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb and xdotool are needed";
    }
    e2e::virtual_display x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({"--log", dir.file("line.log")}, dir);
    const int port = e2e::free_port();
    e2e::process panel({e2e::program("leitpult"), "--port", sim.device, "--serve", "127.0.0.1:" + std::to_string(port)},
                       dir, {x.env()});
    ASSERT_TRUE(e2e::wait_until([&] { return panel.errors().find(SERVING) != std::string::npos; }, 10s))
        << panel.errors();
    e2e::web_viewer viewer(port);
    panel.type("j");
    const std::string window = x.wait_for_window("leitpult", 10s);
    ASSERT_FALSE(window.empty()) << panel.errors();
    ASSERT_EQ(x.xdotool({"windowfocus", "--sync", window}), 0);
    ASSERT_EQ(x.xdotool({"key", "--delay", "20", "Right", "Up", "Up", "Up"}), 0);
    ASSERT_TRUE(viewer.read_until([&] { return cells_of(viewer.screen(), 25, 12, 3) == "  3"; }, 10s))
        << "the keys in the window reach the panel, and the panel the viewer";
    viewer.read_for(500ms);  // at rest at slot 0: nothing changes any more
    const std::string capture = dir.file("window.xwd");
    ASSERT_EQ(x.run({"/usr/bin/xwd", "-silent", "-id", window, "-out", capture}), 0);
    const auto image = e2e::read_window_capture(capture);
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE(image->pixels == viewer.screen()) << "the window and the viewer show the same frame";
    ASSERT_EQ(x.xdotool({"key", "q"}), 0);
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
    EXPECT_TRUE(viewer.read_until([&] { return viewer.closed(); }, 5s));
    EXPECT_TRUE(viewer.ended());
    sim.stop();
    EXPECT_EQ(last_command(e2e::read_traffic(dir.file("line.log"))), (std::vector<std::uint8_t>{'e', 0}));
}

// The window's display goes away: the panel switches the motor off and ends with status 1, and
// the viewer gets the end.
TEST(WebView, TheDisplayLostEndsTheViewersStreamAfterTheMotor) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is needed";
    e2e::virtual_display x;
    ASSERT_TRUE(x.ready()) << "Xvfb did not start";
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({"--log", dir.file("line.log")}, dir);
    const int port = e2e::free_port();
    e2e::process panel({e2e::program("leitpult"), "--port", sim.device, "--serve", "127.0.0.1:" + std::to_string(port)},
                       dir, {x.env()});
    ASSERT_TRUE(e2e::wait_until([&] { return panel.errors().find(SERVING) != std::string::npos; }, 10s));
    e2e::web_viewer viewer(port);
    panel.type("j");
    ASSERT_TRUE(viewer.read_until([&] { return shows_the_surface(viewer); }, 10s)) << panel.errors();
    x.stop();
    EXPECT_EQ(panel.wait(10s), 1) << panel.errors();
    EXPECT_TRUE(viewer.read_until([&] { return viewer.closed(); }, 5s));
    EXPECT_TRUE(viewer.ended());
    sim.stop();
    EXPECT_EQ(last_command(e2e::read_traffic(dir.file("line.log"))), (std::vector<std::uint8_t>{'e', 0}));
}

}  // namespace
