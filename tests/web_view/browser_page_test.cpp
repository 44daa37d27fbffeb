// SPDX-License-Identifier: GPL-2.0-or-later
// What the web view's page says and how it sizes the panel, in Debian's chromium: its states
// from the operator's question to the panel's end, a stream that breaks or is refused and comes
// back, and the panel on a phone held upright.

#include "tests/support/child_process.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "tests/support/web_viewer.h"
#include "tests/web_view/browser_session.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Checks, in a real chromium, what the panel's web page says and how it is laid out. A simulator
// feeds a panel program that serves on a local port; the tests type keys into the panel, ask the
// browser what it shows and compare. A test calls start_panel before anything connects, since the
// helper returns only once the server has announced itself. All tests reach the panel through
// port_, so a second panel started on it is found by a page that is already open.
class BrowserPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/node", X_OK) != 0) {
            GTEST_SKIP() << "Debian's chromium and nodejs are needed";
        }
        const std::string why_not = e2e::prepare_script();
        if (!why_not.empty()) GTEST_SKIP() << why_not;
        port_ = e2e::free_port();
        sim_ = std::make_unique<e2e::running_simulator>(e2e::start_simulator({}, dir_));
    }
    // Also runs when SetUp skipped, so each pointer may still be null. The browser goes first,
    // then the panel, and the simulator whose device the panel uses goes last.
    void TearDown() override {
        page_.reset();
        if (panel_ && panel_->running()) panel_->type("q");
        if (panel_) panel_->wait(10s);
        if (sim_) sim_->stop();
    }
    // A panel serving on the test's port, at its question.
    void start_panel(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = e2e::panel_args(sim_->device);
        args.insert(args.end(), {"--serve", "127.0.0.1:" + std::to_string(port_)});
        args.insert(args.end(), more.begin(), more.end());
        panel_ = std::make_unique<e2e::process>(args, dir_);
        // The text on the error stream is the sign that the server is up; a page or viewer started
        // before it could find nothing listening.
        ASSERT_TRUE(e2e::wait_until([&] { return panel_->errors().find("viewers at once") != std::string::npos; }, 10s))
            << panel_->errors();
    }
    void open_page() {
        page_ = std::make_unique<e2e::browser>("chromium", "http://127.0.0.1:" + std::to_string(port_) + "/", dir_);
    }
    // The state line, the caption and the dimming, once the state line reads as given.
    void expect_shown(const std::string& line, const std::string& caption_part, bool dimmed) {
        // Only the state line is waited for; the caption and the dimming are read once afterwards,
        // so they must already match when the state line does.
        EXPECT_TRUE(page_->wait_for_state(line, 15s)) << "state: " << page_->ask("state");
        EXPECT_NE(page_->ask("caption").find(caption_part), std::string::npos) << page_->ask("caption");
        EXPECT_EQ(page_->ask("dimmed"), dimmed ? "yes" : "no") << line;
    }

    e2e::temp_dir dir_;
    int port_ = 0;
    std::unique_ptr<e2e::running_simulator> sim_;
    std::unique_ptr<e2e::process> panel_;
    std::unique_ptr<e2e::browser> page_;
};

TEST_F(BrowserPage, SaysWhatItShowsFromTheQuestionToTheEnd) {
    start_panel();
    open_page();
    expect_shown("connecting ...", "waits for its operator", false);
    panel_->type("j");
    expect_shown("live", "view of the carousel's operator panel, view only", false);
    // A killed process cannot tell its viewers anything, so the page has to show a broken stream
    // here and not an ended panel.
    panel_->signal(SIGKILL);  // the server goes away without an end
    panel_->wait(10s);
    expect_shown("reconnecting ...", "stream from the panel is broken", true);
    // The page is not opened again: it has to find the new panel on the same port by itself.
    start_panel();
    panel_->type("j");
    expect_shown("live", "view only", false);
    panel_->type("q");
    EXPECT_EQ(panel_->wait(10s), 0) << panel_->errors();
    expect_shown("the panel has ended", "The panel has ended", true);
}

TEST_F(BrowserPage, APageTurnedAwayForTooManyViewersComesInOnceThereIsRoom) {
    start_panel({"--serve-max", "1"});
    panel_->type("j");
    auto holder = std::make_unique<e2e::web_viewer>(port_, "127.0.0.2");
    // One whole frame proves that the holder has the only place before the page asks for it;
    // otherwise the page might get in first.
    ASSERT_TRUE(holder->read_until([&] { return holder->whole_frames() == 1; }, 5s));
    open_page();
    expect_shown("reconnecting ...", "broken", true);
    // Giving up the holder frees the place, and the page must come in by its own retry, without a
    // reload.
    holder.reset();
    expect_shown("live", "view only", false);
}

