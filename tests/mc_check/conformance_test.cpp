// SPDX-License-Identifier: GPL-2.0-or-later
// The built mc_check against the simulated MC: with no fault every promise is kept; each fault
// mode breaks the promises it breaks and no other; an MC at another speed is named as such; a
// signal in the middle of the motor checks switches the motor off; and the answer n keeps the
// motor still. What went over the line comes from the simulator's log.

#include "mc_check/flood_watch.h"
#include "tests/support/child_process.h"
#include "tests/support/line_writes.h"
#include "tests/support/mc_stand_in.h"
#include "tests/support/panel_commands.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/terminal_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

using namespace std::chrono_literals;

namespace {

// A full check takes some seconds; a busy machine under the sanitizers may take a few times that.
constexpr auto CHECK_TIME = 90s;

const std::set<int> ALL_PROMISES = {1, 2, 3, 4, 5, 6, 7, 8};
const std::set<int> QUICK_PROMISES = {1, 2, 3, 4, 8};

using command = std::vector<std::uint8_t>;

std::vector<std::string> check_args(const std::string& device, bool quick) {
    std::vector<std::string> args = {e2e::program("mc_check"), "--port", device};
    if (quick) args.push_back("--quick");
    return args;
}

// A check against a simulator with the options, the answer typed on its standard input.
struct check_run {
    std::optional<int> status;
    std::string out, err;
    std::vector<command> commands;                              // the commands the MC received, requests left out
    std::vector<e2e::line_traffic::command> commands_at_slots;  // the same with the slot read before each

    // Promise number to kept, as the report's lines "N PASS  ..." and "N FAIL  ..." give them.
    std::map<int, bool> verdicts() const {
        std::map<int, bool> found;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            const bool numbered = line.size() > 8 && line[0] >= '1' && line[0] <= '8' && line[1] == ' ';
            if (numbered && (line.compare(2, 6, "PASS  ") == 0 || line.compare(2, 6, "FAIL  ") == 0))
                found[line[0] - '0'] = line.compare(2, 4, "PASS") == 0;
        }
        return found;
    }
    std::set<int> judged() const {
        std::set<int> promises;
        for (const auto& [promise, kept] : verdicts()) promises.insert(promise);
        return promises;
    }
    std::set<int> broken() const {
        std::set<int> promises;
        for (const auto& [promise, kept] : verdicts())
            if (!kept) promises.insert(promise);
        return promises;
    }
    bool turned_the_motor() const {
        return std::any_of(commands.begin(), commands.end(), [](const command& c) {
            return c[0] == 'm' || c[0] == 's' || (c[0] == 'e' && c.size() == 2 && c[1] != 0);
        });
    }
};

std::vector<command> commands_of(const e2e::line_traffic& traffic) {
    std::vector<command> commands;
    for (const auto& c : traffic.commands) commands.push_back(c.bytes);
    return commands;
}

// A check started against a simulator with the fault, the answer typed on its standard input.
class started_check {
public:
    started_check(const std::vector<std::string>& fault, bool quick, const std::string& answer)
        : sim_(e2e::start_simulator(with_log(fault), dir_)), check_(check_args(sim_.device, quick), dir_) {
        check_.type(answer);
        check_.close_input();
    }

    // Waits for the check's end, stops the simulator and reads back the line.
    check_run finish() {
        check_run run;
        run.status = check_.wait(CHECK_TIME);
        run.out = check_.output();
        run.err = check_.errors();
        sim_.stop();
        const e2e::line_traffic traffic = e2e::read_traffic(dir_.file("line.log"));
        run.commands = commands_of(traffic);
        run.commands_at_slots = traffic.commands;
        return run;
    }

private:
    std::vector<std::string> with_log(std::vector<std::string> options) const {
        options.insert(options.end(), {"--log", dir_.file("line.log")});
        return options;
    }

    e2e::temp_dir dir_;
    e2e::running_simulator sim_;
    e2e::process check_;
};

check_run run_check(const std::vector<std::string>& fault, bool quick, const std::string& answer = "j\n") {
    return started_check(fault, quick, answer).finish();
}

std::string describe(const check_run& run) { return "report:\n" + run.out + "errors:\n" + run.err; }

// The figures at the panel's pace: requests and seconds.
std::pair<int, double> pace_of(const check_run& run) {
    const std::string figures = "at the panel's pace: ";
    const std::size_t at = run.out.find(figures);
    if (at == std::string::npos) return {0, 0};
    std::istringstream in(run.out.substr(at + figures.size()));
    int requests = 0;
    std::string word;
    double seconds = 0;
    in >> requests >> word >> word >> seconds;
    return {requests, seconds};
}

struct fault_case {
    const char* name;
    std::vector<std::string> fault;  // the simulator's options
    bool quick;
    std::set<int> broken;
    std::vector<std::string> evidence;  // texts the report holds
    bool turns_the_motor;               // only after a j, and only for an MC that answers in time
    bool line_stays = true;             // false: the simulator hangs the line up
    double load_seconds = 0;            // the round at the panel's pace took these seconds, when not 0
};

