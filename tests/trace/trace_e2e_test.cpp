// SPDX-License-Identifier: GPL-2.0-or-later
// leitpult --trace as a program: against the simulated MC its trace and the simulator's log of
// the same run agree byte for byte, it reaches the file while the panel waits, it is finished on
// every way out, its path is checked before the question, the file is the run's own (locked, no
// second output into it, its removal told), a file that fills up stops the trace but not the
// panel, nor the simulator, a frozen file system never holds the panel's loop, and a name ending
// in .gz gives a compressed trace that the reader and the plot take. Both date their run's start.

#include "tests/support/child_process.h"
#include "tests/support/mc_stand_in.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "trace/reader.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const std::vector<std::uint8_t> energy_0 = {'e', 0};

std::vector<std::string> trace_args(const std::string& device, const std::string& trace) {
    std::vector<std::string> args = e2e::panel_args(device);
    args.insert(args.end(), {"--trace", trace});
    return args;
}

std::string last_line(const std::string& text) {
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
}

std::string after_time(const std::string& line) { return line.substr(line.find(' ') + 1); }

// Who sent each byte, the byte and its role: what both ends of the line record alike.
std::vector<std::string> bytes_of(const trace::run& run) {
    std::vector<std::string> bytes;
    for (const trace::event& e : run.events) {
        if (e.what != trace::event::kind::byte) continue;
        bytes.push_back(std::string(trace::source_name(e.from)) + " " + std::to_string(e.value) + " " +
                        std::string(trace::role_name(e.byte_role)) + " " + e.text);
    }
    return bytes;
}

// The header's wall clock falls between the test's start and its check, but for a second's room
// for a step of the clock.
void expect_dated_within(const trace::header& facts, std::chrono::system_clock::time_point from,
                         std::chrono::system_clock::time_point to) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    ASSERT_TRUE(facts.wall_clock_ms.has_value()) << facts.writer << " gave no wall clock";
    EXPECT_GE(*facts.wall_clock_ms, duration_cast<milliseconds>(from.time_since_epoch()).count() - 1000)
        << facts.writer;
    EXPECT_LE(*facts.wall_clock_ms, duration_cast<milliseconds>(to.time_since_epoch()).count() + 1000) << facts.writer;
}

// The simulator's log and the panel's trace of one run: the panel turns the carousel, stops it
// at slot 0 and quits.
TEST(PanelTraceWithSimulator, AgreesWithTheSimulatorsLogByteForByteAndItsTimesRise) {
    const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log"), trace_file = dir.file("panel.trace");
    e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
    e2e::process panel(trace_args(sim.device, trace_file), dir);
    panel.type("j" + e2e::turning_keys(40));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::read_traffic(log).slots.size() > 300; }, 15s, 20ms));
    panel.type("s");
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const auto t = e2e::read_traffic(log);
            return !t.commands.empty() && t.commands.back().bytes == energy_0;
        },
        15s, 20ms));
    panel.type("q");
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
    sim.stop();

    const std::vector<trace::run> panel_runs = trace::read_file(trace_file);
    const std::vector<trace::run> simulator_runs = trace::read_file(log);
    ASSERT_EQ(panel_runs.size(), 1u);
    ASSERT_EQ(simulator_runs.size(), 1u);
    EXPECT_EQ(panel_runs[0].facts.writer, "leitpult");
    EXPECT_GE(panel_runs[0].facts.clock_ns, simulator_runs[0].facts.clock_ns) << "the panel opened the line later";
    expect_dated_within(panel_runs[0].facts, started, std::chrono::system_clock::now());
    expect_dated_within(simulator_runs[0].facts, started, std::chrono::system_clock::now());
    if (panel_runs[0].facts.wall_clock_ms && simulator_runs[0].facts.wall_clock_ms) {
        // Both programs date their time 0 by the same clocks: the wall clocks are as far apart as
        // the monotonic ones, but for the rounding to milliseconds.
        const std::int64_t apart_ms = *panel_runs[0].facts.wall_clock_ms - *simulator_runs[0].facts.wall_clock_ms;
        const std::int64_t clock_apart_ms =
            (panel_runs[0].facts.clock_ns - simulator_runs[0].facts.clock_ns) / 1'000'000;
        EXPECT_LE(std::abs(apart_ms - clock_apart_ms), 2) << apart_ms << " ms against " << clock_apart_ms << " ms";
    }
    const std::vector<std::string> panel_bytes = bytes_of(panel_runs[0]);
    EXPECT_GT(panel_bytes.size(), 1000u);
    EXPECT_EQ(panel_bytes, bytes_of(simulator_runs[0]));

    std::int64_t before = 0;
    std::vector<std::string> marks;
    for (const trace::event& e : panel_runs[0].events) {
        EXPECT_GE(e.at_us, before) << "times never go back";
        before = e.at_us;
        if (e.what == trace::event::kind::mark) marks.push_back(e.text);
    }
    EXPECT_EQ(marks, (std::vector<std::string>{"stop_arrived", "end"}));
}

