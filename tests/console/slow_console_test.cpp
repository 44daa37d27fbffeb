// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal's writer on a console that takes its output slowly or not at all, in a child process whose standard
// input and output are a pseudo-terminal. A model of a serial console stands in for the terminal: write, its output
// queue (TIOCOUTQ), tcsetattr, tcflush, the clock and the writer's naps are wrapped at link time. The console sends
// on a set number of bytes a second and, as a pseudo-terminal does, tells of room only once a whole chunk is free;
// its queue tells what it has not sent yet. The model of a pseudo-terminal tells no queue (it reads empty) and has
// room again in chunks of 512 bytes. Time is the model's own, so that minutes of a slow console take milliseconds.

#include "platform/host/terminal.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

struct console_model {
    bool standing_in = false;  // in the child only: the terminal is the model
    std::int64_t now_ns = 1'000'000'000'000;
    double queued = 0;
    double bytes_per_second = 0;
    double capacity = 4096;
    double room_chunk = 2048;  // once full, room is told again only when this much is free
    bool tells_queue = true;   // false: a pseudo-terminal, whose queue reads empty
    bool full = false;
    bool settings_changed_at_once = true;
    double queued_at_settings = 0;

    void pass(std::int64_t ns) {
        queued = std::max(0.0, queued - bytes_per_second * static_cast<double>(ns) / 1e9);
        now_ns += ns;
    }
    std::size_t take(std::size_t offered) {
        const double room = capacity - queued;
        full = room < (full ? room_chunk : 1);
        if (full) return 0;
        const auto taken = std::min(offered, static_cast<std::size_t>(room));
        queued += static_cast<double>(taken);
        return taken;
    }
};

console_model console;

bool is_console(int fd) { return console.standing_in && isatty(fd) != 0; }

}  // namespace