void expect_broken_as_told(const fault_case& c, const check_run& run) {
    ASSERT_TRUE(run.status.has_value()) << "the check ends\n" << describe(run);
    // A line that went away is a failed check, though every promise seen was kept.
    EXPECT_EQ(*run.status, c.broken.empty() && c.line_stays ? 0 : 1) << describe(run);
    EXPECT_EQ(run.judged(), c.quick ? QUICK_PROMISES : ALL_PROMISES) << describe(run);
    EXPECT_EQ(run.broken(), c.broken) << describe(run);
    for (const std::string& text : c.evidence)
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << describe(run);
    if (c.load_seconds > 0) {
        EXPECT_NEAR(pace_of(run).second, c.load_seconds, 0.1) << describe(run);
    }
    EXPECT_EQ(run.turned_the_motor(), c.turns_the_motor) << describe(run);
    if (c.line_stays) {
        ASSERT_FALSE(run.commands.empty());
        EXPECT_EQ(run.commands.back(), (command{'e', 0})) << "energy 0 is the last command";
    }
}

// clang-format off
const fault_case FAULTS[] = {
    fault_case{"None", {}, false, {},
               {"8 of 8 promises kept", "95 -> 0 seen", "at rest at slot 0", "the MC keeps the protocol",
                "at the panel's pace: 9000 requests in ",
                "\n9000 requests at full speed, as the panel makes them (at most 30 s) ...\n",
                "\nturning left at 30 % energy ...\n", "\n's': stopping at slot 0 with the panel's ramp ...\n"},
               true},
    fault_case{"NoneQuick", {}, true, {},
               {"5 of 5 promises kept", "not checked (--quick)", "at the panel's pace: 3000 requests in "}, false},
    // The panel times out after 2002 requests: an MC that a few hundred requests do not bring
    // down must still be found out by those at the panel's pace.
    fault_case{"SilentAfterThePanelsFirst2000", {"--silent-after", "2000"}, false, {1, 3, 5, 6, 7},
               {"2000 requests were answered, then no reply in 3 s", "at the panel's pace: "}, false},
    fault_case{"SilentAfterThePanelsFirst2000Quick", {"--silent-after", "2000"}, true, {1, 3},
               {"2000 requests were answered, then no reply in 3 s"}, false},
    fault_case{"SilentAfter", {"--silent-after", "20"}, true, {1, 3},
               {"1 unanswered after 3 s", "silence after 'l': 20 requests were answered"}, false},
    fault_case{"ReplyDelay", {"--reply-delay", "2500"}, true, {1, 3},
               {"1 late: after 2.5", "late replies: 'w' after 2.5"}, false},
    // Without --quick: the motor promises cannot be checked with an MC that answers late, and
    // the motor is not turned.
    fault_case{"ReplyDelayNotQuick", {"--reply-delay", "2500"}, false, {1, 3, 5, 6, 7},
               {"5 FAIL  not checked: the MC does not answer every request in time"}, false},
    fault_case{"BadSlots", {"--bad-slots"}, false, {2}, {"outside: 0x"}, true},
    fault_case{"BadDirection", {"--bad-direction"}, false, {3}, {"neither 'r' nor 'l': 0x"}, true},
    fault_case{"Chatter", {"--chatter"}, false, {4}, {"bytes nobody asked for: "}, true},
    // An MC that answers in time but slowly: the round at the panel's pace ends at its cap.
    fault_case{"SlowButInTimeQuick", {"--reply-delay", "10"}, true, {}, {"5 of 5 promises kept"}, false, true, 15.0},
    // 323 requests in rounds before it: the figures count each request answered up to the loss,
    // and not the one it cut short.
    fault_case{"HangupAtThePanelsPace", {"--hangup-after", "1000"}, true, {},
               {"at the panel's pace: 677 requests in ", "then 1 lost when the line went away"}, false, false},
    // A hang-up is no silence: the check knows at once that the line went away.
    fault_case{"HangupAfter", {"--hangup-after", "40"}, true, {},
               {"diagnosis: the line went away after 40 requests were answered", "lost when the line went away"},
               false, false},
    // 123 requests in rounds and 9000 at the panel's pace before the motor turns, some 50 until
    // it has turned left: silence while it coasts to a standstill, and the timeout's way out
    // switches it off.
    fault_case{"SilentWhileTheMotorTurns", {"--silent-after", "9173"}, false, {1, 3, 5, 7},
               {"(the MC stopped answering during the motor checks)"}, true},
};
// clang-format on

// The panel lowers the energy to 25 % nearer than 5 slots before slot 0 and to 20 % nearer than
// 3, and switches it off at slot 0: each step at the first slot read within its reach.
void expect_the_ramp_at_its_slots(const check_run& run) {
    const auto stop = std::find_if(run.commands_at_slots.begin(), run.commands_at_slots.end(),
                                   [](const auto& c) { return c.bytes == command{'s'}; });
    ASSERT_NE(stop, run.commands_at_slots.end());
    int steps = 0;
    for (auto c = stop + 1; c != run.commands_at_slots.end() && c->bytes[0] == 'e'; ++c) {
        SCOPED_TRACE("energy " + std::to_string(c->bytes[1]) + " at slot " + std::to_string(c->last_slot));
        ++steps;
        switch (c->bytes[1]) {
        case 25: EXPECT_TRUE(c->last_slot >= 92 && c->last_slot <= 93); break;
        case 20: EXPECT_TRUE(c->last_slot >= 94 && c->last_slot <= 95); break;
        case 0: EXPECT_EQ(c->last_slot, 0); break;
        default: ADD_FAILURE() << "no step of the ramp";
        }
    }
    EXPECT_GE(steps, 2) << "a step down and energy 0 at slot 0";
}

