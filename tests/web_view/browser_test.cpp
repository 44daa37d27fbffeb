// SPDX-License-Identifier: GPL-2.0-or-later
// The web view in real browsers: Debian's chromium and firefox-esr, driven through puppeteer-core
// (pinned in browser/package-lock.json, kept outside the tree in the user's cache). At rest the
// canvas holds the panel's snapshot pixel for pixel; while the carousel turns the pointer's tiles
// change and the slot number follows the MC; after q the page says that the panel has ended and
// shows the snapshot, also when it came while the carousel turned or its connection broke on the
// way. The page's own time for a frame is printed for a phone's size and a desktop's.

#include "platform/core/graphics.h"
#include "tests/support/child_process.h"
#include "tests/support/panel_images.h"
#include "tests/support/panel_program.h"
#include "tests/support/panel_reader.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/web_viewer.h"
#include "tests/web_view/browser_session.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using e2e::browser;
using e2e::prepare_script;

// A TCP relay between the browser and the panel that the test can cut, as a hall's Wi-Fi drops
// a phone: every connection it carries is closed at once, and new ones are taken again.
class relay {
public:
    explicit relay(int target_port) : target_port_(target_port) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 16);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { carry(); });
    }
    ~relay() {
        stop_ = true;
        thread_.join();
        close_all();
        close(listener_);
    }
    int port() const { return port_; }
    int connections() const { return accepted_; }
    void cut() { cut_ = true; }

private:
    struct pair {
        int browser_side, panel_side;
    };
    void close_all() {
        for (const pair& p : pairs_) {
            close(p.browser_side);
            close(p.panel_side);
        }
        pairs_.clear();
    }
    // Moves what one side has to the other; false when that side closed.
    static bool move(int from, int to) {
        char chunk[65536];
        const ssize_t n = recv(from, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) return n < 0 && errno == EAGAIN;
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t m = send(to, chunk + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (m <= 0) return false;
            sent += m;
        }
        return true;
    }
    void carry() {
        while (!stop_) {
            if (cut_.exchange(false)) close_all();
            std::vector<pollfd> polled{{listener_, POLLIN, 0}};
            for (const pair& p : pairs_) {
                polled.push_back({p.browser_side, POLLIN, 0});
                polled.push_back({p.panel_side, POLLIN, 0});
            }
            if (poll(polled.data(), polled.size(), 20) <= 0) continue;
            std::vector<pair> open;
            for (std::size_t i = 0; i < pairs_.size(); ++i) {
                const bool up = (polled[1 + 2 * i].revents == 0 || move(pairs_[i].browser_side, pairs_[i].panel_side)) &&
                                (polled[2 + 2 * i].revents == 0 || move(pairs_[i].panel_side, pairs_[i].browser_side));
                if (up) {
                    open.push_back(pairs_[i]);
                } else {
                    close(pairs_[i].browser_side);
                    close(pairs_[i].panel_side);
                }
            }
            pairs_ = open;
            if ((polled[0].revents & POLLIN) != 0) {
                const int browser_side = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int panel_side = e2e::connect_to(target_port_);
                if (browser_side >= 0 && panel_side >= 0) {
                    pairs_.push_back({browser_side, panel_side});
                    ++accepted_;
                }
            }
        }
    }

    const int target_port_;
    int listener_ = -1;
    int port_ = 0;
    std::vector<pair> pairs_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false}, cut_{false};
    std::thread thread_;
};

const char* executable_of(const std::string& which) {
    return which == "firefox" ? "/usr/bin/firefox-esr" : "/usr/bin/chromium";
}

class Browser : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (access(executable_of(GetParam()), X_OK) != 0 || access("/usr/bin/node", X_OK) != 0) {
            GTEST_SKIP() << executable_of(GetParam()) << " and Debian's nodejs are needed";
        }
        const std::string why_not = prepare_script();
        if (!why_not.empty()) GTEST_SKIP() << why_not;
        port_ = e2e::free_port();
        sim_ = std::make_unique<e2e::running_simulator>(e2e::start_simulator({"--log", dir_.file("line.log")}, dir_));
        std::vector<std::string> args = e2e::panel_args(sim_->device, dir_.file("panel.png"));
        args.insert(args.end(), {"--serve", "127.0.0.1:" + std::to_string(port_)});
        panel_ = std::make_unique<e2e::process>(args, dir_);
        ASSERT_TRUE(
            e2e::wait_until([&] { return panel_->errors().find("serving the panel") != std::string::npos; }, 10s));
        panel_->type("j");
    }
    // The page from the panel, or through a port in between; false when it is not live, and the
    // test is skipped when the browser could not be started.
    bool page_opened(int port) {
        page_ = std::make_unique<browser>(GetParam(), "http://127.0.0.1:" + std::to_string(port) + "/", dir_);
        if (page_->wait_for_state("live", 30s)) return true;
        const std::string out = page_->output();
        const std::size_t cannot = out.find("cannot start ");
        if (cannot == std::string::npos) {
            ADD_FAILURE() << "the page never became live: " << page_->errors();
        } else {
            [&] { GTEST_SKIP() << out.substr(cannot, out.find('\n', cannot) - cannot); }();
        }
        return false;
    }
    // After q the page says that the panel has ended, and shows what its snapshot holds.
    void expect_the_end_as_the_snapshot() {
        panel_->type("q");
        ASSERT_EQ(panel_->wait(10s), 0) << panel_->errors();
        EXPECT_TRUE(page_->wait_for_state("the panel has ended", 10s)) << page_->ask("state");
        const web_frames::screen canvas = page_->pixels(dir_);
        const auto snapshot = e2e::read_snapshot(dir_.file("panel.png"));
        ASSERT_TRUE(snapshot.has_value());
        ASSERT_EQ(canvas.size(), snapshot->pixels.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < canvas.size(); ++i) differing += canvas[i] != snapshot->pixels[i] ? 1 : 0;
        EXPECT_EQ(differing, 0u) << "pixels of the canvas that differ from the snapshot";
    }
    void TearDown() override {
        page_.reset();
        if (panel_ && panel_->running()) panel_->type("q");
        if (panel_) panel_->wait(10s);
        if (sim_) sim_->stop();
    }
    std::string slot_on(const web_frames::screen& s) { return panel_reader::cell_text(s.data(), 23, 7, 2); }
    e2e::line_traffic traffic() { return e2e::read_traffic(dir_.file("line.log")); }

    e2e::temp_dir dir_;
    int port_ = 0;
    std::unique_ptr<e2e::running_simulator> sim_;
    std::unique_ptr<e2e::process> panel_;
    std::unique_ptr<browser> page_;
};