// The MC keeps silent: while the panel waits its seconds for the reply, what it sent is already
// in the file.
TEST(PanelTrace, ReachesTheFileWhileThePanelWaitsForAReply) {
    e2e::temp_dir dir;
    const std::string trace_file = dir.file("panel.trace");
    e2e::mc_stand_in mc({.slot = [](int) { return std::nullopt; }});
    e2e::process panel(trace_args(mc.device(), trace_file), dir);
    panel.type("j");
    ASSERT_TRUE(e2e::wait_until(
        [&] { return e2e::read_file(trace_file).find("pc 77 request w slot\n") != std::string::npos; }, 1800ms, 20ms))
        << "within the first second of the wait";
    EXPECT_TRUE(panel.running()) << "the reply wait takes more than two seconds";
    EXPECT_EQ(panel.wait(10s), 1);
    const std::string text = e2e::read_file(trace_file);
    EXPECT_NE(text.find(" mark timeout\n"), std::string::npos) << text;
    EXPECT_EQ(after_time(last_line(text)), "mark end");
}

struct way_out_case {
    const char* name;
    int signal;
    int status;
    const char* last_mark;
};

class PanelTraceWayOut : public ::testing::TestWithParam<way_out_case> {};

// A signal that asks to leave ends the run as 'q' does; a crash writes out the buffer with what
// is safe in a signal handler.
TEST_P(PanelTraceWayOut, LeavesTheTraceComplete) {
    e2e::temp_dir dir;
    const std::string trace_file = dir.file("panel.trace");
    e2e::mc_stand_in mc({});
    e2e::process panel(trace_args(mc.device(), trace_file), dir);
    panel.type("j" + e2e::turning_keys(2));
    ASSERT_TRUE(mc.wait_until([&] { return mc.commands().size() >= 4 && mc.requests() > 100; }, 10s));
    panel.signal(GetParam().signal);
    EXPECT_EQ(panel.wait(10s), GetParam().status);
    const std::string text = e2e::read_file(trace_file);
    EXPECT_EQ(after_time(last_line(text)), std::string("mark ") + GetParam().last_mark);
    EXPECT_NE(text.find(" pc 02 argument e energy 2\n"), std::string::npos) << "the run up to the end is in it";
    EXPECT_EQ(mc.commands().back(), energy_0);
}

