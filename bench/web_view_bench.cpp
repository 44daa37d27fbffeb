// SPDX-License-Identifier: GPL-2.0-or-later
// Benchmark of the web view (leitpult --serve) against the simulated MC: the panel's turn rate
// with 200 viewers and with one against none, the frames and bytes each viewer gets at rest and
// while the carousel turns (against the 12,300 bytes/s a viewer took while each frame was
// deflated on its own and sent as base64), the time from connecting to the first whole screen,
// and the panel's peak memory with 250 viewers. The viewers are a bounded client on the
// loopback. Prints one table.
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
// Bytes a second a viewer took while the carousel turned, each frame deflated on its own and
// sent as base64 in Server-Sent Events.
constexpr double BYTES_BEFORE = 12300;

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
    double fewest_frames_per_second = 0;  // while turning
    double bytes_per_second_at_rest = 0;  // per viewer
    double bytes_per_second_turning = 0;  // per viewer
};

// What the viewers got while they were read for the time.
struct taken {
    std::size_t bytes = 0;
    int fewest_frames = 0;
};

taken read_for(const std::vector<e2e::web_viewer*>& viewers, std::chrono::duration<double> time) {
    std::vector<std::size_t> bytes_before;
    std::vector<int> frames_before;
    for (const auto* v : viewers) {
        bytes_before.push_back(v->bytes());
        frames_before.push_back(v->frames());
    }
    const auto end = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(time);
    while (clock_type::now() < end) {
        if (viewers.empty()) {
            std::this_thread::sleep_for(10ms);
        } else {
            e2e::web_viewer::read_any(viewers, 10ms);
        }
    }
    taken t;
    t.fewest_frames = viewers.empty() ? 0 : 1 << 30;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        t.bytes += viewers[i]->bytes() - bytes_before[i];
        t.fewest_frames = std::min(t.fewest_frames, viewers[i]->frames() - frames_before[i]);
    }
    return t;
}

// The panel against a fresh simulator, with or without the line's timing, serving, with viewers
// that read all the time: first at rest, once every viewer has the whole screen, then turning at
// 40 %; ended with 'q'.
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
    std::vector<e2e::web_viewer*> all;
    for (auto& v : viewers) all.push_back(v.get());
    const auto start = clock_type::now();
    panel.type("j");
    const auto all_have_the_screen = [&] {
        return std::all_of(all.begin(), all.end(), [](const e2e::web_viewer* v) { return v->whole_frames() > 0; });
    };
    while (!all_have_the_screen() && clock_type::now() - start < 10s) e2e::web_viewer::read_any(all, 10ms);
    read_for(all, 500ms);  // the surface drawn after the question
    const taken at_rest = read_for(all, std::chrono::duration<double>(measure_seconds));
    panel.type(e2e::turning_keys(40));
    const taken turning = read_for(all, std::chrono::duration<double>(measure_seconds));
    const long peak_kb = high_water_kb(panel.pid());
    panel.type("q");
    panel.wait(10s);
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    served_run run;
    run.turns_per_second = static_cast<double>(sim.stop().requests_answered.value_or(0)) / 2 / wall;
    run.peak_kb = peak_kb;
    if (!viewers.empty()) {
        const double per_viewer = static_cast<double>(viewers.size()) * measure_seconds;
        run.fewest_frames_per_second = turning.fewest_frames / measure_seconds;
        run.bytes_per_second_at_rest = static_cast<double>(at_rest.bytes) / per_viewer;
        run.bytes_per_second_turning = static_cast<double>(turning.bytes) / per_viewer;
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
    std::printf("web_view_bench: about %.0f s, %.1f s per measurement\n",
                (6 * ROUNDS + 2) * (2 * measure_seconds + 2) + 5, measure_seconds);
    std::fflush(stdout);

    // Which runs first changes from round to round, so that the machine's drift counts for neither.
    struct paired {
        std::vector<double> with, without, ratios, fewest_fps, at_rest, turning;
    };
    const auto in_rounds = [](int viewers, bool line_timing) {
        paired p;
        for (int round = 0; round < ROUNDS; ++round) {
            const bool viewers_first = round % 2 == 0;
            const served_run first = run_served(viewers_first ? viewers : 0, line_timing);
            const served_run second = run_served(viewers_first ? 0 : viewers, line_timing);
            const served_run& watched = viewers_first ? first : second;
            const served_run& alone = viewers_first ? second : first;
            p.with.push_back(watched.turns_per_second);
            p.without.push_back(alone.turns_per_second);
            p.ratios.push_back(watched.turns_per_second / alone.turns_per_second);
            p.fewest_fps.push_back(watched.fewest_frames_per_second);
            p.at_rest.push_back(watched.bytes_per_second_at_rest);
            p.turning.push_back(watched.bytes_per_second_turning);
        }
        return p;
    };
    const paired timed = in_rounds(VIEWERS, true);
    const paired untimed = in_rounds(VIEWERS, false);
    const paired one = in_rounds(1, true);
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
    row("10b frames/s of the slowest of 200 viewers", fixed(fps, 1), "30 (most)", "", ">= 20", fps < 20);
    const double bytes = median(timed.turning);
    row("10c bytes/s a viewer while turning, 200 viewers", fixed(bytes), fixed(BYTES_BEFORE) + " (before)",
        fixed(bytes / BYTES_BEFORE, 2), "<= 6000", bytes > 6000);
    row("10d first whole screen after connecting, ms", fixed(median(first_frames), 1),
        fixed(*std::max_element(first_frames.begin(), first_frames.end()), 1) + " (max)", "", "", false);
    const double memory = static_cast<double>(most.peak_kb) / static_cast<double>(none.peak_kb);
    row("10e peak memory, 250 viewers / none, KiB", std::to_string(most.peak_kb),
        std::to_string(none.peak_kb) + " (none)", fixed(memory, 2), "<= 1.5", memory > 1.5);
    row("10f bytes/s a viewer at rest, 200 viewers", fixed(median(timed.at_rest)), "", "", "", false);
    const double one_bytes = median(one.turning);
    row("10g bytes/s of one viewer while turning", fixed(one_bytes), fixed(BYTES_BEFORE) + " (before)",
        fixed(one_bytes / BYTES_BEFORE, 2), "<= 6000", one_bytes > 6000);
    row("10h bytes/s of one viewer at rest", fixed(median(one.at_rest)), "", "", "", false);
    const double one_fps = median(one.fewest_fps);
    row("10i frames/s of one viewer while turning", fixed(one_fps, 1), "30 (most)", "", ">= 25", one_fps < 25);
    const double one_ratio = median(one.ratios);
    row("10j turns/s, line timing, one viewer / none", fixed(median(one.with)),
        fixed(median(one.without)) + " (none)", fixed(one_ratio, 3), ">= 0.95", one_ratio < 0.95);
    const bool missed = ratio < 0.95 || fps < 20 || bytes > 6000 || memory > 1.5 || one_bytes > 6000 ||
                        one_fps < 25 || one_ratio < 0.95;
    return missed ? 1 : 0;
}
