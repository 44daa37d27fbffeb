// SPDX-License-Identifier: GPL-2.0-or-later
// Benchmark of the operator panel against the simulated MC: turns per second with and without
// the line's timing, CPU while it waits, key-to-line latency, the window and the terminal view
// against headless, the trace of the line against none, peak memory. Each figure is measured in the same run as its
// reference, so the machine's noise cancels. Prints one table.
//
//   panel_bench [SECONDS]     seconds per measurement, default 3

#include "protocol/protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/keys.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/terminal_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sched.h>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

double measure_seconds = 3.0;
constexpr int ROUNDS = 7;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

using simulator = e2e::running_simulator;
using e2e::start_simulator;

// While it lives, this program and every process it starts run on one core (the first it may
// use): the bytes through the pseudo-terminal then need no wake-up of another core, as they do
// not on a real line.
class on_one_core {
public:
    on_one_core() {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~on_one_core() { sched_setaffinity(0, sizeof before_, &before_); }
    on_one_core(const on_one_core&) = delete;
    on_one_core& operator=(const on_one_core&) = delete;

private:
    cpu_set_t before_{};
};

struct panel_run {
    double turns_per_second = 0;
    double cpu_per_wall = 0;
    long peak_kb = 0;
};

// Runs the panel against a fresh simulator for the measuring time and ends it with 'q'.
panel_run run_panel(const std::vector<std::string>& simulator_options, bool window,
                    const std::vector<std::string>& env = {}, bool traced = false) {
    e2e::temp_dir dir;
    simulator sim = start_simulator(simulator_options, dir);
    std::vector<std::string> args = {e2e::program("leitpult"), "--port", sim.device};
    if (!window) args.push_back("--headless");
    if (traced) args.insert(args.end(), {"--trace", dir.file("panel.trace")});
    e2e::process panel(args, dir, env);
    const auto start = clock_type::now();
    panel.type("j");
    std::this_thread::sleep_for(std::chrono::duration<double>(measure_seconds));
    if (window) {
        panel.signal(SIGTERM);  // keys go to the window; the signal ends the run as well
    } else {
        panel.type("q");
    }
    panel.wait(10s);
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    const std::uint64_t requests = sim.stop().requests_answered.value_or(0);
    return {static_cast<double>(requests) / 2 / wall, panel.cpu_seconds() / wall, panel.peak_memory_kb()};
}

// The same on a terminal of 80x30 cells, whose output is read as it comes: the keys come from the
// terminal, and with --terminal the panel is shown on it.
panel_run run_panel_on_terminal(const std::vector<std::string>& simulator_options, const char* front_end) {
    e2e::temp_dir dir;
    simulator sim = start_simulator(simulator_options, dir);
    reliability::terminal_process panel({e2e::program("leitpult"), front_end, "--port", sim.device}, dir.file("errors"),
                                        {"TERM=xterm-256color", "LC_ALL=C.UTF-8"},
                                        reliability::terminal_process::size{80, 30});
    panel.wait_until_raw(10s);
    const auto start = clock_type::now();
    panel.type("j");
    std::this_thread::sleep_for(std::chrono::duration<double>(measure_seconds));
    panel.type("q");
    panel.wait(10s);
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    const std::uint64_t requests = sim.stop().requests_answered.value_or(0);
    return {static_cast<double>(requests) / 2 / wall, panel.cpu_seconds() / wall, 0};
}

double run_request_loop(const std::vector<std::string>& simulator_options) {
    e2e::temp_dir dir;
    simulator sim = start_simulator(simulator_options, dir);
    e2e::process loop({e2e::program("request_loop"), sim.device, std::to_string(measure_seconds)}, dir);
    loop.wait(std::chrono::milliseconds(static_cast<long>(measure_seconds * 1000) + 10000));
    sim.stop();
    long turns = 0;
    double seconds = 1;
    std::sscanf(loop.output().c_str(), "turns %ld seconds %lf", &turns, &seconds);
    return static_cast<double>(turns) / seconds;
}

// CPU over wall time while the panel waits the whole timeout for an MC that never answers.
double silent_wait_cpu() {
    e2e::temp_dir dir;
    simulator sim = start_simulator({"--silent-after", "0"}, dir);
    e2e::process panel({e2e::program("leitpult"), "--headless", "--port", sim.device}, dir);
    const auto start = clock_type::now();
    panel.type("j");
    panel.wait(10s);
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    sim.stop();
    return panel.cpu_seconds() / wall;
}

struct latency {
    double median_ms = 0;
    double p99_ms = 0;
    int keys = 0;
    bool negative = false;  // a command came before its key: the pairing is wrong, the figures are none
};

struct energy_command {
    std::int64_t at_ns;
    int energy;
};

// Each key's own command: after the command of the key before, the first energy command that sets the
// energy the key gives (cursor up 1 %, cursor down back to 0). The commands before the first key (the
// energy 0 of the start) are no key's.
std::vector<double> delays_of_keys(const std::vector<std::int64_t>& written, const std::vector<int>& energies,
                                   const std::vector<energy_command>& commands) {
    std::vector<double> delays;
    std::size_t next = 0;
    while (!written.empty() && next < commands.size() && commands[next].at_ns < written.front()) ++next;
    for (std::size_t key = 0; key < written.size(); ++key) {
        for (std::size_t c = next; c < commands.size(); ++c) {
            if (commands[c].energy != energies[key]) continue;
            delays.push_back(static_cast<double>(commands[c].at_ns - written[key]) / 1e6);
            next = c + 1;
            break;
        }
    }
    return delays;
}

// Cursor up and down in turn, a key every 10 ms: from the key's bytes written to the panel's
// input to the first byte of its energy command arriving at the simulator.
latency key_latency(int keys) {
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    simulator sim = start_simulator({"--log", log}, dir);
    e2e::process panel({e2e::program("leitpult"), "--headless", "--port", sim.device}, dir);
    panel.type("j" + e2e::CURSOR_RIGHT);
    std::this_thread::sleep_for(200ms);
    std::vector<std::int64_t> written;
    std::vector<int> energies;
    for (int i = 0; i < keys; ++i) {
        const auto at = clock_type::now();
        panel.type(i % 2 == 0 ? e2e::CURSOR_UP : e2e::CURSOR_DOWN);
        written.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
        energies.push_back(i % 2 == 0 ? 1 : 0);
        std::this_thread::sleep_until(at + 10ms);
    }
    std::this_thread::sleep_for(100ms);
    panel.type("q");
    panel.wait(10s);
    sim.stop();

    std::vector<energy_command> commands;
    for (const auto& command : e2e::read_traffic(log).commands) {
        if (command.bytes.size() == 2 && command.bytes[0] == protocol::ENERGY) commands.push_back({command.at_ns, command.bytes[1]});
    }
    std::vector<double> delays = delays_of_keys(written, energies, commands);
    std::sort(delays.begin(), delays.end());
    if (delays.empty()) return {};
    return {delays[delays.size() / 2], delays[std::min(delays.size() - 1, delays.size() * 99 / 100)],
            static_cast<int>(delays.size()), delays.front() < 0};
}

std::string fixed(double v, int decimals = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// A figure's goal as shown, and whether the figure meets it; none for a figure without one.
struct goal {
    std::string text;
    std::optional<bool> met;
};
const goal no_goal{};
goal at_least(double figure, double bound, int decimals) { return {">= " + fixed(bound, decimals), figure >= bound}; }
goal at_most(double figure, double bound, int decimals) { return {"<= " + fixed(bound, decimals), figure <= bound}; }
goal below(double figure, double bound, const char* unit) { return {"< " + fixed(bound) + " " + unit, figure < bound}; }

int goals_missed = 0;

// One row of the table; floor is, for a figure measured against the line, what the bare request
// loop reaches against it in the same run: the pseudo-terminal's own limit on this machine.
void row(const std::string& what, const std::string& figure, const std::string& reference, const std::string& ratio,
         const goal& g, const std::string& floor = "") {
    const bool missed = g.met.has_value() && !*g.met;
    goals_missed += missed ? 1 : 0;
    std::printf("| %-44s | %14s | %16s | %7s | %-10s | %9s | %-6s |\n", what.c_str(), figure.c_str(), reference.c_str(),
                ratio.c_str(), g.text.c_str(), floor.c_str(), missed ? "MISSED" : "");
}

// Turns per second of a figure's runs and of its reference's, round by round, and their ratios.
struct paired_rates {
    std::vector<double> measured, reference, ratios;
};

// ROUNDS rounds of a run and its reference. Which of the two runs first changes from round to
// round, so that the machine's drift counts for neither; the median of the rounds' ratios keeps
// a round that the machine disturbed from moving the figure.
paired_rates in_paired_rounds(const std::function<double()>& measured, const std::function<double()>& reference) {
    paired_rates rates;
    for (int round = 0; round < ROUNDS; ++round) {
        const bool measured_first = round % 2 == 0;
        const double first = measured_first ? measured() : reference();
        const double second = measured_first ? reference() : measured();
        rates.measured.push_back(measured_first ? first : second);
        rates.reference.push_back(measured_first ? second : first);
        rates.ratios.push_back(rates.measured.back() / rates.reference.back());
    }
    return rates;
}

// What the measurements take: each run its measuring time and a fifth of a second to start and
// end the programs; the silent MC's whole timeout and the 300 keys 10 ms apart take their own.
double expected_seconds(bool with_window) {
    const int runs = 4 + 2 * ROUNDS + (with_window ? 2 * ROUNDS : 0) + 3 * 2 * ROUNDS;
    return runs * (measure_seconds + 0.2) + 3.5 + 3.5;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 1) measure_seconds = std::atof(argv[1]);
    const double line_limit = protocol::LINE.baud / (4 * 10.0);  // a turn is four bytes of 10 bits
    e2e::virtual_display x;
    const bool have_window = x.ready();
    std::printf("panel_bench: about %.0f s, %.1f s per measurement%s\n", expected_seconds(have_window), measure_seconds,
                have_window ? "" : " (no Xvfb: without the window's figures)");
    std::fflush(stdout);

    const panel_run timed = run_panel({}, false);
    const double timed_loop = run_request_loop({});
    panel_run pinned;
    double pinned_loop = 0;
    {
        const on_one_core one_core;
        pinned = run_panel({}, false);
        pinned_loop = run_request_loop({});
    }

    panel_run headless;
    const paired_rates untimed = in_paired_rounds(
        [&] {
            headless = run_panel({"--no-line-timing"}, false);
            return headless.turns_per_second;
        },
        [] { return run_request_loop({"--no-line-timing"}); });
    const auto untimed_headless = [] { return run_panel({"--no-line-timing"}, false).turns_per_second; };
    // The trace where it has the most to write: the line without its timing.
    const paired_rates traced = in_paired_rounds(
        [] { return run_panel({"--no-line-timing"}, false, {}, true).turns_per_second; }, untimed_headless);
    const double silent = silent_wait_cpu();
    const latency keys = key_latency(300);

    paired_rates windowed;
    panel_run window;
    if (have_window) {
        windowed = in_paired_rounds(
            [&] {
                window = run_panel({"--no-line-timing"}, true, {x.env()});
                return window.turns_per_second;
            },
            untimed_headless);
    }
    // The view against the panel without it on the same terminal: a terminal's input costs the
    // turn more than a pipe's, whatever shows the panel, and 8b shows how much.
    const auto on_terminal = [](const char* front_end) {
        return [front_end] { return run_panel_on_terminal({"--no-line-timing"}, front_end).turns_per_second; };
    };
    const paired_rates in_terminal = in_paired_rounds(on_terminal("--terminal"), on_terminal("--headless"));
    const paired_rates keys_from_terminal = in_paired_rounds(on_terminal("--headless"), untimed_headless);

    std::printf("\ncores: %u, %.1f s per measurement\n\n", std::thread::hardware_concurrency(), measure_seconds);
    row("figure", "panel", "reference", "ratio", {"goal", std::nullopt}, "pty floor");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(16, '-').c_str(),
                std::string(18, '-').c_str(), std::string(9, '-').c_str(), std::string(12, '-').c_str(),
                std::string(11, '-').c_str(), std::string(8, '-').c_str());
    const double timed_ratio = timed.turns_per_second / line_limit;
    row("1 turns/s, " + std::to_string(protocol::LINE.baud) + "-baud line timing", fixed(timed.turns_per_second),
        fixed(line_limit) + " (line)", fixed(timed_ratio, 3), at_least(timed_ratio, 0.95, 2),
        fixed(timed_loop / line_limit, 3));
    row("1b turns/s, line timing, against bare loop", fixed(timed.turns_per_second), fixed(timed_loop) + " (bare)",
        fixed(timed.turns_per_second / timed_loop, 3), no_goal);
    const double pinned_ratio = pinned.turns_per_second / line_limit;
    row("1c the same, panel and simulator on one core", fixed(pinned.turns_per_second), fixed(line_limit) + " (line)",
        fixed(pinned_ratio, 3), at_least(pinned_ratio, 0.95, 2), fixed(pinned_loop / line_limit, 3));
    row("1d bare loop on one core", fixed(pinned_loop), fixed(line_limit) + " (line)",
        fixed(pinned_loop / line_limit, 3), no_goal);
    const std::string rounds_median = "median of " + std::to_string(ROUNDS);
    row("2 turns/s, no line timing, " + rounds_median, fixed(median(untimed.measured)),
        fixed(median(untimed.reference)) + " (bare)", fixed(median(untimed.ratios), 3),
        at_least(median(untimed.ratios), 0.9, 1));
    row("3 CPU/wall, silent MC, whole timeout", fixed(silent, 4), "1.0 (busy wait)", fixed(silent, 4),
        at_most(silent, 0.02, 2));
    row("4 CPU/wall at the line's limit", fixed(timed.cpu_per_wall, 4), "", fixed(timed.cpu_per_wall, 4),
        at_most(timed.cpu_per_wall, 0.25, 2));
    if (keys.negative) {
        // No latency is below 0: the keys and the commands were paired wrong, and no figure is given.
        row("5 key-to-line latency", "negative", std::to_string(keys.keys) + " keys", "", {"< 3 ms", false});
    } else {
        row("5 key-to-line latency, median ms", fixed(keys.median_ms, 3), std::to_string(keys.keys) + " keys", "",
            no_goal);
        row("5 key-to-line latency, 99th percentile ms", fixed(keys.p99_ms, 3), "", "", below(keys.p99_ms, 3, "ms"));
    }
    if (have_window) {
        row("6 turns/s, window / headless, " + rounds_median, fixed(median(windowed.measured)),
            fixed(median(windowed.reference)) + " (headl.)", fixed(median(windowed.ratios), 3),
            at_least(median(windowed.ratios), 0.9, 1));
        row("7 peak resident memory, window, KiB", std::to_string(window.peak_kb), "", "", no_goal);
    } else {
        row("6 turns/s, window under Xvfb / headless", "no Xvfb", "", "", {">= 0.9", std::nullopt});
    }
    row("7 peak resident memory, headless, KiB", std::to_string(headless.peak_kb), "", "", no_goal);
    row("8 turns/s, terminal / headless, " + rounds_median, fixed(median(in_terminal.measured)),
        fixed(median(in_terminal.reference)) + " (headl.)", fixed(median(in_terminal.ratios), 3),
        at_least(median(in_terminal.ratios), 0.9, 1));
    row("8b headless, keys from a terminal / a pipe", fixed(median(keys_from_terminal.measured)),
        fixed(median(keys_from_terminal.reference)) + " (pipe)", fixed(median(keys_from_terminal.ratios), 3), no_goal);
    row("9 turns/s, --trace / none, " + rounds_median, fixed(median(traced.measured)),
        fixed(median(traced.reference)) + " (none)", fixed(median(traced.ratios), 3),
        at_least(median(traced.ratios), 0.95, 2));
    if (goals_missed > 0) {
        std::printf("\n%d figure%s missed %s goal (MISSED); the pty floor tells what the line allows here.\n",
                    goals_missed, goals_missed == 1 ? "" : "s", goals_missed == 1 ? "its" : "their");
        return 1;
    }
    return 0;
}
