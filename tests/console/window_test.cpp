// SPDX-License-Identifier: GPL-2.0-or-later
// The window under an X server of the test's own: initgraph opens it with its title, the window
// shows the screen scaled by a whole factor and follows its changes, keys typed into it come out
// of kbhit and getch once each, closing it asks the program to leave, closegraph closes it.
// Skipped where no X server can be started.

#include "platform/core/graphics.h"
#include "platform/base/lifecycle.h"
#include "platform/core/textscreen.h"
#include "platform/window/window.h"
#include "tests/fakes/test_platform.h"
#include "tests/support/child_process.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Last: its macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* XDOTOOL = "/usr/bin/xdotool";

// Pumps as the main loop does, for the time given or until enough key codes came.
std::vector<int> codes_within(std::chrono::milliseconds time, std::size_t enough = SIZE_MAX) {
    std::vector<int> codes;
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end && codes.size() < enough) {
        if (kbhit()) codes.push_back(getch());
        std::this_thread::sleep_for(1ms);
    }
    return codes;
}

class PanelWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x_.ready()) GTEST_SKIP() << "no X server could be started";
        setenv("DISPLAY", x_.display().c_str(), 1);
        std::string why_not;
        if (!window_available(&why_not)) GTEST_SKIP() << "no window here: " << why_not;
        if (access(XDOTOOL, X_OK) != 0) GTEST_SKIP() << "xdotool is missing";
        test_platform::reset();
        window_install();
        int driver = DETECT;
        int mode = 0;
        initgraph(&driver, &mode, "");
        codes_within(200ms);  // lets the window appear
        id_ = std::strtoul(xdotool({"search", "--name", "^leitpult$"}).c_str(), nullptr, 10);
        display_ = XOpenDisplay(x_.display().c_str());
    }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    // Every pixel of the window: the screen's colour where a scaled screen pixel lies, black
    // around it. Returns the number of wrong pixels and reports the first.
    int wrong_pixels(int scale, int left, int top) {
        XWindowAttributes a;
        XGetWindowAttributes(display_, id_, &a);
        XImage* image = XGetImage(display_, id_, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                  AllPlanes, ZPixmap);
        if (image == nullptr) return -1;
        int wrong = 0;
        for (int y = 0; y < a.height; ++y) {
            for (int x = 0; x < a.width; ++x) {
                const int sx = x - left >= 0 ? (x - left) / scale : -1;
                const int sy = y - top >= 0 ? (y - top) / scale : -1;
                const bool inside = sx >= 0 && sx < SCREEN_WIDTH && sy >= 0 && sy < SCREEN_HEIGHT;
                const unsigned long expected = inside ? palette_rgb(getpixel(sx, sy)) : 0;
                const unsigned long got = XGetPixel(image, x, y) & 0xFFFFFF;
                if (got != expected && wrong++ == 0) {
                    ADD_FAILURE() << "window pixel (" << x << ", " << y << ") is " << std::hex << got
                                  << ", the screen's is " << expected;
                }
            }
        }
        XDestroyImage(image);
        return wrong;
    }

    // Runs xdotool on the test's X server; its standard output.
    std::string xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {XDOTOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        return x_.output_of(argv);
    }

    e2e::virtual_display x_;
    Display* display_ = nullptr;
    ::Window id_ = 0;
};

TEST_F(PanelWindow, OpensWithItsTitleAndTakesKeysOnce) {
    ASSERT_NE(id_, 0u) << "no window titled leitpult";
    xdotool(
        {"search", "--name", "^leitpult$", "windowfocus", "--sync", "key", "Up", "q", "Q", "Return", "ctrl+d", "F12"});

    EXPECT_EQ(codes_within(5s, 8), (std::vector<int>{0, 72, 'q', 'Q', 13, 4, 0, 134}));
    EXPECT_EQ(codes_within(300ms), std::vector<int>{}) << "nothing arrives twice";
    EXPECT_FALSE(leave_requested());

    closegraph();
    EXPECT_TRUE(xdotool({"search", "--name", "^leitpult$"}).empty()) << "the window is gone";
    test_platform::type("t");
    EXPECT_EQ(getch(), 't') << "the keys come from the terminal again";
}

// Ctrl-C is no key for the program: it asks to leave, as SIGINT does on a terminal.
TEST_F(PanelWindow, CtrlCAsksToLeaveAsSigintDoes) {
    ASSERT_NE(id_, 0u);
    xdotool({"search", "--name", "^leitpult$", "windowfocus", "--sync", "key", "ctrl+c"});
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!leave_requested() && std::chrono::steady_clock::now() < end) codes_within(10ms);
    EXPECT_TRUE(leave_requested());
    EXPECT_EQ(leave_status(), 128 + SIGINT);
    EXPECT_EQ(codes_within(100ms), std::vector<int>{}) << "no key code for it";
}

// Text as the window system delivers it, UTF-8: characters that code page 437 has become its
// codes, others are left out.
TEST_F(PanelWindow, TextInputBecomesCodePage437) {
    ASSERT_NE(id_, 0u);
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    std::snprintf(text.text.text, sizeof text.text.text, "%s", "\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00df\u00b0");
    SDL_PushEvent(&text);
    std::snprintf(text.text.text, sizeof text.text.text, "%s", "\u00e9\u20ac\u00a7x~");
    SDL_PushEvent(&text);
    EXPECT_EQ(codes_within(2s, 11), (std::vector<int>{132, 148, 129, 142, 153, 154, 225, 248, 130, 'x', '~'}));
    closegraph();
}

TEST_F(PanelWindow, ShowsTheScreenScaledAndFollowsItsChanges) {
    ASSERT_NE(id_, 0u);
    putpixel(0, 0, white);
    putpixel(639, 479, yellow);
    setcolor(light_red);
    circle(459, 199, 100);
    codes_within(100ms);
    EXPECT_EQ(wrong_pixels(2, 0, 0), 0) << "twice the size fits the 1280x1024 display";

    setcolor(black);
    circle(459, 199, 100);
    setcolor(light_green);
    line(30, 400, 608, 430);
    putpixel(0, 0, black);
    codes_within(100ms);
    EXPECT_EQ(wrong_pixels(2, 0, 0), 0) << "the changes, far apart";

    setbkcolor(blue);
    codes_within(100ms);
    EXPECT_EQ(wrong_pixels(2, 0, 0), 0) << "a new background colour";

    xdotool({"windowsize", std::to_string(id_), "700", "500"});
    codes_within(300ms);
    EXPECT_EQ(wrong_pixels(1, 30, 10), 0) << "resized: once the size, centred";
    closegraph();
}

TEST_F(PanelWindow, ClosingItIsARequestToLeaveWithStatus0) {
    ASSERT_NE(id_, 0u);
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = id_;
    close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, id_, False, NoEventMask, &close);
    XFlush(display_);

    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!leave_requested() && std::chrono::steady_clock::now() < end) codes_within(10ms);
    EXPECT_TRUE(leave_requested());
    EXPECT_EQ(leave_status(), 0);
    closegraph();
}

}  // namespace
