// SPDX-License-Identifier: GPL-2.0-or-later
// karussell-plot on runs recorded by the simulated MC and the panel: the CSV's speed is the
// model's at steady energies, the ramp's marks stand at the slots where its commands went, the
// pictures come out in their size, and what it cannot use is told.

#include "mc_simulator/model/carousel.h"
#include "tests/support/child_process.h"
#include "tests/support/panel_program.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <csignal>
#include <cerrno>
#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace std::chrono_literals;

namespace {

const std::vector<std::uint8_t> energy_0 = {'e', 0};

struct csv_row {
    double t;
    std::string slot;
    double speed;
    int energy;
    std::string event;
};

std::vector<csv_row> read_csv(const std::string& path) {
    std::istringstream in(e2e::read_file(path));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "time_s,slot,speed_rps,energy_percent,direction_commanded,direction_reported,event");
    std::vector<csv_row> rows;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field[7];
        for (std::string& f : field) std::getline(fields, f, ',');
        rows.push_back({std::stod(field[0]), field[1], std::stod(field[2]), std::stoi(field[3]), field[6]});
    }
    return rows;
}

int plot(const std::vector<std::string>& args, const e2e::temp_dir& dir, std::string* errors = nullptr,
         const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {e2e::program("karussell-plot")};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::process tool(argv, dir, env);
    const std::optional<int> status = tool.wait(30s);
    if (errors) *errors = tool.errors();
    EXPECT_EQ(tool.output(), "");
    return status.value_or(-1);
}

// The speed the simulator's model settles at with this energy and direction.
double model_speed(unsigned energy, char direction) {
    mc::carousel model;
    model.set_motor_direction(static_cast<std::uint8_t>(direction));
    model.set_energy(energy);
    model.advance(10'000);
    return model.speed();
}

struct steady_case {
    int energy;
    char direction;
};

class SteadySpeed : public ::testing::TestWithParam<steady_case> {};

// Two seconds after the last energy step (more than five of the model's time constants) the
// speed in the CSV, worked out from the slot steps of the simulator's log, is the model's: the
// rows' mean within 1 % and each row within 10 %, through the wraps between 95 and 0 (at 60 %
// more than one a second) and in left rotation negative. A row counts the steps of a quarter
// second by the times the panel saw them; on a busy machine a step seen some milliseconds late
// moves one row by several percent, but not the mean.
TEST_P(SteadySpeed, TheCsvSpeedIsTheModelsSpeed) {
    const int energy = GetParam().energy;
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
    e2e::process panel(e2e::panel_args(sim.device), dir);
    std::string keys = GetParam().direction == 'r' ? e2e::CURSOR_RIGHT : e2e::CURSOR_LEFT;
    for (int i = 0; i < energy; ++i) keys += e2e::CURSOR_UP;
    panel.type("j" + keys);
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            const auto t = e2e::read_traffic(log);
            return !t.commands.empty() &&
                   t.commands.back().bytes == std::vector<std::uint8_t>{'e', std::uint8_t(energy)};
        },
        10s, 20ms));
    std::this_thread::sleep_for(3300ms);
    panel.type("q");
    ASSERT_EQ(panel.wait(10s), 0) << panel.errors();
    sim.stop();

    ASSERT_EQ(plot({log, "-o", dir.file("run.png"), "--csv", dir.file("run.csv")}, dir), 0);
    const std::vector<csv_row> rows = read_csv(dir.file("run.csv"));
    double settled_from = -1, quit_at = -1;
    for (const csv_row& r : rows) {
        if (r.event == "energy " + std::to_string(energy)) settled_from = r.t + 2.0;
        if (r.event == "energy 0") quit_at = r.t;
    }
    ASSERT_GT(settled_from, 0);
    ASSERT_GT(quit_at, settled_from + 0.5);
    const double expected = model_speed(energy, GetParam().direction);
    double sum = 0;
    int count = 0;
    for (const csv_row& r : rows) {
        if (r.t < settled_from || r.t >= quit_at) continue;
        EXPECT_NEAR(r.speed, expected, 0.10 * std::abs(expected)) << "at " << r.t << " s";
        sum += r.speed;
        ++count;
    }
    ASSERT_GT(count, 20);
    EXPECT_NEAR(sum / count, expected, 0.01 * std::abs(expected));
}