INSTANTIATE_TEST_SUITE_P(Signals, PanelTraceWayOut,
                         ::testing::Values(way_out_case{"Sigterm", SIGTERM, 128 + SIGTERM, "end"},
                                           way_out_case{"Sighup", SIGHUP, 128 + SIGHUP, "end"},
                                           way_out_case{"Crash", SIGSEGV, 128 + SIGSEGV, "crash"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct bad_trace_case {
    const char* name;
    std::function<std::string(const e2e::temp_dir&, const std::string& line_device)> make_path;
    const char* reason;
};

class BadTracePath : public ::testing::TestWithParam<bad_trace_case> {};

// Refused before the question, and nothing reaches the line nor the device named.
TEST_P(BadTracePath, IsRefusedAtTheStartWithStatus2) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    const std::string path = GetParam().make_path(dir, mc.device());
    e2e::process panel(trace_args(mc.device(), path), dir);
    panel.type("j" + e2e::turning_keys(3) + "q");
    EXPECT_EQ(panel.wait(5s), 2) << "no hang in open()";
    EXPECT_EQ(panel.errors(), "leitpult: " + path + ": " + GetParam().reason + "\n");
    EXPECT_EQ(panel.output(), "") << "not even the question";
    EXPECT_TRUE(mc.received().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BadTracePath,
    ::testing::Values(bad_trace_case{"Fifo",
                                     [](const e2e::temp_dir& dir, const std::string&) {
                                         const std::string fifo = dir.file("fifo");
                                         if (mkfifo(fifo.c_str(), 0644) != 0) e2e::fail("mkfifo");
                                         return fifo;
                                     },
                                     "not a regular file"},
                      bad_trace_case{"TheSerialLineItself",
                                     [](const e2e::temp_dir&, const std::string& line) { return line; },
                                     "not a regular file"},
                      bad_trace_case{"Folder",
                                     [](const e2e::temp_dir& dir, const std::string&) { return dir.file(""); },
                                     "not a regular file"},
                      bad_trace_case{"LinkToTheSerialLine",
                                     [](const e2e::temp_dir& dir, const std::string& line) {
                                         const std::string link = dir.file("link");
                                         if (symlink(line.c_str(), link.c_str()) != 0) e2e::fail("symlink");
                                         return link;
                                     },
                                     "a symbolic link; give the file's own path"},
                      bad_trace_case{"MissingFolder",
                                     [](const e2e::temp_dir& dir, const std::string&) { return dir.file("no/trace"); },
                                     "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The simulator's log takes the same safe form of the path.
TEST(SimulatorLogPath, AFifoOrADeviceIsRefusedBeforeTheLineIsServed) {
    e2e::temp_dir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        e2e::process sim({e2e::program("mc_simulator"), "--log", path}, dir);
        EXPECT_EQ(sim.wait(5s), 2) << path;
        EXPECT_EQ(sim.errors(), "mc_simulator: " + path + ": not a regular file\n");
        EXPECT_EQ(sim.output(), "") << "no device to connect to";
    }
}

// ---- the run's own file ----

TEST(PanelTraceFile, ASecondPanelWithTheSameTraceIsRefusedBeforeTheQuestion) {
    e2e::temp_dir dir;
    const std::string trace_file = dir.file("panel.trace");
    e2e::mc_stand_in mc({});
    e2e::process first(trace_args(mc.device(), trace_file), dir);
    ASSERT_TRUE(e2e::wait_until([&] { return !first.output().empty(); }, 10s, 20ms)) << "the first one's question";
    e2e::mc_stand_in other_mc({});
    e2e::process second(trace_args(other_mc.device(), trace_file), dir);
    second.type("j");
    EXPECT_EQ(second.wait(5s), 2);
    EXPECT_EQ(second.errors(),
              "leitpult: " + trace_file + ": in use: another program records its trace into this file\n");
    EXPECT_EQ(second.output(), "") << "not even the question";
    EXPECT_TRUE(other_mc.received().empty());
    first.type("j" + e2e::turning_keys(2) + "q");
    EXPECT_EQ(first.wait(10s), 0) << first.errors();
    const std::vector<trace::run> runs = trace::read_file(trace_file);
    ASSERT_EQ(runs.size(), 1u) << "the first one's run alone";
    EXPECT_EQ(runs[0].events.back().text, "end");
}

TEST(PanelTraceFile, TheSameFileForTraceAndSnapshotIsRefused) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    for (const std::string name : {"new.out", "old.out"}) {
        const std::string path = dir.file(name);
        if (name == std::string("old.out")) std::ofstream(path) << "kept\n";
        std::vector<std::string> args = trace_args(mc.device(), path);
        args.insert(args.end(), {"--snapshot", path});
        e2e::process panel(args, dir);
        panel.type("jq");
        EXPECT_EQ(panel.wait(5s), 2) << name;
        EXPECT_EQ(panel.errors(),
                  "leitpult: " + path + ": the file of both --trace and --snapshot; give each a file of its own\n");
        EXPECT_EQ(panel.output(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.out"))) << "a file made for the check goes again";
    EXPECT_EQ(e2e::read_file(dir.file("old.out")), "kept\n");
    EXPECT_TRUE(mc.received().empty());
}

TEST(PanelTraceFile, ATraceRemovedDuringTheRunIsToldAtTheEnd) {
    e2e::temp_dir dir;
    const std::string trace_file = dir.file("panel.trace");
    e2e::mc_stand_in mc({});
    e2e::process panel(trace_args(mc.device(), trace_file), dir);
    panel.type("j" + e2e::turning_keys(2));
    ASSERT_TRUE(mc.wait_until([&] { return mc.requests() > 100; }, 10s));
    ASSERT_EQ(unlink(trace_file.c_str()), 0);
    panel.type("q");
    EXPECT_EQ(panel.wait(10s), 0);
    EXPECT_EQ(panel.errors(),
              "leitpult: " + trace_file + ": the trace's file was removed during the run; the trace is lost\n");
    EXPECT_EQ(mc.commands().back(), energy_0);
}

// Compressed where the name says so, and read back by the reader and by the plot.
TEST(PanelTraceFile, ANameEndingInGzGivesACompressedTraceThatThePlotReads) {
    e2e::temp_dir dir;
    const std::string trace_file = dir.file("panel.trace.gz"), csv = dir.file("figures.csv");
    e2e::mc_stand_in mc({});
    e2e::process panel(trace_args(mc.device(), trace_file), dir);
    panel.type("j" + e2e::turning_keys(3));
    ASSERT_TRUE(mc.wait_until([&] { return mc.requests() > 1000; }, 10s));
    panel.type("q");
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
    EXPECT_EQ(e2e::read_file(trace_file).substr(0, 2), "\x1f\x8b");
    const std::vector<trace::run> runs = trace::read_file(trace_file);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_GT(runs[0].events.size(), 1000u);
    EXPECT_EQ(runs[0].events.back().text, "end");
    e2e::process plot({e2e::program("karussell-plot"), trace_file, "-o", dir.file("run.svg"), "--csv", csv}, dir);
    ASSERT_EQ(plot.wait(30s), 0) << plot.errors();
    EXPECT_NE(e2e::read_file(csv).find("energy 3"), std::string::npos) << e2e::read_file(csv).substr(0, 400);
}

// ---- a file that fills up ----

// The time in the panel's note on where the trace stops, in microseconds; -1 without the note.
std::int64_t stop_in_note(const std::string& errors, const std::string& path, const std::string& reason) {
    const std::string start = "leitpult: " + path + ": " + reason + "; the trace stops at ";
    const std::size_t at = errors.find(start);
    if (at == std::string::npos) return -1;
    long long seconds = 0, micros = 0;
    if (std::sscanf(errors.c_str() + at + start.size(), "%lld.%6lld s\n", &seconds, &micros) != 2) return -1;
    return seconds * 1'000'000 + micros;
}

// The panel runs on to 'q' and switches the motor off; the note says where the trace stops, and
// that is its last line.
void expect_the_panel_runs_on(const std::vector<std::string>& args, const std::string& trace_file,
                              const std::string& reason, e2e::mc_stand_in& mc, const e2e::temp_dir& dir) {
    e2e::process panel(args, dir);
    panel.type("j" + e2e::turning_keys(3));
    ASSERT_TRUE(mc.wait_until([&] { return mc.requests() > 3000; }, 15s)) << "the panel goes on";
    panel.type("q");
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
    EXPECT_EQ(mc.commands().back(), energy_0);
    const std::int64_t stop = stop_in_note(panel.errors(), trace_file, reason);
    ASSERT_GE(stop, 0) << panel.errors();
    const std::vector<trace::run> runs = trace::read_file(trace_file);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_FALSE(runs[0].events.empty());
    EXPECT_EQ(runs[0].events.back().at_us, stop);
    if (!trace_file.ends_with(".gz")) {
        EXPECT_EQ(e2e::read_file(trace_file).back(), '\n') << "whole lines";
    }
}

TEST(PanelTraceFillsUp, AFileSizeLimitStopsTheTraceNotThePanel) {
    e2e::temp_dir dir;
    const std::string trace_file = dir.file("panel.trace");
    e2e::mc_stand_in mc({});
    std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh"};
    for (const std::string& arg : trace_args(mc.device(), trace_file)) args.push_back(arg);
    expect_the_panel_runs_on(args, trace_file, "File too large", mc, dir);
}

// Compressed, the trace is cut back to its last whole piece, which the reader takes without a word of damage: the
// run up to there is kept.
TEST(PanelTraceFillsUp, ACompressedTraceAtAFileSizeLimitKeepsItsWholePieces) {
    e2e::temp_dir dir;
    const std::string trace_file = dir.file("panel.trace.gz");
    e2e::mc_stand_in mc({});
    std::vector<std::string> args = {"/bin/sh", "-c", "ulimit -f 32 && exec \"$@\"", "sh"};
    for (const std::string& arg : trace_args(mc.device(), trace_file)) args.push_back(arg);
    expect_the_panel_runs_on(args, trace_file, "File too large", mc, dir);
}

// A small file system of its own, mounted where the test may (as root).
class small_tmpfs {
public:
    explicit small_tmpfs(const std::string& folder) : folder_(folder) {
        std::filesystem::create_directory(folder_);
        mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
    }
    ~small_tmpfs() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string folder_;
    bool mounted_ = false;
};

TEST(PanelTraceFillsUp, AFullDiskStopsTheTraceNotThePanel) {
    e2e::temp_dir dir;
    const small_tmpfs disk(dir.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of its own here (needs root)";
    const std::string trace_file = dir.file("disk/panel.trace");
    e2e::mc_stand_in mc({});
    expect_the_panel_runs_on(trace_args(mc.device(), trace_file), trace_file, "No space left on device", mc, dir);
}

// The simulator under a file size limit: its log stops at a whole line with a message, and the
// line is served on (the panel sees no timeout).
TEST(SimulatorLogFillsUp, AFileSizeLimitStopsTheLogNotTheSimulator) {
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    e2e::process sim({"/bin/sh", "-c", "ulimit -f 64 && exec \"$@\"", "sh", e2e::program("mc_simulator"), "--log", log},
                     dir);
    std::string out;
    ASSERT_TRUE(e2e::wait_until([&] { return (out = sim.output()).find('\n') != std::string::npos; }, 10s, 20ms));
    const std::string device = out.substr(0, out.find('\n'));
    e2e::process panel(e2e::panel_args(device), dir);
    panel.type("j" + e2e::turning_keys(3));
    ASSERT_TRUE(
        e2e::wait_until([&] { return sim.errors().find("the line is served on") != std::string::npos; }, 20s, 20ms))
        << sim.errors();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(sim.running());
    panel.type("q");
    EXPECT_EQ(panel.wait(10s), 0) << "no timeout: " << panel.errors();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(10s), 0) << sim.errors();
    const std::string text = e2e::read_file(log);
    EXPECT_EQ(text.back(), '\n') << "cut back to a whole line";
    const std::vector<trace::run> runs = trace::read_file(log);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_FALSE(runs[0].events.empty());
    const std::int64_t stop = runs[0].events.back().at_us;
    char expected[160];
    std::snprintf(expected, sizeof expected, "mc_simulator: %s: File too large; the log stops at %lld.%06lld s",
                  log.c_str(), static_cast<long long>(stop / 1'000'000), static_cast<long long>(stop % 1'000'000));
    EXPECT_NE(sim.errors().find(expected), std::string::npos) << sim.errors() << " wanted " << expected;
}

// ---- a frozen file system ----

// A small ext4 on a loop device in the test's folder, which fsfreeze can freeze; thawed and
// unmounted again before the folder goes.
class freezable_disk {
public:
    explicit freezable_disk(const e2e::temp_dir& dir) : image_(dir.file("disk.img")), folder_(dir.file("frozen")) {
        std::filesystem::create_directory(folder_);
        mounted_ = run("truncate -s 16M " + image_ + " && mkfs.ext4 -q " + image_ + " && mount -o loop " + image_ +
                       " " + folder_);
    }
    ~freezable_disk() {
        thaw();
        if (mounted_) run("umount " + folder_);
    }
    freezable_disk(const freezable_disk&) = delete;
    freezable_disk& operator=(const freezable_disk&) = delete;

    bool mounted() const { return mounted_; }
    std::string file(const std::string& name) const { return folder_ + "/" + name; }
    // A test that dies frozen must not leave the file system so: a thaw of its own comes later.
    bool freeze() {
        frozen_ = run("fsfreeze -f " + folder_);
        if (frozen_) run("(sleep 30; fsfreeze -u " + folder_ + ") </dev/null >/dev/null 2>&1 &");
        return frozen_;
    }
    void thaw() {
        if (frozen_) run("fsfreeze -u " + folder_);
        frozen_ = false;
    }

private:
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    std::string image_, folder_;
    bool mounted_ = false;
    bool frozen_ = false;
};

// The longest pause between the panel's requests in the simulator's log, from a time on.
double longest_request_pause_ms(const e2e::line_traffic& t, double from_ms) {
    double longest = 0, last = -1;
    for (const auto& r : t.requests) {
        const double at = t.from_panel_ms[r.position];
        if (at < from_ms) continue;
        if (last >= 0) longest = std::max(longest, at - last);
        last = at;
    }
    return longest;
}

// The panel in state D in write() on the trace's file was the fault: the requests stopped, 'n'
// and SIGTERM were not taken. Now the loop goes on, and the end waits two seconds for the file
// and says so. The program's exit itself waits for the kernel to let go of the writer's thread:
// that happens at the thaw.
TEST(PanelTraceOnAFrozenFileSystem, NeverHoldsTheLoopAndTheMotorIsSwitchedOff) {
    if (geteuid() != 0) GTEST_SKIP() << "freezing a loop-mounted file system needs root";
    e2e::temp_dir dir;
    freezable_disk disk(dir);
    if (!disk.mounted()) GTEST_SKIP() << "no loop-mounted ext4 here (truncate, mkfs.ext4, mount -o loop)";
    const std::string log = dir.file("line.log"), trace_file = disk.file("panel.trace");
    e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
    e2e::process panel(trace_args(sim.device, trace_file), dir);
    panel.type("j" + e2e::turning_keys(30));
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::read_traffic(log).requests.size() > 2000; }, 15s, 20ms));
    ASSERT_TRUE(disk.freeze()) << "fsfreeze -f";
    const double frozen_from_ms = e2e::read_traffic(log).from_panel_ms.back();
    std::this_thread::sleep_for(2s);
    panel.type("n");
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const auto t = e2e::read_traffic(log);
            return !t.commands.empty() && t.commands.back().bytes == energy_0;
        },
        5s, 20ms))
        << "the emergency stop taken while the file is frozen";
    panel.signal(SIGTERM);
    EXPECT_TRUE(
        e2e::wait_until([&] { return panel.errors().find("the file did not take") != std::string::npos; }, 8s, 20ms))
        << "the end waits for the file a bounded time: " << panel.errors();
    const e2e::line_traffic frozen = e2e::read_traffic(log);
    const double pause_ms = longest_request_pause_ms(frozen, frozen_from_ms);
    std::printf("longest pause of the requests while frozen: %.1f ms\n", pause_ms);
    EXPECT_LT(pause_ms, 500) << "the requests went on";
    EXPECT_EQ(frozen.commands.back().bytes, energy_0) << "the last command";
    disk.thaw();
    EXPECT_EQ(panel.wait(10s), 128 + SIGTERM);
    EXPECT_EQ(panel.errors(), "leitpult: " + trace_file +
                                  ": the file did not take the rest of the trace within 2 s; the trace may stop "
                                  "before its end\n");
    const std::vector<trace::run> runs = trace::read_file(trace_file);
    ASSERT_EQ(runs.size(), 1u) << "whole lines, up to where the file stopped taking them";
    EXPECT_GE(runs[0].events.size(), 2000u);
    sim.stop();
}

}  // namespace
