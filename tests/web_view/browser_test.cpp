// SPDX-License-Identifier: GPL-2.0-or-later
// The web view in a real browser: Debian's chromium, driven through puppeteer-core (pinned in
// browser/package-lock.json, kept outside the tree in the user's cache). At rest the canvas holds
// the panel's snapshot pixel for pixel; while the carousel turns the pointer's tiles change and
// the slot number follows the MC; after q the page says that the panel has ended.

#include "platform/core/graphics.h"
#include "tests/support/child_process.h"
#include "tests/support/panel_images.h"
#include "tests/support/panel_program.h"
#include "tests/support/panel_reader.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/web_viewer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::string SOURCES = KARUSSELL_BROWSER_TEST_SOURCES;

std::string cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::string base =
        cache != nullptr && *cache == '/' ? cache : std::string(home != nullptr ? home : "/tmp") + "/.cache";
    return base + "/karussell/browser-test";
}

int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test's script and its packages in the cache, installed anew when the lock file changed;
// empty when ready, otherwise why not. Tests that run at once take turns through a lock.
std::string prepare_script() {
    const std::string folder = cache_folder();
    if (run_shell("mkdir -p '" + folder + "'") != 0) return "cannot make " + folder;
    const int lock = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return "cannot lock " + folder;
    std::string why_not;
    const std::string lock_file = e2e::read_file(SOURCES + "/package-lock.json");
    if (e2e::read_file(folder + "/package-lock.json") != lock_file ||
        access((folder + "/node_modules").c_str(), F_OK) != 0) {
        // bash scripts/test has asked npm once already and found its registry out of reach.
        if (const char* unreachable = std::getenv("KARUSSELL_NPM_UNREACHABLE"); unreachable && *unreachable) {
            close(lock);
            return unreachable;
        }
        const int copied =
            run_shell("cp '" + SOURCES + "/package.json' '" + SOURCES + "/package-lock.json' '" + folder + "/'");
        const int installed = copied != 0 ? copied
                                          : run_shell("cd '" + folder +
                                                      "' && timeout 300 npm ci --ignore-scripts --no-audit "
                                                      "--no-fund > npm.log 2>&1");
        if (installed != 0) {
            unlink((folder + "/package-lock.json").c_str());
            why_not = "npm could not install puppeteer-core (no registry?): see " + folder + "/npm.log";
        }
    }
    if (why_not.empty() && run_shell("cp '" + SOURCES + "/view_in_browser.mjs' '" + folder + "/'") != 0) {
        why_not = "cannot copy the script to " + folder;
    }
    close(lock);
    return why_not;
}

// The page in chromium, answering the script's commands.
class browser {
public:
    browser(const std::string& url, const e2e::temp_dir& dir)
        : program_({"/usr/bin/node", cache_folder() + "/view_in_browser.mjs", url, dir.file("chromium-profile")}, dir) {
    }
    ~browser() {
        program_.type("quit\n");
        program_.wait(10s);
    }
    // The answer to the command; empty when none came within the time.
    std::string ask(const std::string& command) {
        program_.type(command + "\n");
        const std::string done = "done " + std::to_string(++asked_) + ": ";
        std::string answer;
        e2e::wait_until(
            [&] {
                const std::string out = program_.output();
                const std::size_t at = out.find(done);
                if (at == std::string::npos) return !program_.running();
                answer = out.substr(at + done.size(), out.find('\n', at) - at - done.size());
                return true;
            },
            30s, 20ms);
        return answer;
    }
    // The canvas as colour indices; a pixel of no palette colour reads as 255.
    web_frames::screen pixels(const e2e::temp_dir& dir) {
        const std::string file = dir.file("canvas.rgba");
        if (ask("pixels " + file) != "ok") return {};
        const std::string rgba = e2e::read_file(file);
        web_frames::screen s(web_frames::screen_pixels, 255);
        for (std::size_t i = 0; i < s.size() && i * 4 + 3 < rgba.size(); ++i) {
            const std::uint32_t rgb = static_cast<std::uint8_t>(rgba[i * 4]) << 16 |
                                      static_cast<std::uint8_t>(rgba[i * 4 + 1]) << 8 |
                                      static_cast<std::uint8_t>(rgba[i * 4 + 2]);
            for (int c = 0; c < 16; ++c) {
                if (palette_rgb(c) == rgb) s[i] = static_cast<std::uint8_t>(c);
            }
        }
        return s;
    }
    // Asks for the state line until it is the text.
    bool wait_for_state(const std::string& text, std::chrono::milliseconds within) {
        return e2e::wait_until([&] { return ask("state") == text; }, within, 100ms);
    }
    std::string errors() const { return program_.errors(); }

private:
    e2e::process program_;
    int asked_ = 0;
};

class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/node", X_OK) != 0) {
            GTEST_SKIP() << "Debian's chromium and nodejs are needed";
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
        page_ = std::make_unique<browser>("http://127.0.0.1:" + std::to_string(port_) + "/", dir_);
        ASSERT_TRUE(page_->wait_for_state("live", 30s)) << page_->errors();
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
TEST_F(Browser, AtRestTheCanvasIsTheSnapshotAndAfterQThePageSaysTheEnd) {
    ASSERT_TRUE(e2e::wait_until([&] { return slot_on(page_->pixels(dir_)) == "00"; }, 10s));
    std::this_thread::sleep_for(500ms);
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

TEST_F(Browser, TurningThePointerMovesAndTheSlotNumberFollowsTheMc) {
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

}  // namespace