INSTANTIATE_TEST_SUITE_P(Energies, SteadySpeed,
                         ::testing::Values(steady_case{30, 'r'}, steady_case{60, 'r'}, steady_case{60, 'l'}),
                         [](const auto& info) {
                             return std::to_string(info.param.energy) +
                                    (info.param.direction == 'r' ? "PercentRight" : "PercentLeft");
                         });

// A stop at slot 0 recorded by both ends of the line, once for the tests of the suite.
class StopAtSlot0 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new e2e::temp_dir;
        e2e::running_simulator sim = e2e::start_simulator({"--log", log()}, *dir_);
        e2e::process panel({e2e::program("leitpult"), "--headless", "--port", sim.device, "--trace", trace()}, *dir_);
        panel.type("j" + e2e::turning_keys(40));
        const bool turning = e2e::wait_until([&] { return e2e::read_traffic(log()).slots.size() > 300; }, 15s, 20ms);
        panel.type("s");
        stopped_ = turning && e2e::wait_until(
                                  [&] {
                                      const auto t = e2e::read_traffic(log());
                                      return !t.commands.empty() && t.commands.back().bytes == energy_0;
                                  },
                                  15s, 20ms);
        panel.type("q");
        panel.wait(10s);
        sim.stop();
    }
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override { ASSERT_TRUE(stopped_) << "the stop at slot 0 never arrived"; }

    static std::string log() { return dir_->file("line.log"); }
    static std::string trace() { return dir_->file("panel.trace"); }

    static e2e::temp_dir* dir_;
    static bool stopped_;
};

e2e::temp_dir* StopAtSlot0::dir_ = nullptr;
bool StopAtSlot0::stopped_ = false;

// The commands of the ramp as the simulator took them, with the slot reported last before each.
std::vector<e2e::line_traffic::command> ramp_commands(const std::string& log) {
    const e2e::line_traffic t = e2e::read_traffic(log);
    std::vector<e2e::line_traffic::command> ramp;
    bool after_stop = false;
    for (const auto& c : t.commands) {
        if (c.bytes == std::vector<std::uint8_t>{'s'}) after_stop = true;
        if (after_stop && c.bytes.size() == 2 && c.bytes[0] == 'e' && c.bytes[1] != 0) ramp.push_back(c);
    }
    return ramp;
}