// The checks run side by side, each against a simulator of its own: they wait on the carousel's
// real time and take next to no processor time.
TEST(McCheckFaults, EachBreaksItsPromisesAndNoOtherWithTheEvidence) {
    std::vector<std::unique_ptr<started_check>> checks;
    for (const fault_case& c : FAULTS) checks.push_back(std::make_unique<started_check>(c.fault, c.quick, "j\n"));
    for (std::size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(FAULTS[i].name);
        const check_run run = checks[i]->finish();
        expect_broken_as_told(FAULTS[i], run);
        if (FAULTS[i].turns_the_motor && FAULTS[i].broken.empty()) expect_the_ramp_at_its_slots(run);
    }
}

// The MC at 19200 baud: its replies at 57600 are garbage, and among the common speeds 19200 is
// the one that answers sensibly. The motor is not turned for an MC that is not understood.
TEST(McCheckSpeed, IsDiagnosedWithTheSpeedThatAnswers) {
    const check_run run = run_check({"--baud", "19200"}, false);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_NE(run.out.find("diagnosis: speed mismatch: at 57600 baud the replies are garbage"), std::string::npos)
        << describe(run);
    EXPECT_NE(run.out.find("at 19200 baud the MC answers sensibly ('l' -> 'r', 'w' -> 0, 'l' -> 'r')"),
              std::string::npos)
        << describe(run);
    EXPECT_TRUE(run.broken().count(3)) << describe(run);
    EXPECT_NE(run.out.find("(promise 4), following from the speed mismatch above"), std::string::npos)
        << "the bytes behind each reply are told as the mismatch's\n"
        << describe(run);
    EXPECT_FALSE(run.turned_the_motor());
    EXPECT_EQ(run.err.find("(j/n)"), std::string::npos) << "no question for a motor that is not to turn";
    EXPECT_EQ(run.commands.back(), (command{'e', 0}));
}

TEST(McCheckAnswer, NKeepsTheMotorStillAndChecksTheRest) {
    const check_run run = run_check({}, false, "x\nn\n");
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.judged(), QUICK_PROMISES) << describe(run);
    EXPECT_NE(run.out.find("not checked (the answer was not j)"), std::string::npos) << describe(run);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '?'), 2) << "asked again after x:\n" << run.err;
    EXPECT_FALSE(run.turned_the_motor());
}

// Only a line that holds j alone, spaces aside, is a j: the whole line is read, however long,
// and whatever it ends with. Each is asked again and answered n.
TEST(McCheckAnswer, ALineThatIsNotJAloneIsNoJ) {
    const std::vector<std::string> lines = {std::string(63, 'x') + "j", std::string(100000, 'x') + "j", "jj", "j x",
                                            "ja"};
    std::vector<std::unique_ptr<started_check>> checks;
    for (const std::string& line : lines)
        checks.push_back(std::make_unique<started_check>(std::vector<std::string>{}, false, line + "\nn\n"));
    for (std::size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(lines[i].substr(0, 70));
        const check_run run = checks[i]->finish();
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_FALSE(run.turned_the_motor()) << describe(run);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '?'), 2) << "asked again";
    }
}

// A second check on a line that the first one holds is refused, as a second panel is: both
// take the line for themselves the panel's way.
TEST(McCheckLine, IsHeldForOneCheckAlone) {
    e2e::temp_dir dir;
    e2e::running_simulator sim = e2e::start_simulator({}, dir);
    e2e::process first(check_args(sim.device, false), dir);
    ASSERT_TRUE(e2e::wait_until([&] { return first.errors().find("(j/n)? ") != std::string::npos; }, 30s))
        << first.errors();
    e2e::process second(check_args(sim.device, true), dir);
    EXPECT_EQ(second.wait(10s), 2);
    const std::string holder = "mc_check: " + sim.device + ": in use by mc_check (pid ";
    EXPECT_EQ(second.errors().rfind(holder, 0), 0u) << second.errors();
    first.type("n\n");
    EXPECT_EQ(first.wait(CHECK_TIME), 0) << first.output();
}

// The speed of the line as each energy 0 was written, both of its bytes 8N1 at one speed; B0 for
// one written otherwise.
std::vector<speed_t> energy_0_speeds(const std::vector<e2e::line_write>& writes) {
    std::vector<speed_t> speeds;
    std::size_t i = 0;
    while (i < writes.size()) {
        const std::size_t length = command_length(static_cast<std::uint8_t>(writes[i].byte));
        if (length == 2 && i + 1 < writes.size() && writes[i].byte == 'e' && writes[i + 1].byte == 0) {
            const auto eight_n_one = [](const e2e::line_write& w) {
                return (w.cflag & (CSIZE | PARENB | CSTOPB)) == CS8;
            };
            const bool as_one =
                writes[i].speed == writes[i + 1].speed && eight_n_one(writes[i]) && eight_n_one(writes[i + 1]);
            speeds.push_back(as_one ? writes[i].speed : B0);
        }
        i += length;
    }
    return speeds;
}

