// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/web_view/browser_session.h"

#include "platform/core/graphics.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <vector>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace e2e {

namespace {

// Runs a browser through a node script and talks to it in lines of text. prepare_script has to
// succeed first: under a file lock it installs the script's packages in a cache folder and puts
// the script beside them. A browser object then starts node on that copy, and ask sends one
// command and waits for the answer with the matching number. pixels and wait_for_state are built
// on ask.
const std::string SOURCES = KARUSSELL_BROWSER_TEST_SOURCES;

// A relative XDG_CACHE_HOME is ignored. With it unset and HOME=/home/u the result is
// /home/u/.cache/karussell/browser-test.
std::string cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const std::string base =
        cache != nullptr && *cache == '/' ? cache : std::string(home != nullptr ? home : "/tmp") + "/.cache";
    return base + "/karussell/browser-test";
}

// Gives the command's exit status, or -1 when it did not exit normally, so callers treat anything
// but 0 as failure.
int run_shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The script in the cache under a name of its own content: checkouts of other versions that test
// at the same time share the cache and its packages, and each runs its own script.
std::string script_path() {
    char name[64];
    // The source is read and hashed on every call, so a script edited after prepare_script gets a
    // name that has not been copied yet.
    std::snprintf(name, sizeof name, "/view_in_browser-%016zx.mjs",
                  std::hash<std::string>{}(read_file(SOURCES + "/view_in_browser.mjs")));
    return cache_folder() + name;
}

}  // namespace

// Returns an empty string when the script is ready, otherwise the reason, which the tests use as
// their skip message.
std::string prepare_script() {
    const std::string folder = cache_folder();
    if (run_shell("mkdir -p '" + folder + "'") != 0) return "cannot make " + folder;
    // Close-on-exec keeps the shell commands below from inheriting the descriptor, since an
    // inherited one would hold the lock for as long as the child lives.
    const int lock = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return "cannot lock " + folder;
    std::string why_not;
    const std::string lock_file = read_file(SOURCES + "/package-lock.json");
    // The cached package-lock.json doubles as the mark of a finished install: the same content and
    // an existing node_modules folder mean npm need not run.
    if (read_file(folder + "/package-lock.json") != lock_file ||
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
            // The lock file was copied before npm ran, so it has to go again; left behind next to
            // a partial node_modules, it would make the next call take the install as complete.
            unlink((folder + "/package-lock.json").c_str());
            why_not = "npm could not install puppeteer-core (no registry?): see " + folder + "/npm.log";
        }
    }
    // Written aside, then renamed over: a test that starts the script meanwhile reads it whole, where
    // a copy onto it would let it read a file cut short.
    const std::string aside = script_path() + "." + std::to_string(getpid());
    if (why_not.empty() && run_shell("cp '" + SOURCES + "/view_in_browser.mjs' '" + aside + "' && mv -f '" + aside +
                                     "' '" + script_path() + "'") != 0) {
        why_not = "cannot copy the script to " + folder;
    }
    close(lock);
    return why_not;
}

namespace {

// The profile folder lies in the test's own directory and is named after the browser. Without a
// certificate the last argument is left out, not passed empty.
std::vector<std::string> script_command(const std::string& which, const std::string& url, const temp_dir& dir,
                                        const std::string& certificate) {
    std::vector<std::string> command{"/usr/bin/node", script_path(), which, url, dir.file(which + "-profile")};
    if (!certificate.empty()) command.push_back(certificate);
    return command;
}

}  // namespace

browser::browser(const std::string& which, const std::string& url, const temp_dir& dir,
                 const std::string& certificate)
    : program_(script_command(which, url, dir, certificate), dir) {}

browser::~browser() {
    program_.type("quit\n");
    program_.wait(10s);
}

// Commands are counted from 1 and the script's output is kept whole, so searching for the own
// number cannot pick up an earlier answer. The result is empty if the script ends first or 30
// seconds pass.
std::string browser::ask(const std::string& command) {
    program_.type(command + "\n");
    const std::string done = "done " + std::to_string(++asked_) + ": ";
    std::string answer;
    wait_until(
        [&] {
            const std::string out = program_.output();
            const std::size_t at = out.find(done);
            if (at == std::string::npos) return !program_.running();
            // From "done 3: live" and a line break this cuts out "live".
            answer = out.substr(at + done.size(), out.find('\n', at) - at - done.size());
            return true;
        },
        30s, 20ms);
    return answer;
}

// Turns the canvas's RGBA bytes back into palette numbers; empty when the script does not answer
// ok.
web_frames::screen browser::pixels(const temp_dir& dir) {
    const std::string file = dir.file("canvas.rgba");
    if (ask("pixels " + file) != "ok") return {};
    const std::string rgba = read_file(file);
    // 255 stays wherever the colour is not in the palette or the file is too short.
    web_frames::screen s(web_frames::screen_pixels, 255);
    for (std::size_t i = 0; i < s.size() && i * 4 + 3 < rgba.size(); ++i) {
        // Bytes 0x12, 0x34, 0x56 become 0x123456; the fourth byte, alpha, is ignored.
        const std::uint32_t rgb = static_cast<std::uint8_t>(rgba[i * 4]) << 16 |
                                  static_cast<std::uint8_t>(rgba[i * 4 + 1]) << 8 |
                                  static_cast<std::uint8_t>(rgba[i * 4 + 2]);
        for (int c = 0; c < 16; ++c) {
            if (palette_rgb(c) == rgb) s[i] = static_cast<std::uint8_t>(c);
        }
    }
    return s;
}

bool browser::wait_for_state(const std::string& text, std::chrono::milliseconds within) {
    // Stops early when the script has ended, as no state can come any more; the second check of
    // running() then turns that into false.
    const bool seen_or_gone = wait_until([&] { return !program_.running() || ask("state") == text; }, within, 100ms);
    return seen_or_gone && program_.running();
}

}  // namespace e2e