// The snapshot is written as the panel ends, after its last frame (q draws the energy bar's first
// column): the canvas of the ended page is compared with it.
TEST_P(Browser, AtRestTheCanvasIsTheSnapshotAndAfterQThePageSaysTheEnd) {
    if (!page_opened(port_)) return;
    ASSERT_TRUE(e2e::wait_until([&] { return slot_on(page_->pixels(dir_)) == "00"; }, 10s));
    std::this_thread::sleep_for(500ms);
    expect_the_end_as_the_snapshot();
}

TEST_P(Browser, TurningThePointerMovesAndTheSlotNumberFollowsTheMc) {
    if (!page_opened(port_)) return;
    panel_->type(e2e::turning_keys(40));
    ASSERT_TRUE(e2e::wait_until([&] { return slot_on(page_->pixels(dir_)) != "00"; }, 15s));
    const web_frames::screen first = page_->pixels(dir_);
    std::this_thread::sleep_for(300ms);
    const web_frames::screen second = page_->pixels(dir_);
    int dial_tiles_changed = 0;
    for (int tile = 0; tile < 2400; ++tile) {
        if (tile / 80 == 6) continue;  // the slot number's row
        const int x0 = tile % 80 * 8, y0 = tile / 80 * 16;
        bool changed = false;
        for (int y = y0; y < y0 + 16 && !changed; ++y) {
            for (int x = x0; x < x0 + 8 && !changed; ++x) changed = first[y * 640 + x] != second[y * 640 + x];
        }
        dial_tiles_changed += changed ? 1 : 0;
    }
    EXPECT_GT(dial_tiles_changed, 4) << "the pointer's tiles changed between two reads";
    EXPECT_NE(slot_on(first), slot_on(second));

    panel_->type("s");  // the stop at slot 0: the canvas follows the MC to rest there
    EXPECT_TRUE(e2e::wait_until(
        [&] {
            const auto t = traffic();
            return !t.slots.empty() && t.slots.back() == 0 && slot_on(page_->pixels(dir_)) == "00";
        },
        20s, 100ms));
}

// A viewer that comes while the carousel turns joins a deflate stream that began before it.
TEST_P(Browser, AViewerThatComesWhileItTurnsShowsTheSnapshotAtTheEnd) {
    panel_->type(e2e::turning_keys(40));
    ASSERT_TRUE(e2e::wait_until([&] { return traffic().slots.size() > 20; }, 15s, 50ms));
    if (!page_opened(port_)) return;
    std::this_thread::sleep_for(1s);
    expect_the_end_as_the_snapshot();
}

TEST_P(Browser, AViewerWhoseConnectionBreaksComesBackAndShowsTheSnapshotAtTheEnd) {
    relay hall(port_);
    panel_->type(e2e::turning_keys(40));
    if (!page_opened(hall.port())) return;
    std::this_thread::sleep_for(500ms);
    const int before = hall.connections();
    hall.cut();
    EXPECT_TRUE(page_->wait_for_state("reconnecting ...", 10s)) << page_->ask("state");
    ASSERT_TRUE(e2e::wait_until([&] { return hall.connections() > before; }, 10s)) << "the page came back";
    ASSERT_TRUE(page_->wait_for_state("live", 10s)) << page_->ask("state");
    std::this_thread::sleep_for(500ms);
    expect_the_end_as_the_snapshot();
}

// What a viewer's browser spends on each frame while the carousel turns: inflating the stream's
// bytes and painting the changed tiles. A figure, printed; the goal is under 5 ms.
TEST_P(Browser, TheFrameTimeAtAPhonesAndADesktopsSizeIsPrinted) {
    if (!page_opened(port_)) return;
    panel_->type(e2e::turning_keys(40));
    for (const auto& [width, height] : {std::pair{390, 844}, std::pair{1920, 1080}}) {
        ASSERT_EQ(page_->ask("size " + std::to_string(width) + " " + std::to_string(height)), "ok");
        std::this_thread::sleep_for(3s);
        const std::string times = page_->ask("frame-times");
        double mean = 0, most = 0;
        int frames = 0;
        ASSERT_EQ(std::sscanf(times.c_str(), "%lf %lf %d", &mean, &most, &frames), 3) << times;
        EXPECT_GT(frames, 30) << "frames came while it turned";
        std::printf("%s at %dx%d: %.3f ms a frame (the mean of %d), %.3f ms at most\n", GetParam().c_str(), width,
                    height, mean, frames, most);
    }
}

INSTANTIATE_TEST_SUITE_P(Browsers, Browser, ::testing::Values("chromium", "firefox"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
