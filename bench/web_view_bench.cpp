// SPDX-License-Identifier: GPL-2.0-or-later
// Benchmark of the web view (leitpult --serve) against the simulated MC: the panel's turn rate
// with 200 viewers against none, the frames and bytes each viewer gets while the carousel turns,
// the time from connecting to the first whole screen, and the panel's peak memory with 250
// viewers. The viewers are a bounded client on the loopback. Prints one table.
//
//   web_view_bench [SECONDS]     seconds per measurement, default 3

#include "tests/support/child_process.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "tests/support/web_viewer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

double measure_seconds = 3.0;
constexpr int ROUNDS = 5;
constexpr int VIEWERS = 200;
constexpr int MOST_VIEWERS = 250;
// The server takes this many connections from one address; the viewers come from several.
constexpr int VIEWERS_PER_ADDRESS = 20;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string fixed(double v, int decimals = 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// The process's peak resident memory so far (VmHWM). The rusage of a child counts the memory of
// the bench process that it was forked from, which the viewers make large.
long high_water_kb(int pid) {
    const std::string status = e2e::read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

std::string viewer_address(int i) { return "127.0.0." + std::to_string(10 + i / VIEWERS_PER_ADDRESS); }

struct served_run {
    double turns_per_second = 0;
    long peak_kb = 0;
    double fewest_frames_per_second = 0;
    double bytes_per_second_per_viewer = 0;
};

// The panel turning at 40 % against a fresh simulator, with or without the line's timing,
// serving, with viewers that read all the time; ended with 'q'.
served_run run_served(int viewer_count, bool line_timing) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator(
        line_timing ? std::vector<std::string>{} : std::vector<std::string>{"--no-line-timing"}, dir);
    const int port = e2e::free_port();
    std::vector<std::string> args = e2e::panel_args(sim.device);
    args.insert(args.end(),
                {"--serve", "127.0.0.1:" + std::to_string(port), "--serve-max", std::to_string(MOST_VIEWERS)});
    e2e::process panel(args, dir);
    e2e::wait_until([&] { return panel.errors().find("serving the panel") != std::string::npos; }, 10s);
    std::vector<std::unique_ptr<e2e::web_viewer>> viewers;
    for (int i = 0; i < viewer_count; ++i)
        viewers.push_back(std::make_unique<e2e::web_viewer>(port, viewer_address(i)));
    const auto start = clock_type::now();
    panel.type("j" + e2e::turning_keys(40));
    const auto end = start + std::chrono::duration<double>(measure_seconds);
    std::vector<e2e::web_viewer*> all;
    for (auto& v : viewers) all.push_back(v.get());
    while (clock_type::now() < end) {
        if (all.empty()) {
            std::this_thread::sleep_for(10ms);
        } else {
            e2e::web_viewer::read_any(all, 10ms);
        }
    }
    const long peak_kb = high_water_kb(panel.pid());
    panel.type("q");
    panel.wait(10s);
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    served_run run;
    run.turns_per_second = static_cast<double>(sim.stop().requests_answered.value_or(0)) / 2 / wall;
    run.peak_kb = peak_kb;
    if (!viewers.empty()) {
        int fewest = 1 << 30;
        std::size_t bytes = 0;
        for (auto& v : viewers) {
            fewest = std::min(fewest, v->frames());
            bytes += v->bytes();
        }
        run.fewest_frames_per_second = fewest / measure_seconds;
        run.bytes_per_second_per_viewer =
            static_cast<double>(bytes) / static_cast<double>(viewers.size()) / measure_seconds;
    }
    return run;
}

// Milliseconds from connecting to the first whole screen, for viewers that come one after the
// other to a panel at rest.
std::vector<double> times_to_first_frame(int viewers) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({}, dir);
    const int port = e2e::free_port();
    std::vector<std::string> args = e2e::panel_args(sim.device);
    args.insert(args.end(), {"--serve", "127.0.0.1:" + std::to_string(port)});
    e2e::process panel(args, dir);
    e2e::wait_until([&] { return panel.errors().find("serving the panel") != std::string::npos; }, 10s);
    panel.type("j");
    std::this_thread::sleep_for(1s);
    std::vector<double> times;
    for (int i = 0; i < viewers; ++i) {
        e2e::web_viewer v(port);
        v.read_until([&] { return v.whole_frames() > 0; }, 5s);
        times.push_back(v.first_whole_frame_ms());
    }
    panel.type("q");
    panel.wait(10s);
    sim.stop();
    return times;
}