extern "C" {
ssize_t __real_write(int fd, const void* bytes, std::size_t n);
int __real_ioctl(int fd, unsigned long request, void* argument);
int __real_tcsetattr(int fd, int when, const termios* settings);
int __real_tcflush(int fd, int queue);
int __real_clock_gettime(clockid_t clock, timespec* now);
int __real_nanosleep(const timespec* pause, timespec* left);

ssize_t __wrap_write(int fd, const void* bytes, std::size_t n) {
    if (!is_console(fd)) return __real_write(fd, bytes, n);
    const std::size_t taken = console.take(n);
    if (taken == 0) {
        errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(taken);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == TIOCOUTQ && is_console(fd)) {
        *static_cast<int*>(argument) = console.tells_queue ? static_cast<int>(console.queued + 0.999) : 0;
        return 0;
    }
    return __real_ioctl(fd, request, argument);
}

int __wrap_tcsetattr(int fd, int when, const termios* settings) {
    if (is_console(fd)) {
        console.settings_changed_at_once = console.settings_changed_at_once && when == TCSANOW;
        console.queued_at_settings = std::max(console.queued_at_settings, console.queued);
    }
    return __real_tcsetattr(fd, when, settings);
}

int __wrap_tcflush(int fd, int queue) {
    if (is_console(fd) && queue != TCIFLUSH) console.queued = 0;
    return __real_tcflush(fd, queue);
}

int __wrap_clock_gettime(clockid_t clock, timespec* now) {
    if (!console.standing_in || clock != CLOCK_MONOTONIC) return __real_clock_gettime(clock, now);
    now->tv_sec = console.now_ns / 1'000'000'000;
    now->tv_nsec = console.now_ns % 1'000'000'000;
    return 0;
}

int __wrap_nanosleep(const timespec* pause, timespec* left) {
    if (!console.standing_in) return __real_nanosleep(pause, left);
    console.pass(std::int64_t{pause->tv_sec} * 1'000'000'000 + pause->tv_nsec);
    return 0;
}
}

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t frame_ns = 33'000'000;

// A stretch of the console's life: how fast it sends on, whether the program offers frames meanwhile (the panel at
// rest offers none), and whether the console starts it held with a full queue (flow control).
struct phase {
    int ms;
    double bytes_per_second;
    bool frames;
    bool held_full = false;
};

struct outcome {
    long lost_at_ms = -1;  // since the start, on the model's clock; -1: never
    long restore_ms = -1;  // how long giving the settings back took
    bool settings_changed_at_once = false;
    double queued_at_settings = 0;
    bool messages_wait = true;  // a write to standard error, which is the terminal too, would wait for it
};

// The child's part: the phases with frames of 200 bytes offered as the view offers them (a new one only once the
// one before is taken), then the settings given back.
outcome run_console(const std::vector<phase>& phases) {
    terminal_start();
    console.standing_in = true;
    const std::int64_t start_ns = console.now_ns;
    outcome result;
    std::string unsent;
    for (const phase& p : phases) {
        console.bytes_per_second = p.bytes_per_second;
        if (p.held_full) console.queued = console.capacity;
        for (std::int64_t passed = 0; passed < std::int64_t{p.ms} * 1'000'000; passed += frame_ns) {
            if (p.frames) {
                if (unsent.empty()) unsent.assign(200, 'x');
                unsent.erase(0, terminal_write_what_fits(unsent.data(), unsent.size()));
            }
            if (result.lost_at_ms < 0 && terminal_output_lost())
                result.lost_at_ms = static_cast<long>((console.now_ns - start_ns) / 1'000'000);
            console.pass(frame_ns);
        }
    }
    result.messages_wait = (fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) == 0;
    const std::int64_t restore_from = console.now_ns;
    terminal_restore();
    result.restore_ms = static_cast<long>((console.now_ns - restore_from) / 1'000'000);
    result.settings_changed_at_once = console.settings_changed_at_once;
    result.queued_at_settings = console.queued_at_settings;
    console.standing_in = false;
    return result;
}

// Runs the phases in a child on a fresh pseudo-terminal and reads back what came of them; with tells_queue false the
// model is one of a pseudo-terminal.
std::optional<outcome> on_console(const std::vector<phase>& phases, bool tells_queue = true) {
    const e2e::pseudo_terminal pty = e2e::open_pty();
    const int terminal = open(pty.subsidiary_path.c_str(), O_RDWR | O_NOCTTY);
    int report[2];
    if (terminal < 0 || pipe(report) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        // The model's minutes take milliseconds: a writer that never gives up ends the child instead of the test.
        alarm(10);
        close(report[0]);
        dup2(terminal, STDIN_FILENO);
        dup2(terminal, STDOUT_FILENO);
        dup2(terminal, STDERR_FILENO);
        console.tells_queue = tells_queue;
        if (!tells_queue) console.room_chunk = 512;
        const outcome o = run_console(phases);
        char line[128];
        const int n = std::snprintf(line, sizeof line, "%ld %ld %d %.0f %d\n", o.lost_at_ms, o.restore_ms,
                                    o.settings_changed_at_once ? 1 : 0, o.queued_at_settings, o.messages_wait ? 1 : 0);
        [[maybe_unused]] const ssize_t written = __real_write(report[1], line, static_cast<std::size_t>(n));
        std::_Exit(0);
    }
    close(report[1]);
    std::string text;
    char buffer[128];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(report[0]);
    waitpid(child, nullptr, 0);
    close(terminal);
    close(pty.master);
    outcome o;
    int at_once = 0;
    int messages_wait = 0;
    if (std::sscanf(text.c_str(), "%ld %ld %d %lf %d", &o.lost_at_ms, &o.restore_ms, &at_once, &o.queued_at_settings,
                    &messages_wait) != 5)
        return std::nullopt;
    o.settings_changed_at_once = at_once != 0;
    o.messages_wait = messages_wait != 0;
    return o;
}

struct loss_case {
    const char* name;
    std::vector<phase> phases;
    long lost_from_ms;  // -1: never lost
    bool tells_queue = true;
};

void PrintTo(const loss_case& c, std::ostream* os) { *os << c.name; }

class ConsoleLoss : public ::testing::TestWithParam<loss_case> {};

// A console that sends on steadily, however slowly, is never lost: its queue falls although it tells of no room for
// a minute. One that sends nothing for 5 s while output waits is lost then, and not earlier: the clock runs from when
// the output began to wait, also after a rest with nothing to write. From then on the program's messages on standard
// error, the same console, do not wait for it either; until then standard error is left as the shell gave it.
// A pseudo-terminal, which tells nothing of its queue, is given 18 s: the time a reader at 32 bytes a second needs for
// a chunk of 512 bytes, and some more.
TEST_P(ConsoleLoss, ComesAfterTheConsoleTookNothingForItsTime) {
    const std::optional<outcome> o = on_console(GetParam().phases, GetParam().tells_queue);
    ASSERT_TRUE(o.has_value()) << "the child reported nothing";
    if (GetParam().lost_from_ms < 0) {
        EXPECT_EQ(o->lost_at_ms, -1) << "lost after " << o->lost_at_ms << " ms";
    } else {
        EXPECT_GE(o->lost_at_ms, GetParam().lost_from_ms);
        EXPECT_LT(o->lost_at_ms, GetParam().lost_from_ms + 100);
    }
    EXPECT_EQ(o->messages_wait, GetParam().lost_from_ms < 0) << "messages wait for the console";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Consoles, ConsoleLoss, ::testing::Values(
    loss_case{"SteadyAt32BytesASecond",  {{30000, 32, true}},                                  -1},
    loss_case{"SteadyAt64BytesASecond",  {{30000, 64, true}},                                  -1},
    loss_case{"HeldFromTheStart",        {{8000, 0, true, true}},                              5000},
    loss_case{"SlowThenHeld",            {{3000, 32, true}, {8000, 0, true}},                  8000},
    loss_case{"RestThenHeld",            {{1000, 1e6, true}, {6000, 1e6, false}, {8000, 0, true, true}}, 12000}),
    [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(PseudoTerminals, ConsoleLoss, ::testing::Values(
    loss_case{"SteadyAt32BytesASecond",  {{60000, 32, true}},                                  -1,    false},
    loss_case{"SteadyAt64BytesASecond",  {{60000, 64, true}},                                  -1,    false},
    loss_case{"HeldFromTheStart",        {{25000, 0, true, true}},                             18000, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct restore_case {
    const char* name;
    std::vector<phase> phases;
    long longest_ms;       // giving the settings back takes at most this long
    double queued_before;  // what the queue may still hold when they are given back
};

void PrintTo(const restore_case& c, std::ostream* os) { *os << c.name; }

class SettingsBack : public ::testing::TestWithParam<restore_case> {};

// The settings come back once the output has drained, waited for as long as the console sends some on, and never
// through a tcsetattr that waits for the drain itself: on a console held by flow control it would wait for good.
TEST_P(SettingsBack, ComeAfterTheDrainOrOnceTheConsoleIsLost) {
    const std::optional<outcome> o = on_console(GetParam().phases);
    ASSERT_TRUE(o.has_value()) << "the child reported nothing";
    EXPECT_TRUE(o->settings_changed_at_once) << "a tcsetattr waited for the output to drain";
    EXPECT_LE(o->restore_ms, GetParam().longest_ms);
    EXPECT_LE(o->queued_at_settings, GetParam().queued_before);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Consoles, SettingsBack, ::testing::Values(
    restore_case{"Lost",            {{6000, 0, true, true}},           0,    4096},
    restore_case{"HeldNotLostYet",  {{1000, 0, true, true}},           5100, 4096},
    restore_case{"Draining",        {{500, 1000, true}},               4000, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
