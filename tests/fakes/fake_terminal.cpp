// SPDX-License-Identifier: GPL-2.0-or-later
// The test terminal: input typed by the test, output captured in a string.
//
// Each type() is one arrival: a read returns bytes of one arrival at most, so a test can make a
// key's escape sequence come in two parts. Nothing here waits for real: a wait for input returns
// at once with what the test has typed so far.
#include "platform/base/lifecycle.h"
#include "platform/host/terminal.h"
#include "platform/core/textscreen.h"
#include "tests/fakes/fake_parts.h"
#include "tests/fakes/test_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

std::deque<std::string> arrivals;
bool input_ends = false;
std::string output;
bool output_is_tty = false;

bool nothing_left() { return arrivals.empty(); }

// A read that would wait for ever: the test forgot to type something or to end the input.
[[noreturn]] void fail_waiting_for_nothing() {
    std::fprintf(stderr,
                 "test terminal: a read waits for input that is never typed "
                 "(type it, or call test_platform::end_input())\n");
    std::abort();
}

}  // namespace

void test_platform_reset_terminal() {
    arrivals.clear();
    input_ends = false;
    output.clear();
    output_is_tty = false;
}

void terminal_start() {}

void terminal_restore() {}

bool terminal_output_is_tty() { return output_is_tty; }

void terminal_write(const char* bytes, std::size_t n) { output.append(bytes, n); }

long terminal_read(char* bytes, std::size_t n, bool wait) {
    if (nothing_left()) {
        if (input_ends) {
            return -1;
        }
        if (wait) {
            fail_waiting_for_nothing();
        }
        return 0;
    }
    std::string& next = arrivals.front();
    const std::size_t taken = std::min(n, next.size());
    next.copy(bytes, taken);
    next.erase(0, taken);
    if (next.empty()) {
        arrivals.pop_front();
    }
    return static_cast<long>(taken);
}

bool terminal_wait_input(int) { return !nothing_left() || input_ends; }

namespace test_platform {

void type(const std::string& bytes) {
    if (!bytes.empty()) {
        arrivals.push_back(bytes);
    }
}

void end_input() { input_ends = true; }

std::string terminal_output() { return output; }

void clear_terminal_output() { output.clear(); }

void set_output_is_tty(bool tty) { output_is_tty = tty; }

}  // namespace test_platform
