// The built mc_check against the simulated MC: with no fault every promise is kept; each fault
// mode breaks the promises it breaks and no other; an MC at another speed is named as such; a
// signal in the middle of the motor checks switches the motor off; and the answer n keeps the
// motor still. What went over the line comes from the simulator's log.

#include "tests/support/child_process.h"
#include "tests/support/mc_stand_in.h"
#include "tests/support/running_simulator.h"
#include "tests/support/simulator_log.h"
#include "tests/support/terminal_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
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
    std::vector<command> commands;  // the commands the MC received, requests left out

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
        run.commands = commands_of(e2e::read_traffic(dir_.file("line.log")));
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

struct fault_case {
    const char* name;
    std::vector<std::string> fault;  // the simulator's options
    bool quick;
    std::set<int> broken;
    std::vector<std::string> evidence;  // texts the report holds
    bool turns_the_motor;               // only after a j, and only for an MC that answers in time
    bool line_stays = true;             // false: the simulator hangs the line up
};

void expect_broken_as_told(const fault_case& c, const check_run& run) {
    ASSERT_TRUE(run.status.has_value()) << "the check ends\n" << describe(run);
    EXPECT_EQ(*run.status, c.broken.empty() ? 0 : 1) << describe(run);
    EXPECT_EQ(run.judged(), c.quick ? QUICK_PROMISES : ALL_PROMISES) << describe(run);
    EXPECT_EQ(run.broken(), c.broken) << describe(run);
    for (const std::string& text : c.evidence)
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << describe(run);
    EXPECT_EQ(run.turned_the_motor(), c.turns_the_motor) << describe(run);
    if (c.line_stays) {
        ASSERT_FALSE(run.commands.empty());
        EXPECT_EQ(run.commands.back(), (command{'e', 0})) << "energy 0 is the last command";
    }
}

// clang-format off
const fault_case FAULTS[] = {
    fault_case{"None", {}, false, {},
               {"8 of 8 promises kept", "95 -> 0 seen", "at rest at slot 0", "the MC keeps the protocol"}, true},
    fault_case{"NoneQuick", {}, true, {}, {"5 of 5 promises kept", "not checked (--quick)"}, false},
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
    fault_case{"HangupAfter", {"--hangup-after", "40"}, true, {1, 3},
               {"silence after 'l': 40 requests were answered"}, false, false},
    // 123 requests before the motor turns, some 50 until it has turned left: silence while it
    // coasts to a standstill, and the timeout's way out switches it off.
    fault_case{"SilentWhileTheMotorTurns", {"--silent-after", "255"}, false, {1, 3, 5, 7},
               {"(the MC stopped answering during the motor checks)"}, true},
};
// clang-format on

// The checks run side by side, each against a simulator of its own: they wait on the carousel's
// real time and take next to no processor time.
TEST(McCheckFaults, EachBreaksItsPromisesAndNoOtherWithTheEvidence) {
    std::vector<std::unique_ptr<started_check>> checks;
    for (const fault_case& c : FAULTS) checks.push_back(std::make_unique<started_check>(c.fault, c.quick, "j\n"));
    for (std::size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(FAULTS[i].name);
        expect_broken_as_told(FAULTS[i], checks[i]->finish());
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

// While the check holds the line it is the panel's: raw, 57600 baud 8N1, no flow control, the
// modem lines not watched; at the end it is given back as it was found.
TEST(McCheckLine, IsSetAsThePanelSetsItAndGivenBack) {
    e2e::temp_dir dir;
    e2e::mc_stand_in mc({});
    const termios before = mc.slave_settings();
    e2e::process check(check_args(mc.device(), false), dir);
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
    EXPECT_EQ(check.output().find(" PASS  "), std::string::npos) << "no verdicts on a check cut short";
    EXPECT_NE(e2e::read_file(dir.file("check.err")).find("mc_check: interrupted"), std::string::npos);
    reliability::expect_terminal_restored(check);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Ways, McCheckLeave, ::testing::Values(
    leave_case{"CtrlC", SIGINT, true},
    leave_case{"Sigterm", SIGTERM, false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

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