// The environment that has the check's writes to the device recorded in the file.
std::vector<std::string> recording_writes(const std::string& device, const std::string& file) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The sanitizers' runtime must come first among the libraries, unless told otherwise.
    return {
        std::string("LD_PRELOAD=") + LINE_WRITES_LIBRARY, std::string(e2e::LINE_WRITES_DEVICE) + "=" + device,
        std::string(e2e::LINE_WRITES_FILE) + "=" + file,
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

// While the check holds the line it is the panel's: raw, 57600 baud 8N1, no flow control, the
// modem lines not watched; at the end it is given back as it was found.
TEST(McCheckLine, IsSetAsThePanelSetsItAndGivenBack) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    const termios before = mc.slave_settings();
    const std::string writes = dir.file("writes");
    e2e::process check(check_args(mc.device(), false), dir, recording_writes(mc.device(), writes));
    ASSERT_TRUE(e2e::wait_until([&] { return check.errors().find("(j/n)? ") != std::string::npos; }, 30s))
        << check.errors();
    const termios t = mc.slave_settings();
    EXPECT_EQ(cfgetospeed(&t), B57600);
    EXPECT_EQ(cfgetispeed(&t), B57600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    check.type("n\n");
    EXPECT_EQ(check.wait(CHECK_TIME), 0) << check.output();
    reliability::expect_terminal_restored(mc.slave_settings(), before, "the line");
    EXPECT_EQ(mc.commands().back(), (command{'e', 0}));
    const std::vector<speed_t> speeds = energy_0_speeds(e2e::read_line_writes(writes));
    ASSERT_FALSE(speeds.empty());
    EXPECT_EQ(speeds.back(), B57600) << "the last energy 0 goes out before the line is given back";
}

// An MC at 19200 baud is told energy 0 at its speed once the search has found it, and the way
// out's energy 0 goes out at the panel's speed again.
TEST(McCheckLine, SendsEachEnergy0AtTheSpeedItIsMeantFor) {
    e2e::temp_dir dir;
    std::atomic<e2e::mc_stand_in*> line{nullptr};
    const auto at_19200 = [&line] {
        const termios t = line.load()->slave_settings();
        return cfgetospeed(&t) == B19200;
    };
    e2e::mc_stand_in::script script;
    // At another speed the replies come as garbage.
    script.slot = [&](int) -> std::optional<std::uint8_t> { return at_19200() ? 0 : 0xe0; };
    script.direction = [&](int) -> std::optional<std::uint8_t> { return at_19200() ? 'r' : 0xe0; };
    e2e::mc_stand_in mc(script);
    line = &mc;
    const std::string writes = dir.file("writes");
    e2e::process check(check_args(mc.device(), false), dir, recording_writes(mc.device(), writes));
    check.close_input();
    EXPECT_EQ(check.wait(CHECK_TIME), 1) << check.output();
    EXPECT_NE(check.output().find("at 19200 baud the MC answers sensibly"), std::string::npos) << check.output();
    EXPECT_EQ(energy_0_speeds(e2e::read_line_writes(writes)), (std::vector<speed_t>{B19200, B57600}));
}

bool has_command(const std::string& log, const command& wanted) {
    const std::vector<command> commands = commands_of(e2e::read_traffic(log));
    return std::find(commands.begin(), commands.end(), wanted) != commands.end();
}

struct leave_case {
    const char* name;
    int sig;
    bool by_key;  // Ctrl-C typed on the terminal instead of a signal from outside
};

void PrintTo(const leave_case& c, std::ostream* out) { *out << c.name; }

class McCheckLeave : public ::testing::TestWithParam<leave_case> {};

// Once the motor turns at 30 %: energy 0 reaches the MC, and the status tells the signal.
TEST_P(McCheckLeave, DuringTheMotorChecksSwitchesTheMotorOffAndEndsWithTheSignalsStatus) {
    const leave_case& c = GetParam();
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
    reliability::terminal_process check(check_args(sim.device, false), dir.file("check.err"));
    check.type("j\n");
    ASSERT_TRUE(e2e::wait_until(
        [&] {
            return has_command(log, {'e', 30});
        },
        30s))
        << e2e::read_file(dir.file("check.err"));
    if (c.by_key)
        check.type("\x03");
    else
        check.signal(c.sig);
    EXPECT_EQ(check.wait(10s), 128 + c.sig);
    sim.stop();
    const std::vector<command> commands = commands_of(e2e::read_traffic(log));
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), (command{'e', 0})) << "energy 0 is the last command";
    const std::string report = check.output();
    if (c.sig == SIGSEGV) {
        EXPECT_EQ(report.find(" PASS  "), std::string::npos) << "a crash prints no verdicts";
    } else {
        // The promises judged before the motor turned keep their verdicts; the motor's are left open.
        for (const int promise : {1, 2, 3, 4, 8})
            EXPECT_NE(report.find(std::to_string(promise) + " PASS  "), std::string::npos) << promise << "\n" << report;
        for (const int promise : {5, 6, 7})
            EXPECT_NE(report.find(std::to_string(promise) + " ----  not checked: mc_check was interrupted"),
                      std::string::npos)
                << promise << "\n" << report;
        EXPECT_NE(report.find("5 of 8 promises kept, 3 not checked"), std::string::npos) << report;
        EXPECT_NE(e2e::read_file(dir.file("check.err")).find("mc_check: interrupted"), std::string::npos);
    }
    reliability::expect_terminal_restored(check);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, McCheckLeave, ::testing::Values(
    leave_case{"CtrlC", SIGINT, true},
    leave_case{"Sigterm", SIGTERM, false},
    leave_case{"Crash", SIGSEGV, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The commands in the bytes as the MC takes them, by position; a command still waiting for its
// arguments at the end is left out.
std::vector<command> commands_in(const std::vector<std::uint8_t>& bytes) {
    std::vector<command> commands;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = command_length(bytes[i]);
        if (i + length > bytes.size()) break;
        commands.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                              bytes.begin() + static_cast<std::ptrdiff_t>(i + length));
        i += length;
    }
    return commands;
}

bool stopped(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'T';
}

struct cut_case {
    const char* name;
    std::uint8_t command_byte;  // the crash comes right behind this command byte
    command finished;           // the command as the way out finishes it
};

void PrintTo(const cut_case& c, std::ostream* out) { *out << c.name; }

class McCheckCrash : public ::testing::TestWithParam<cut_case> {};