// The panel's vertical lines one pixel wide with nothing lit beside them: on a small screen
// these are the first to drop out.
struct vertical_line {
    int x, top, bottom;  // rows top..bottom-1
};

// Walks down each column counting thin pixels and records a run when it breaks. The screen must
// hold 640 by 480 colour numbers, where 0 is dark and anything else counts as lit.
std::vector<vertical_line> thin_vertical_lines(const web_frames::screen& s) {
    // Columns outside the screen count as dark, so a line at the very edge can qualify. Rows are
    // not checked here; the caller keeps y below 480.
    const auto lit = [&](int x, int y) { return x >= 0 && x < 640 && s[static_cast<std::size_t>(y * 640 + x)] != 0; };
    std::vector<vertical_line> lines;
    for (int x = 0; x < 640; ++x) {
        int run = 0;
        // The extra step at y = 480 is never thin, so it closes a run that reaches the bottom row.
        for (int y = 0; y <= 480; ++y) {
            const bool thin =
                y < 480 && lit(x, y) && !lit(x - 1, y) && !lit(x + 1, y) && !lit(x - 2, y) && !lit(x + 2, y);
            if (thin) {
                ++run;
                continue;
            }
            // Rows 10 to 39 lit give run = 30 at y = 40 and the entry {x, 10, 40}; strokes shorter
            // than 24 rows are dropped.
            if (run >= 24) lines.push_back({x, y - run, y});
            run = 0;
        }
    }
    return lines;
}

TEST_F(BrowserPage, OnAPhoneUprightEveryLineOfThePanelStaysVisible) {
    start_panel();
    panel_->type("j");
    open_page();
    expect_shown("live", "view only", false);
    EXPECT_EQ(page_->ask("hint"), "") << "a window wider than the panel needs no hint";
    ASSERT_EQ(page_->ask("viewport 390 844"), "ok");
    EXPECT_EQ(page_->ask("hint"), "Turn the phone to see the panel larger.");
    std::this_thread::sleep_for(500ms);  // at rest
    // These are the canvas's own pixels, not the scaled picture: the lines are found here and then
    // looked for in the screenshot.
    const web_frames::screen panel = page_->pixels(dir_);
    // A failed read comes back empty, and the line search indexes without checking the size.
    ASSERT_EQ(panel.size(), web_frames::screen_pixels);
    const std::vector<vertical_line> lines = thin_vertical_lines(panel);
    ASSERT_GT(lines.size(), 4u) << "the panel's boxes";

    // The script writes the screenshot to the file and answers with its size and the panel's place
    // in it. Without a proper answer width does not become 390 and the next assertion stops the
    // test.
    std::istringstream place(page_->ask("screen " + dir_.file("screen.rgba")));
    int width = 0, height = 0;
    double left = 0, top = 0, shown_width = 0, shown_height = 0;
    place >> width >> height >> left >> top >> shown_width >> shown_height;
    ASSERT_EQ(width, 390);
    EXPECT_NEAR(shown_width, 390, 1) << "upright the panel takes the full width";
    const std::string rgba = e2e::read_file(dir_.file("screen.rgba"));
    ASSERT_EQ(rgba.size(), static_cast<std::size_t>(width) * height * 4);
    // At 390 / 640, about 0.61, a line one pixel wide covers less than one screen pixel, which is
    // why it can fade or vanish.
    const double scale = shown_width / 640;
    // The brightest channel near where the line is shown, in the row where its row is.
    const auto brightest = [&](double x0, double x1, int y) {
        int most = 0;
        for (int x = static_cast<int>(x0); x <= static_cast<int>(x1); ++x) {
            if (x < 0 || x >= width || y < 0 || y >= height) continue;
            for (int c = 0; c < 3; ++c) {
                // The cast to an unsigned byte comes first, because a plain char may be signed and
                // would turn bright values above 127 negative.
                most = std::max(most, static_cast<int>(static_cast<std::uint8_t>(rgba[(y * width + x) * 4 + c])));
            }
        }
        return most;
    };
    for (const vertical_line& l : lines) {
        int seen = 0;
        for (int y = l.top; y < l.bottom; ++y) {
            // The middle of the row is scaled, not its edge: with top 0 and scale 0.61, row 100
            // lands at 61.2, so screen row 61.
            const int shown_y = static_cast<int>(top + (y + 0.5) * scale);
            // Looks one panel pixel to either side, since scaling may shift or spread the line:
            // for x = 100 and left 0 that is screen columns 60 to 62.
            if (brightest(left + (l.x - 1) * scale, left + (l.x + 2) * scale, shown_y) >= 24) ++seen;
        }
        // Four fifths in whole numbers: a line of 30 rows must be seen in at least 24.
        EXPECT_GE(seen * 10, (l.bottom - l.top) * 8)
            << "the line at x " << l.x << ", rows " << l.top << " to " << l.bottom << ": seen in " << seen;
    }
}

}  // namespace