TEST_F(StopAtSlot0, TheRampMarksStandAtTheSlotsWhereTheCommandsWent) {
    const auto ramp = ramp_commands(log());
    ASSERT_EQ(ramp.size(), 3u);
    for (const std::string& recorded : {log(), trace()}) {
        const std::string csv = dir_->file("ramp.csv");
        ASSERT_EQ(plot({recorded, "-o", dir_->file("ramp.png"), "--csv", csv}, *dir_), 0);
        std::vector<std::string> marks;
        for (const csv_row& r : read_csv(csv)) {
            if (r.event.starts_with("ramp ") || r.event == "stop_requested" || r.event == "stop_arrived")
                marks.push_back(r.event + " at " + r.slot);
        }
        ASSERT_EQ(marks.size(), 5u) << recorded;
        EXPECT_TRUE(marks[0].starts_with("stop_requested at ")) << recorded;
        EXPECT_EQ(marks[1], "ramp 30 at " + std::to_string(ramp[0].last_slot)) << recorded;
        EXPECT_EQ(marks[2], "ramp 25 at " + std::to_string(ramp[1].last_slot)) << recorded;
        EXPECT_EQ(marks[3], "ramp 20 at " + std::to_string(ramp[2].last_slot)) << recorded;
        EXPECT_EQ(marks[4], "stop_arrived at 0") << recorded;
    }
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

struct picture_case {
    const char* trace_name;  // the name of the copy of the panel's trace that is drawn
    const char* picture;     // the picture named after -o; none: beside the trace
    const char* comes_out;   // the file that comes out
};

// clang-format off
// A name with quotes in it does not get into gnuplot's script.
const picture_case pictures[] = {
    {"run.trace",           "run.png", "run.png"},
    {"run.trace",           "run.svg", "run.svg"},
    {"a\";print \"b.trace", "q.png",   "q.png"},
    {"beside.trace",        nullptr,   "beside.trace.png"},
};
// clang-format on

// The picture in its size, with the drawing in it: more than a blank page's bytes.
TEST_F(StopAtSlot0, PicturesComeOutInTheirSize) {
    for (const picture_case& c : pictures) {
        SCOPED_TRACE(c.comes_out);
        const std::string copy = dir_->file(c.trace_name);
        std::filesystem::copy_file(trace(), copy, std::filesystem::copy_options::overwrite_existing);
        std::vector<std::string> args = {copy};
        if (c.picture) args.insert(args.end(), {"-o", dir_->file(c.picture)});
        ASSERT_EQ(plot(args, *dir_), 0);
        const std::string bytes = e2e::read_file(dir_->file(c.comes_out));
        ASSERT_GT(bytes.size(), 20'000u);
        if (std::string(c.comes_out).ends_with(".png")) {
            ASSERT_EQ(bytes.substr(1, 3), "PNG");
            EXPECT_EQ(big_endian(bytes, 16), 1200u);
            EXPECT_EQ(big_endian(bytes, 20), 1125u) << "five panels, the fifth around the stop at slot 0";
        } else {
            EXPECT_TRUE(bytes.starts_with("<?xml")) << bytes.substr(0, 40);
            EXPECT_NE(bytes.find("width=\"1200\" height=\"1125\""), std::string::npos);
            EXPECT_NE(bytes.find("</svg>"), std::string::npos) << "complete";
        }
    }
}

struct refusal_case {
    const char* name;
    std::vector<std::string> args;  // "DIR/" stands for the test's folder
    int status;
    const char* message;  // what standard error starts with, DIR/ for the folder
};

std::string in_folder(const std::string& text, const e2e::temp_dir& dir) {
    std::string out = text;
    for (std::size_t at; (at = out.find("DIR/")) != std::string::npos;) out.replace(at, 4, dir.file(""));
    return out;
}

const std::string header = "karussell-trace 1 writer leitpult clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0\n";

// A short run: energy 40, then the slot stepping from 5 to 30 within a quarter second.
std::string short_run() {
    std::string text = header + "100 pc 65 command e energy\n100 pc 28 argument e energy 40\n";
    for (int slot = 5; slot <= 30; ++slot) {
        const std::string at = std::to_string(1000 + slot * 10'000);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", slot);
        text += at + " pc 77 request w slot\n" + at + " mc " + hex + " reply w slot " + std::to_string(slot) + "\n";
    }
    return text;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class Refusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Refusal, IsToldWithTheReason) {
    e2e::temp_dir dir;
    write(dir.file("not-a-trace"), "hello\n");
    write(dir.file("empty"), "");
    write(dir.file("run.trace"), short_run());
    write(dir.file("run.png"), short_run());
    std::filesystem::create_hard_link(dir.file("run.trace"), dir.file("linked.csv"));
    std::filesystem::create_symlink(dir.file("run.trace"), dir.file("symlinked.csv"));
    write(dir.file("huge"), short_run() + "9000000000000000000 mark timeout\n");
    write(dir.file("most-negative"), short_run() + "-9223372036854775808 mark timeout\n");
    write(dir.file("one-request"), header + "100 pc 77 request w slot\n");
    write(dir.file("escapes"),
          header + "\x1b]0;owned\x07\x1b[2J\\ and then some more words, " + std::string(200, 'x') + "\n");
    write(dir.file("long-line"), header + std::string(1 << 20, 'y') + "\n");
    mkfifo(dir.file("fifo.png").c_str(), 0600);
    std::filesystem::create_directory(dir.file("folder.png"));
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) args.push_back(in_folder(a, dir));
    std::string errors;
    EXPECT_EQ(plot(args, dir, &errors), GetParam().status);
    EXPECT_TRUE(errors.starts_with(in_folder(GetParam().message, dir))) << errors;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.png"))) << "no picture left behind";
    EXPECT_EQ(e2e::read_file(dir.file("run.trace")), short_run()) << "the trace as it was";
    EXPECT_EQ(e2e::read_file(dir.file("run.png")), short_run());
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("")))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "a temporary file left: " << entry.path();
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo.png"))) << "the FIFO as it was";
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder.png"))) << "the folder as it was";
}