// The check is stopped right behind a command byte, made sure that its arguments are not on the
// line yet, and crashed there: the way out finishes the command with harmless arguments before
// its energy 0, which the MC would otherwise take for the arguments (after 'e': 101 % energy).
TEST_P(McCheckCrash, BetweenACommandAndItsArgumentsFinishesItThenSwitchesTheMotorOff) {
    const cut_case& c = GetParam();
    e2e::temp_dir dir;
    std::atomic<int> pid{-1};
    std::atomic<bool> crashed{false};
    std::unique_ptr<e2e::mc_stand_in> mc;
    e2e::mc_stand_in::script script;
    script.on_byte = [&](std::uint8_t byte, std::size_t place) {
        if (crashed || place != 0 || byte != c.command_byte || pid < 0) return;
        kill(pid, SIGSTOP);
        if (!e2e::wait_until([&] { return stopped(pid); }, 2s)) return;
        std::this_thread::sleep_for(20ms);  // a byte written before the stop is through by now
        if (mc->unread() == 0) {
            kill(pid, SIGSEGV);
            crashed = true;
        }
        kill(pid, SIGCONT);
    };
    mc = std::make_unique<e2e::mc_stand_in>(script);
    const std::string writes = dir.file("writes");
    e2e::process check(check_args(mc->device(), false), dir, recording_writes(mc->device(), writes));
    pid = check.pid();
    check.type("j\n");
    check.close_input();
    const std::optional<int> status = check.wait(CHECK_TIME);
    ASSERT_TRUE(crashed) << "the check was never caught with the command cut short\n" << check.output();
    EXPECT_EQ(status, 128 + SIGSEGV);
    const std::vector<command> commands = commands_in(mc->received());
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], c.finished);
    EXPECT_EQ(commands.back(), (command{'e', 0}));
    const std::vector<speed_t> speeds = energy_0_speeds(e2e::read_line_writes(writes));
    ASSERT_FALSE(speeds.empty());
    EXPECT_EQ(speeds.back(), B57600) << "the crash's energy 0 goes out before the line is given back";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cuts, McCheckCrash, ::testing::Values(
    cut_case{"TimeOfDay", 'u', {'u', 0, 0, 0}},
    cut_case{"Direction", 'm', {'m', 'r'}},  // the stand-in reports 'r'
    cut_case{"Energy", 'e', {'e', 0}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The high-water mark of the check's resident memory so far; 0 before it runs (a child that has
// not yet started the program has the test's memory) and once it is gone.
long memory_high_water_kb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool the_check = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:", 0) == 0) the_check = line.find("mc_check") != std::string::npos;
        if (line.rfind("VmHWM:", 0) == 0 && the_check) return std::stol(line.substr(6));
    }
    return 0;
}

struct flood_case {
    const char* name;
    int bytes_per_second;  // 0: as fast as the line takes them
    bool sigterm;          // a SIGTERM comes 100 ms into the flood
    bool from_the_start;   // the flood is on before the check opens the line, not from 'e' 30 on
};

void PrintTo(const flood_case& c, std::ostream* out) { *out << c.name; }

class McCheckFlood : public ::testing::TestWithParam<flood_case> {};

