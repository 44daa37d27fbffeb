// SPDX-License-Identifier: GPL-2.0-or-later
// The web view's page in Debian's chromium or firefox-esr, driven through puppeteer-core (pinned
// in browser/package-lock.json, kept outside the tree in the user's cache) by the script
// browser/view_in_browser.mjs, which answers one command a line.
#pragma once

#include "platform/web_view/frame_coding.h"
#include "tests/support/child_process.h"

#include <chrono>
#include <string>

namespace e2e {

// The script and its packages in the cache, installed anew when the lock file changed; empty
// when ready, otherwise why not. Tests that run at once take turns through a lock.
std::string prepare_script();

// The page in the browser ("chromium" or "firefox"), answering the script's commands.
class browser {
public:
    // With a certificate (PEM), chromium trusts it by its key's hash and firefox by its fingerprint
    // for the URL's site, and neither any other besides its own.
    browser(const std::string& which, const std::string& url, const temp_dir& dir,
            const std::string& certificate = "");
    ~browser();
    browser(const browser&) = delete;
    browser& operator=(const browser&) = delete;
    // The answer to the command; empty when none came within the time.
    std::string ask(const std::string& command);
    // The canvas as colour indices; a pixel of no palette colour reads as 255.
    web_frames::screen pixels(const temp_dir& dir);
    // Asks for the state line until it is the text; false at once when the browser has gone.
    bool wait_for_state(const std::string& text, std::chrono::milliseconds within);
    std::string errors() const { return program_.errors(); }
    std::string output() const { return program_.output(); }

private:
    process program_;
    int asked_ = 0;
};

}  // namespace e2e