// A bad line is shown as 80 characters at most, with the control bytes escaped: the terminal
// that shows the message gets no escape sequence and no megabyte of text.
const char* const escaped_line =
    "karussell-plot: DIR/escapes: line 2: not a line of a trace: "
    "\\x1b]0;owned\\x07\\x1b[2J\\\\ and then some more words, xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\n";

INSTANTIATE_TEST_SUITE_P(
    Arguments, Refusal,
    ::testing::Values(
        refusal_case{"NoTrace", {}, 2, "karussell-plot: which trace? name its file\nTry 'karussell-plot --help'"},
        refusal_case{"MissingTrace", {"DIR/missing"}, 2, "karussell-plot: DIR/missing: No such file or directory\n"},
        refusal_case{"NotATrace",
                     {"DIR/not-a-trace", "-o", "DIR/out.png"},
                     2,
                     "karussell-plot: DIR/not-a-trace: line 1: not a line of a trace: hello\n"},
        refusal_case{"EmptyTrace",
                     {"DIR/empty", "-o", "DIR/out.png"},
                     2,
                     "karussell-plot: DIR/empty: no bytes on the line in it\n"},
        refusal_case{"OtherPicture",
                     {"DIR/empty", "-o", "DIR/out.gif"},
                     2,
                     "karussell-plot: DIR/out.gif: the picture's name ends in .png or .svg\n"},
        refusal_case{"UnknownOption", {"--colour", "DIR/empty"}, 2, "karussell-plot: unknown option '--colour'\n"},
        refusal_case{"PictureWithoutName", {"DIR/empty", "-o"}, 2, "karussell-plot: -o needs a value\n"},
        refusal_case{"CsvWithEmptyName", {"DIR/empty", "--csv="}, 2, "karussell-plot: --csv needs a value\n"},
        refusal_case{"PictureInNoFolder",
                     {"DIR/run.trace", "-o", "DIR/nonexist/out.png"},
                     2,
                     "karussell-plot: DIR/nonexist/out.png: No such file or directory\n"},
        refusal_case{"PictureIsTheTrace",
                     {"DIR/run.png", "-o", "DIR/run.png"},
                     2,
                     "karussell-plot: DIR/run.png: the same file as DIR/run.png\n"},
        refusal_case{"CsvIsTheTrace",
                     {"DIR/run.trace", "-o", "DIR/out.png", "--csv", "DIR/run.trace"},
                     2,
                     "karussell-plot: DIR/run.trace: the same file as DIR/run.trace\n"},
        refusal_case{"CsvIsAHardLinkOfTheTrace",
                     {"DIR/run.trace", "-o", "DIR/out.png", "--csv", "DIR/linked.csv"},
                     2,
                     "karussell-plot: DIR/linked.csv: the same file as DIR/run.trace\n"},
        refusal_case{"CsvIsALinkToTheTrace",
                     {"DIR/run.trace", "-o", "DIR/out.png", "--csv", "DIR/symlinked.csv"},
                     2,
                     "karussell-plot: DIR/symlinked.csv: the same file as DIR/run.trace\n"},
        refusal_case{"CsvIsThePicture",
                     {"DIR/run.trace", "-o", "DIR/out.png", "--csv", "DIR/out.png"},
                     2,
                     "karussell-plot: DIR/out.png: the same file as DIR/out.png\n"},
        // Outputs that are no regular files, refused before the trace is read.
        refusal_case{"PictureIsAFifo",
                     {"DIR/run.trace", "-o", "DIR/fifo.png"},
                     2,
                     "karussell-plot: DIR/fifo.png: not a regular file\n"},
        refusal_case{"PictureIsAFolder",
                     {"DIR/run.trace", "-o", "DIR/folder.png"},
                     2,
                     "karussell-plot: DIR/folder.png: not a regular file\n"},
        refusal_case{"CsvIsAFifo",
                     {"DIR/run.trace", "-o", "DIR/out.png", "--csv", "DIR/fifo.png"},
                     2,
                     "karussell-plot: DIR/fifo.png: not a regular file\n"},
        refusal_case{"CsvIsAFolder",
                     {"DIR/run.trace", "-o", "DIR/out.png", "--csv", "DIR/folder.png"},
                     2,
                     "karussell-plot: DIR/folder.png: not a regular file\n"},
        refusal_case{"HugeTime",
                     {"DIR/huge", "-o", "DIR/out.png"},
                     2,
                     "karussell-plot: DIR/huge: line 56: the time 9000000000000000000 us is more than 30 days from "
                     "the run's start\n"},
        refusal_case{"MostNegativeTime",
                     {"DIR/most-negative", "-o", "DIR/out.png"},
                     2,
                     "karussell-plot: DIR/most-negative: line 56: the time -9223372036854775808 us is more than 30 "
                     "days from the run's start\n"},
        refusal_case{"NothingToDraw",
                     {"DIR/one-request", "-o", "DIR/out.png"},
                     2,
                     "karussell-plot: DIR/one-request: nothing to draw: the bytes on the line give neither a slot "
                     "nor a command\n"},
        refusal_case{"BadLineEscaped", {"DIR/escapes", "-o", "DIR/out.png"}, 2, escaped_line},
        refusal_case{"LongBadLineCut",
                     {"DIR/long-line", "-o", "DIR/out.png"},
                     2,
                     "karussell-plot: DIR/long-line: line 2: longer than any line of a trace: yyyyyyyyyyyyyyyyyyyy"
                     "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy...\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stand-in for gnuplot, first on the PATH, that runs the shell script body.
std::string fake_gnuplot(const e2e::temp_dir& dir, const std::string& body) {
    std::filesystem::create_directories(dir.file("bin"));
    write(dir.file("bin/gnuplot"), "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(dir.file("bin/gnuplot"), std::filesystem::perms::owner_all);
    return "PATH=" + dir.file("bin") + ":/usr/bin:/bin";
}

// The folder for gnuplot's files, to see that it goes.
std::string work_folder(const e2e::temp_dir& dir) {
    std::filesystem::create_directories(dir.file("work"));
    return "TMPDIR=" + dir.file("work");
}

bool is_empty_folder(const std::string& path) { return std::filesystem::is_empty(path); }

std::vector<std::string> hidden_files(const e2e::temp_dir& dir) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("")))
        if (entry.path().filename().string()[0] == '.') found.push_back(entry.path().filename());
    return found;
}

// A device given as an output, by its name or through a link, is refused before anything is drawn, and as root
// is not replaced either: a copy of /dev/null of the test's own stands for it, so that a fault of the check cannot
// replace the PC's own.
TEST(DeviceOutput, IsRefusedAndLeftAsItWas) {
    e2e::temp_dir dir;
    if (mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "a device node of the test's own needs root";
    std::filesystem::create_symlink(dir.file("null"), dir.file("null.png"));
    write(dir.file("run.trace"), short_run());
    for (const std::vector<std::string>& outputs : std::vector<std::vector<std::string>>{
             {"-o", dir.file("null.png")}, {"-o", dir.file("out.png"), "--csv", dir.file("null")}}) {
        std::vector<std::string> args = {dir.file("run.trace")};
        args.insert(args.end(), outputs.begin(), outputs.end());
        std::string errors;
        EXPECT_EQ(plot(args, dir, &errors), 2);
        EXPECT_EQ(errors, "karussell-plot: " + outputs.back() + ": not a regular file\n");
        EXPECT_TRUE(std::filesystem::is_character_file(dir.file("null"))) << "the device as it was";
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
        EXPECT_EQ(hidden_files(dir), std::vector<std::string>{});
    }
}

struct failed_gnuplot_case {
    const char* name;
    const char* script;  // the stand-in's body; nullptr: no gnuplot on the PATH
    const char* message;
};

class FailedGnuplot : public ::testing::TestWithParam<failed_gnuplot_case> {};

// A picture that did not come out leaves the file of that name as it was, and nothing beside it.
TEST_P(FailedGnuplot, LeavesTheExistingPictureAsItWas) {
    e2e::temp_dir dir;
    write(dir.file("run.trace"), short_run());
    write(dir.file("run.png"), "the picture of the day before");
    const std::string path = GetParam().script ? fake_gnuplot(dir, GetParam().script) : "PATH=" + dir.file("none");
    std::string errors;
    EXPECT_EQ(plot({dir.file("run.trace"), "-o", dir.file("run.png")}, dir, &errors, {path, work_folder(dir)}), 1);
    EXPECT_EQ(errors, "karussell-plot: " + dir.file("run.png") + ": " + GetParam().message + "\n");
    EXPECT_EQ(e2e::read_file(dir.file("run.png")), "the picture of the day before");
    EXPECT_EQ(hidden_files(dir), std::vector<std::string>{});
    EXPECT_TRUE(is_empty_folder(dir.file("work")));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FailedGnuplot,
    ::testing::Values(failed_gnuplot_case{"Fails", "echo half a picture; exit 1", "gnuplot ended with status 1"},
                      failed_gnuplot_case{"Crashes", "echo half a picture; kill -SEGV $$",
                                          "gnuplot ended by signal 11"},
                      failed_gnuplot_case{"Missing", nullptr, "gnuplot not found (Debian's package gnuplot-nox)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ended or a zombie that its new parent has not reaped yet.
bool has_ended(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.substr(name_end + 2, 1) == "Z";
}

class LeaveSignal : public ::testing::TestWithParam<int> {};

// A leave signal or a crash while gnuplot draws: gnuplot ends, its folder and the half-written
// picture go, the picture of that name stays as it was, and the status tells the signal.
TEST_P(LeaveSignal, EndsGnuplotAndLeavesNothingBehind) {
    e2e::temp_dir dir;
    write(dir.file("run.trace"), short_run());
    write(dir.file("run.png"), "the picture of the day before");
    const std::string path =
        fake_gnuplot(dir, "echo $$ > " + dir.file("gnuplot.pid") + "\necho half a picture\nexec sleep 30");
    e2e::process tool({e2e::program("karussell-plot"), dir.file("run.trace"), "-o", dir.file("run.png")}, dir,
                      {path, work_folder(dir)});
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::read_file(dir.file("gnuplot.pid")).ends_with("\n"); }, 10s));
    const pid_t gnuplot = std::stoi(e2e::read_file(dir.file("gnuplot.pid")));
    tool.signal(GetParam());
    EXPECT_EQ(tool.wait(10s), 128 + GetParam());
    EXPECT_EQ(tool.errors(), "");
    EXPECT_TRUE(e2e::wait_until([&] { return has_ended(gnuplot); }, 5s)) << "gnuplot still runs";
    EXPECT_EQ(e2e::read_file(dir.file("run.png")), "the picture of the day before");
    EXPECT_EQ(hidden_files(dir), std::vector<std::string>{});
    EXPECT_TRUE(is_empty_folder(dir.file("work")));
}

INSTANTIATE_TEST_SUITE_P(Signals, LeaveSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGSEGV),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A CSV written over a longer file holds exactly the CSV, and a picture over a longer file is
// the picture alone.
TEST(Outputs, OverLongerFilesHoldExactlyTheirContent) {
    e2e::temp_dir dir;
    write(dir.file("run.trace"), short_run());
    ASSERT_EQ(plot({dir.file("run.trace"), "-o", dir.file("fresh.svg"), "--csv", dir.file("fresh.csv")}, dir), 0);
    write(dir.file("run.csv"), std::string(1 << 20, 'x'));
    write(dir.file("run.svg"), std::string(1 << 22, 'x'));
    ASSERT_EQ(plot({dir.file("run.trace"), "-o", dir.file("run.svg"), "--csv", dir.file("run.csv")}, dir), 0);
    EXPECT_EQ(e2e::read_file(dir.file("run.csv")), e2e::read_file(dir.file("fresh.csv")));
    EXPECT_EQ(e2e::read_file(dir.file("run.svg")), e2e::read_file(dir.file("fresh.svg")));
}

// A name made to break out of gnuplot's quotes runs nothing: gnuplot's system() would make the
// file $TOUCHED, and a script it cannot read would fill standard error. The SVG carries the kept
// name.
TEST(Title, IsTheSanitisedNameAndRunsNothing) {
    e2e::temp_dir dir;
    const std::string name = "a\";system(\"touch $TOUCHED\");print \"b.trace";
    write(dir.file(name), short_run());
    std::string errors;
    EXPECT_EQ(plot({dir.file(name), "-o", dir.file("run.svg")}, dir, &errors, {"TOUCHED=" + dir.file("touched")}), 0);
    EXPECT_EQ(errors, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("touched")));
    const std::string svg = e2e::read_file(dir.file("run.svg"));
    EXPECT_NE(svg.find("<title>Karussell: a__system__touch__TOUCHED___print__b.trace</title>"), std::string::npos)
        << svg.substr(0, 600);
    EXPECT_EQ(svg.find("Gnuplot</title>"), std::string::npos);
}

// The run drawn is the log's last with bytes; its header dates it, not the header of a later run
// that has none (a simulator started again that no panel reached).
TEST(Title, NamesTheStartOfTheRunDrawn) {
    e2e::temp_dir dir;
    const std::string dated =
        "karussell-trace 2 writer mc_simulator clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 "
        "wall_clock 2026-12-25T21:40:12.123Z\n";
    const std::string later =
        "karussell-trace 2 writer mc_simulator clock_ns 9 carry_to_panel_ns 0 carry_from_panel_ns 0 "
        "wall_clock 2026-12-26T08:00:00.000Z\n";
    write(dir.file("run.log"), dated + short_run().substr(header.size()) + later + "5 note serving /dev/pts/9\n");
    ASSERT_EQ(plot({dir.file("run.log"), "-o", dir.file("run.svg")}, dir), 0);
    const std::string svg = e2e::read_file(dir.file("run.svg"));
    EXPECT_NE(svg.find("<title>Karussell: run.log, 2026-12-25 21:40:12 UTC</title>"), std::string::npos)
        << svg.substr(0, 600);
    EXPECT_NE(svg.find(">Karussell: run.log, 2026-12-25 21:40:12 UTC</text>"), std::string::npos)
        << "the picture's own title";
}

struct drawable_case {
    const char* name;
    std::string trace;
};

class Drawable : public ::testing::TestWithParam<drawable_case> {};

// Runs with little in them are drawn, and gnuplot has nothing to say about them.
TEST_P(Drawable, IsDrawnWithoutAWord) {
    e2e::temp_dir dir;
    write(dir.file("run.trace"), GetParam().trace);
    for (const char* picture : {"run.png", "run.svg"}) {
        std::string errors;
        EXPECT_EQ(plot({dir.file("run.trace"), "-o", dir.file(picture)}, dir, &errors), 0) << picture;
        EXPECT_EQ(errors, "") << picture;
        EXPECT_GT(e2e::read_file(dir.file(picture)).size(), 10'000u) << picture;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Drawable,
    ::testing::Values(
        drawable_case{"AllAtOneInstant", header + "100 pc 77 request w slot\n100 mc 05 reply w slot 5\n"
                                                  "100 pc 65 command e energy\n100 pc 28 argument e energy 40\n"
                                                  "100 pc 73 command s stop at slot 0\n"},
        drawable_case{"CommandsOnly", header + "100 pc 65 command e energy\n100 pc 28 argument e energy 40\n"
                                               "200 pc 6d command m direction\n200 pc 72 argument m direction r\n"},
        drawable_case{"SlotsOnly", short_run()},
        drawable_case{"OutOfRangeSlotOnly", header + "100 pc 77 request w slot\n100 mc c8 reply w slot ??\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The bytes the process has read so far, of all its files; -1 once it is gone.
long bytes_read_by(int pid) {
    const std::string io = e2e::read_file("/proc/" + std::to_string(pid) + "/io");
    const std::size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::stol(io.substr(at + 7));
}

// A trace that comes from a pipe (karussell-plot <(zcat trace.gz), a run still being written) with nothing more
// to come while the test holds the pipe: Ctrl-C ends the wait for it at once.
TEST(CtrlCWhileReading, EndsTheWaitForAPipe) {
    e2e::temp_dir dir;
    const std::string fifo = dir.file("trace");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int feed = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // the pipe never ends while the test holds it
    ASSERT_GE(feed, 0);
    const std::string lines = short_run();
    ASSERT_TRUE(e2e::write_all(feed, lines));
    e2e::process tool({e2e::program("karussell-plot"), fifo, "-o", dir.file("out.png")}, dir);
    EXPECT_TRUE(e2e::wait_until([&] { return bytes_read_by(tool.pid()) >= static_cast<long>(lines.size()); }, 10s,
                                5ms))
        << "karussell-plot reads the trace";
    std::this_thread::sleep_for(100ms);
    tool.signal(SIGINT);
    const std::optional<int> status = tool.wait(5s);
    close(feed);
    ASSERT_TRUE(status.has_value()) << "karussell-plot still waits for the pipe";
    EXPECT_EQ(*status, 128 + SIGINT);
    EXPECT_EQ(tool.errors(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
    EXPECT_EQ(hidden_files(dir), std::vector<std::string>{});
}

// A long trace in a file: Ctrl-C once 1 MiB of its 32 MiB is read ends the reading there, not at the file's end.
TEST(CtrlCWhileReading, EndsTheReadingOfALongFile) {
    e2e::temp_dir dir;
    const std::string path = dir.file("long.trace");
    std::string block;
    while (block.size() < 64 * 1024) block += "300000 pc 77 request w slot\n300000 mc 1e reply w slot 30\n";
    {
        std::ofstream out(path, std::ios::binary);
        out << short_run();
        for (int i = 0; i < 512; ++i) out << block;
    }
    const long size = static_cast<long>(std::filesystem::file_size(path));
    e2e::process tool({e2e::program("karussell-plot"), path, "-o", dir.file("out.png")}, dir);
    EXPECT_TRUE(e2e::wait_until([&] { return bytes_read_by(tool.pid()) >= 1024 * 1024; }, 20s, 1ms))
        << "karussell-plot reads the trace";
    tool.signal(SIGINT);
    long most_read = 0;
    while (tool.running()) most_read = std::max(most_read, bytes_read_by(tool.pid()));
    EXPECT_LT(most_read, size / 2) << "read on after Ctrl-C";
    EXPECT_EQ(tool.wait(1s), 128 + SIGINT);
    EXPECT_EQ(tool.errors(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.png")));
}

}  // namespace