// An MC that answers well until the motor turns, and then sends bytes without end: the check
// ends within seconds, with the motor off, a finding of its rate and status 1, in bounded
// memory; a request to leave is taken at once. One that floods from the start never gets the
// motor turned.
TEST_P(McCheckFlood, IsAFindingThatEndsTheCheckWithTheMotorOff) {
    const flood_case& c = GetParam();
    e2e::temp_dir dir;
    using clock = std::chrono::steady_clock;
    std::atomic<bool> flooding{c.from_the_start}, turned{false};
    std::atomic<clock::rep> switched_on{clock::now().time_since_epoch().count()}, switched_off{0};
    e2e::mc_stand_in::script script;
    script.on_command = [&](const std::vector<std::uint8_t>& bytes) {
        const clock::rep at = clock::now().time_since_epoch().count();
        if (bytes == command{'e', 30}) turned = true;
        if (bytes == command{'e', 30} && !flooding) {
            switched_on = at;
            flooding = true;
        }
        if (bytes == command{'e', 0} && flooding && switched_off == 0) switched_off = at;
    };
    e2e::mc_stand_in mc(script);
    std::atomic<bool> done{false};
    std::thread flood([&] {
        while (!flooding && !done) std::this_thread::sleep_for(1ms);
        const auto start = clock::now();
        long sent = 0;
        while (!done) {
            if (c.bytes_per_second > 0) {
                const double due = std::chrono::duration<double>(clock::now() - start).count() * c.bytes_per_second;
                while (sent < static_cast<long>(due) && mc.send_unasked(0x55, 10ms)) ++sent;
                std::this_thread::sleep_for(1ms);
            } else {
                mc.send_unasked(0x55, 10ms);
            }
        }
    });
    e2e::process check(check_args(mc.device(), false), dir);
    check.type("j\n");
    check.close_input();
    if (c.sigterm) {
        e2e::wait_until([&] { return flooding.load(); }, 30s);
        std::this_thread::sleep_for(100ms);
        check.signal(SIGTERM);
    }
    // The peak of the program's own memory, which the rusage of a child does not give: it counts
    // the test's memory at the fork as well.
    long peak_kb = 0;
    e2e::wait_until(
        [&] {
            peak_kb = std::max(peak_kb, memory_high_water_kb(check.pid()));
            return !check.running();
        },
        CHECK_TIME, 10ms);
    const std::optional<int> status = check.wait(1s);
    const auto ended = clock::now();
    done = true;
    flood.join();
    ASSERT_TRUE(flooding) << check.output();
    EXPECT_EQ(status, c.sigterm ? 128 + SIGTERM : 1) << check.output() << check.errors();
    ASSERT_NE(switched_off, 0) << "energy 0 after the flood began";
    const double off_after = std::chrono::duration<double>(clock::duration(switched_off - switched_on)).count();
    // Found by its first hundred bytes, before its rate is measured and the report is made; one
    // from the start is timed from the test's start.
    const double off_within = c.sigterm ? 1.0 : c.from_the_start ? 3.0 : 0.1;
    EXPECT_LT(off_after, off_within) << "the motor ran on for " << off_after << " s";
    const double end_after =
        std::chrono::duration<double>(ended.time_since_epoch() - clock::duration(switched_on)).count();
    EXPECT_LT(end_after, 10.0) << "the check ended " << end_after << " s into the flood";
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, 64 * 1024) << "memory bounded";
    EXPECT_EQ(mc.commands().back(), (command{'e', 0}));
    EXPECT_EQ(turned, !c.from_the_start);
    if (!c.sigterm) {
        const char* cut_short = c.from_the_start ? "5 FAIL  not checked: the MC floods the line"
                                                 : "the MC flooded the line during the motor checks";
        EXPECT_NE(check.output().find(cut_short), std::string::npos) << check.output();
        const std::string finding = "diagnosis: the MC sends without being asked: ";
        const std::size_t at = check.output().find(finding);
        ASSERT_NE(at, std::string::npos) << check.output();
        const double rate = std::stod(check.output().substr(at + finding.size()));
        if (c.bytes_per_second > 0) {
            EXPECT_NEAR(rate, c.bytes_per_second, c.bytes_per_second * 0.25);
        }
        EXPECT_EQ(check.output().find("keeps the protocol"), std::string::npos);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Floods, McCheckFlood, ::testing::Values(
    flood_case{"AtTheLinesRate", 5760, false, false},
    flood_case{"AsFastAsItGoes", 0, false, false},
    flood_case{"WithSigterm", 5760, true, false},
    flood_case{"FromTheStart", 5760, false, true},
    flood_case{"FromTheStartAsFastAsItGoes", 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// When mc_check is to be stopped: once the MC has seen the command for the nth time, or that many
// requests.
struct stop_when {
    command seen;
    int nth;
    std::size_t requests;

    bool due(const e2e::line_traffic& traffic) const {
        if (traffic.requests.size() < requests) return false;
        const auto times = std::count_if(traffic.commands.begin(), traffic.commands.end(),
                                         [&](const auto& c) { return c.bytes == seen; });
        return seen.empty() || times >= nth;
    }
};

const stop_when AT_THE_QUESTION{};  // a point of its own: the question waits on the input
const stop_when IN_THE_ROUNDS{{}, 0, 100};
const stop_when AT_THE_PANELS_PACE{{}, 0, 1500};

stop_when turning(int nth) { return {{'e', 30}, nth, 0}; }

struct stop_case {
    const char* name;
    bool quick;
    int sig;  // SIGTSTP as Ctrl-Z sends it, or SIGSTOP, which cannot be caught
    std::vector<stop_when> stops;
    int status;
};

constexpr auto STOPPED_FOR = 4s;

struct stopped_run {
    check_run run;
    std::vector<command> before_each_stop;  // the last command the MC had when mc_check stood still
    std::vector<std::size_t> commands_at_each_stop;  // how many it had then
    std::string failure;
};

bool is_the_question(const stop_when& when) { return when.seen.empty() && when.requests == 0; }

// The check against a faultless simulator, stopped for STOPPED_FOR at each of the case's points;
// the answer j is typed once the question has been asked (again, after a stop there).
stopped_run run_stopped(const stop_case& c) {
    stopped_run result;
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
    e2e::process check(check_args(sim.device, c.quick), dir);
    const auto asked = [&] {
        const std::string errors = check.errors();
        return std::count(errors.begin(), errors.end(), '?');
    };
    bool answered = c.quick;
    for (const stop_when& when : c.stops) {
        if (!answered && !is_the_question(when)) {
            if (!e2e::wait_until([&] { return asked() >= 1; }, CHECK_TIME)) result.failure = "never asked";
            check.type("j\n");
            answered = true;
        }
        const bool due = is_the_question(when)
                             ? e2e::wait_until([&] { return asked() >= 1; }, CHECK_TIME)
                             : e2e::wait_until([&] { return when.due(e2e::read_traffic(log)); }, CHECK_TIME, 20ms);
        if (!due) {
            result.failure = "the point to stop at never came";
            break;
        }
        check.signal(c.sig);
        if (!e2e::wait_until([&] { return stopped(check.pid()); }, 5s)) result.failure = "never stood still";
        std::this_thread::sleep_for(100ms);  // a byte on its way is in the log by now
        const auto commands = commands_of(e2e::read_traffic(log));
        result.before_each_stop.push_back(commands.empty() ? command{} : commands.back());
        result.commands_at_each_stop.push_back(commands.size());
        std::this_thread::sleep_for(STOPPED_FOR);
        check.signal(SIGCONT);
        if (is_the_question(when)) {
            if (!e2e::wait_until([&] { return asked() >= 2; }, 10s)) result.failure = "not asked again after the stop";
            check.type("j\n");
            answered = true;
        }
    }
    if (!answered) check.type("j\n");
    check.close_input();
    result.run.status = check.wait(CHECK_TIME);
    result.run.out = check.output();
    result.run.err = check.errors();
    sim.stop();
    result.run.commands = commands_of(e2e::read_traffic(log));
    return result;
}

// clang-format off
const stop_case STOPS[] = {
    {"InTheRounds", true, SIGTSTP, {IN_THE_ROUNDS}, 0},
    {"AtThePanelsPace", true, SIGTSTP, {AT_THE_PANELS_PACE}, 0},
    {"AtThePanelsPaceByKillStop", true, SIGSTOP, {AT_THE_PANELS_PACE}, 0},
    {"AtTheQuestion", false, SIGTSTP, {AT_THE_QUESTION}, 0},
    {"TurningLeft", false, SIGTSTP, {turning(1)}, 0},
    {"TurningLeftByKillStop", false, SIGSTOP, {turning(1)}, 0},
    {"ComingToRest", false, SIGTSTP, {{{'e', 0}, 1, 0}}, 0},
    {"TurningRight", false, SIGTSTP, {{{'m', 'r'}, 1, 0}}, 0},
    {"StoppingAtSlot0", false, SIGTSTP, {{{'s'}, 1, 0}}, 0},
    // Stopped, on again, turning again, and stopped again: each stop switches the motor off first.
    {"TwiceWhileTurning", false, SIGTSTP, {turning(1), turning(2)}, 0},
    {"ThreeTimesWhileTurning", false, SIGTSTP, {turning(1), turning(2), turning(3)}, 3},
};
// clang-format on

// A stop of mc_check is no evidence against the MC: the time stopped counts in no wait and in no
// rate, a round it cut is made again, and the verdicts are those of a check without the stop.
// Stopped at every turn, the motor's promises are not checked, and the status says so. The runs go
// side by side, each against a simulator of its own, with a run without a stop to compare with.
TEST(McCheckSuspended, ChangesNoVerdictInAnyPhase) {
    std::vector<std::unique_ptr<started_check>> references;
    for (const bool quick : {true, false})
        references.push_back(std::make_unique<started_check>(std::vector<std::string>{}, quick, "j\n"));
    std::vector<std::future<stopped_run>> runs;
    for (const stop_case& c : STOPS) runs.push_back(std::async(std::launch::async, run_stopped, c));
    const check_run quick_reference = references[0]->finish();
    const check_run full_reference = references[1]->finish();
    ASSERT_EQ(quick_reference.status, 0) << describe(quick_reference);
    ASSERT_EQ(full_reference.status, 0) << describe(full_reference);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const stop_case& c = STOPS[i];
        SCOPED_TRACE(c.name);
        const stopped_run stopped = runs[i].get();
        const check_run& run = stopped.run;
        const check_run& reference = c.quick ? quick_reference : full_reference;
        EXPECT_EQ(stopped.failure, "") << describe(run);
        EXPECT_EQ(run.status, c.status) << describe(run);
        if (c.sig == SIGTSTP) {
            for (const command& last : stopped.before_each_stop)
                EXPECT_EQ(last, (command{'e', 0})) << "the motor off before each stop\n" << describe(run);
        }
        ASSERT_FALSE(run.commands.empty());
        EXPECT_EQ(run.commands.back(), (command{'e', 0}));
        // A kill -STOP leaves the motor running: the first command once mc_check goes on is
        // energy 0.
        for (const std::size_t at : stopped.commands_at_each_stop) {
            if (c.sig != SIGSTOP) break;
            ASSERT_LT(at, run.commands.size()) << describe(run);
            EXPECT_EQ(run.commands[at], (command{'e', 0})) << describe(run);
        }
        if (c.status == 0) {
            EXPECT_EQ(run.verdicts(), reference.verdicts()) << describe(run);
        } else {
            EXPECT_EQ(run.judged(), QUICK_PROMISES) << describe(run);
            EXPECT_TRUE(run.broken().empty()) << describe(run);
            EXPECT_NE(run.out.find("5 ----  not checked: mc_check was stopped 3 times"), std::string::npos)
                << describe(run);
        }
        // The stop's seconds would make the round some 4 s longer than the run's without it.
        EXPECT_LT(pace_of(run).second, pace_of(reference).second + 2.0) << describe(run);
        EXPECT_EQ(pace_of(run).first, pace_of(reference).first) << describe(run);
    }
}

// Bytes that came while mc_check was stopped are read at once when it goes on, as fast as a
// flood comes: they are bytes nobody asked for, but they tell no rate.
TEST(McCheckSuspended, BytesThatWaitedThroughTheStopAreNoFlood) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    e2e::process check(check_args(mc.device(), true), dir);
    ASSERT_TRUE(mc.wait_until([&] { return mc.requests() >= 100; }, CHECK_TIME)) << check.output();
    check.signal(SIGTSTP);
    ASSERT_TRUE(e2e::wait_until([&] { return stopped(check.pid()); }, 5s)) << check.output();
    const int waiting = 3 * static_cast<int>(mc_check::FLOOD_BYTES);
    for (int n = 0; n < waiting; ++n) ASSERT_TRUE(mc.send_unasked(0x55, 1s));
    std::this_thread::sleep_for(1s);
    check.signal(SIGCONT);
    EXPECT_EQ(check.wait(CHECK_TIME), 1) << check.output();
    EXPECT_NE(check.output().find("4 FAIL  nothing unasked: " + std::to_string(waiting) + " bytes nobody asked for"),
              std::string::npos)
        << check.output();
    EXPECT_EQ(check.output().find("sends without being asked"), std::string::npos) << check.output();
    EXPECT_NE(check.output().find("4 of 5 promises kept, in"), std::string::npos) << check.output();
}

// Ctrl-C before the requests are done leaves every promise open: a part of the evidence is no
// verdict.
TEST(McCheckLeave, DuringTheRequestsLeavesEveryPromiseNotChecked) {
    e2e::temp_dir dir;
    const std::string log = dir.file("line.log");
    e2e::running_simulator sim = e2e::start_simulator({"--log", log}, dir);
    e2e::process check(check_args(sim.device, true), dir);
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::read_traffic(log).requests.size() >= 100; }, CHECK_TIME, 20ms));
    check.signal(SIGINT);
    EXPECT_EQ(check.wait(10s), 128 + SIGINT);
    EXPECT_EQ(check.output().find(" PASS  "), std::string::npos) << check.output();
    for (const int promise : QUICK_PROMISES)
        EXPECT_NE(check.output().find(std::to_string(promise) + " ----  not checked: mc_check was interrupted"),
                  std::string::npos)
            << promise << "\n"
            << check.output();
    EXPECT_NE(check.errors().find("mc_check: interrupted"), std::string::npos) << check.errors();
    sim.stop();
    EXPECT_EQ(commands_of(e2e::read_traffic(log)).back(), (command{'e', 0}));
}