void row(const std::string& what, const std::string& figure, const std::string& reference, const std::string& ratio,
         const std::string& goal, bool missed) {
    std::printf("| %-48s | %12s | %14s | %7s | %-8s | %-6s |\n", what.c_str(), figure.c_str(), reference.c_str(),
                ratio.c_str(), goal.c_str(), missed ? "MISSED" : "");
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 1) measure_seconds = std::atof(argv[1]);
    std::printf("web_view_bench: about %.0f s, %.1f s per measurement\n", (4 * ROUNDS + 2) * (measure_seconds + 1) + 5,
                measure_seconds);
    std::fflush(stdout);

    // Which runs first changes from round to round, so that the machine's drift counts for neither.
    struct paired {
        std::vector<double> with, without, ratios, fewest_fps, bytes_per_viewer;
    };
    const auto in_rounds = [](bool line_timing) {
        paired p;
        for (int round = 0; round < ROUNDS; ++round) {
            const bool viewers_first = round % 2 == 0;
            const served_run first = run_served(viewers_first ? VIEWERS : 0, line_timing);
            const served_run second = run_served(viewers_first ? 0 : VIEWERS, line_timing);
            const served_run& watched = viewers_first ? first : second;
            const served_run& alone = viewers_first ? second : first;
            p.with.push_back(watched.turns_per_second);
            p.without.push_back(alone.turns_per_second);
            p.ratios.push_back(watched.turns_per_second / alone.turns_per_second);
            p.fewest_fps.push_back(watched.fewest_frames_per_second);
            p.bytes_per_viewer.push_back(watched.bytes_per_second_per_viewer);
        }
        return p;
    };
    const paired timed = in_rounds(true);
    const paired untimed = in_rounds(false);
    const served_run most = run_served(MOST_VIEWERS, true);
    const served_run none = run_served(0, true);
    const std::vector<double> first_frames = times_to_first_frame(20);

    std::printf("\ncores: %u, %.1f s per measurement, medians of %d rounds, turning at 40 %%\n\n",
                std::thread::hardware_concurrency(), measure_seconds, ROUNDS);
    row("figure", "panel", "reference", "ratio", "goal", false);
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(14, '-').c_str(),
                std::string(16, '-').c_str(), std::string(9, '-').c_str(), std::string(10, '-').c_str(),
                std::string(8, '-').c_str());
    const double ratio = median(timed.ratios);
    row("10 turns/s, line timing, 200 viewers / none", fixed(median(timed.with)),
        fixed(median(timed.without)) + " (none)", fixed(ratio, 3), ">= 0.95", ratio < 0.95);
    row("10a the same without the line's timing", fixed(median(untimed.with)),
        fixed(median(untimed.without)) + " (none)", fixed(median(untimed.ratios), 3), "", false);
    const double fps = median(timed.fewest_fps);
    row("10b frames/s of the slowest of 200 viewers", fixed(fps, 1), "30 (most)", "", ">= 25", fps < 25);
    row("10c bytes/s per viewer while turning", fixed(median(timed.bytes_per_viewer)), "", "", "", false);
    row("10d first whole screen after connecting, ms", fixed(median(first_frames), 1),
        fixed(*std::max_element(first_frames.begin(), first_frames.end()), 1) + " (max)", "", "", false);
    row("10e peak memory, 250 viewers / none, KiB", std::to_string(most.peak_kb),
        std::to_string(none.peak_kb) + " (none)", fixed(static_cast<double>(most.peak_kb) / none.peak_kb, 2), "",
        false);
    return ratio < 0.95 || fps < 25 ? 1 : 0;
}