// A carousel for the stand-in MC that moves half a slot with each 'w' while it is driven, so
// that the check's readings fall where the test wants them, and coasts on five slots after energy
// 0 unless the armed stop braked it at slot 0.
class half_slot_carousel {
public:
    explicit half_slot_carousel(double position) : position_(position) {}

    std::uint8_t slot() {
        if (energy_ > 0 || coasting_ > 0) {
            const double before = position_;
            position_ += direction_ == 'r' ? 0.5 : -0.5;
            if (coasting_ > 0) --coasting_;
            if (armed_ && direction_ == 'r' && std::floor(position_ / 96) > std::floor(before / 96)) brake();
        }
        return static_cast<std::uint8_t>(static_cast<int>(std::floor(position_)) % 96 + (position_ < 0 ? 96 : 0));
    }
    std::uint8_t direction() const { return static_cast<std::uint8_t>(direction_); }
    void take(const command& c) {
        if (c[0] == 'm') direction_ = c[1];
        if (c[0] == 's') armed_ = true;
        if (c[0] != 'e') return;
        if (c[1] == 0 && energy_ > 0) coasting_ = 10;
        energy_ = c[1];
    }

private:
    void brake() {
        position_ = std::floor(position_);
        energy_ = 0;
        coasting_ = 0;
        armed_ = false;
    }

    double position_;
    char direction_ = 'r';
    int energy_ = 0;
    int coasting_ = 0;
    bool armed_ = false;
};

// From slot 5 the turn left ends at slot 95 and the carousel coasts to rest at 90; the turn right
// then ends the moment slot 0 is reached. An 's' sent there arms the brake for the next pass,
// while the first reading behind it is slot 0 again: the check must let the carousel turn on
// until the ramp lies ahead, or it sends energy 0 at once and a correct MC fails.
TEST(McCheckMotor, TheStopIsArmedWithTheRampAhead) {
    e2e::temp_dir dir;
    half_slot_carousel carousel(5.0);
    e2e::mc_stand_in::script script;
    script.slot = [&](int) -> std::optional<std::uint8_t> { return carousel.slot(); };
    script.direction = [&](int) -> std::optional<std::uint8_t> { return carousel.direction(); };
    script.on_command = [&](const command& c) { carousel.take(c); };
    e2e::mc_stand_in mc(script);
    e2e::process check(check_args(mc.device(), false), dir);
    check.type("j\n");
    check.close_input();
    EXPECT_EQ(check.wait(CHECK_TIME), 0) << check.output();
    EXPECT_NE(check.output().find("7 PASS  stop at slot 0 with 's' armed at 30 %: at rest at slot 0"),
              std::string::npos)
        << check.output();
}

struct refused_case {
    const char* name;
    std::vector<std::string> args;
    std::string message_start;
};

void PrintTo(const refused_case& c, std::ostream* out) { *out << c.name; }

class McCheckRefused : public ::testing::TestWithParam<refused_case> {};

TEST_P(McCheckRefused, WithTheReasonAndStatus2BeforeTheLineIsUsed) {
    e2e::temp_dir dir;
    std::vector<std::string> argv = {e2e::program("mc_check")};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    e2e::process check(argv, dir);
    EXPECT_EQ(check.wait(10s), 2);
    EXPECT_EQ(check.output(), "");
    EXPECT_EQ(check.errors().rfind(GetParam().message_start, 0), 0u) << check.errors();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, McCheckRefused, ::testing::Values(
    refused_case{"UnknownArgument", {"--bogus"}, "mc_check: unknown option '--bogus'\nTry 'mc_check --help' "},
    refused_case{"PortWithoutValue", {"--port"}, "mc_check: --port needs a value\nTry 'mc_check --help' "},
    refused_case{"SecondPort", {"/nonexistent/ttyUSB8", "/nonexistent/ttyUSB9"},
                 "mc_check: unexpected argument '/nonexistent/ttyUSB9'\n"},
    refused_case{"MissingDeviceAsArgument", {"/nonexistent/ttyUSB9"},
                 "mc_check: /nonexistent/ttyUSB9: No such file or directory\n"},
    refused_case{"MissingDevice", {"--port", "/nonexistent/ttyUSB9"},
                 "mc_check: /nonexistent/ttyUSB9: No such file or directory\n"},
    refused_case{"NoDevice", {"--port", "/"}, "mc_check: /: not a serial device\n"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
