// SPDX-License-Identifier: GPL-2.0-or-later
// The programs' --version and --help, the two lines with which every program refuses a command
// line it cannot use, the device as a plain argument, and the programs' messages on their
// command line, as the built programs give them.

#include "tests/support/child_process.h"
#include "tests/support/terminal_process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class ProgramCommandLine : public ::testing::TestWithParam<std::string> {};

TEST_P(ProgramCommandLine, VersionIsTheOneOfTheBuild) {
    e2e::temp_dir dir;
    e2e::process program({e2e::program(GetParam()), "--version"}, dir);
    ASSERT_EQ(program.wait(10s), 0) << program.errors();
    EXPECT_EQ(program.output(), GetParam() + " " KARUSSELL_VERSION "\n");
    EXPECT_EQ(program.errors(), "");
}

TEST_P(ProgramCommandLine, HelpShowsTheUsageWithTheVersionOption) {
    e2e::temp_dir dir;
    e2e::process program({e2e::program(GetParam()), "--help"}, dir);
    ASSERT_EQ(program.wait(10s), 0) << program.errors();
    EXPECT_EQ(program.output().rfind("usage: " + GetParam() + " ", 0), 0u) << program.output();
    EXPECT_NE(program.output().find("  --version "), std::string::npos) << program.output();
    EXPECT_EQ(program.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramCommandLine, ::testing::Values("leitpult", "zaehlprobe", "mc_simulator", "mc_check"));

struct refused_arguments {
    const char* name;
    std::vector<std::string> argv;  // the program's name first
    std::string told;               // the line that says what is wrong, after "PROGRAM: "
};

void PrintTo(const refused_arguments& r, std::ostream* os) { *os << r.name; }

class UnusableCommandLine : public ::testing::TestWithParam<refused_arguments> {};

// The GNU programs' two lines: what is wrong, and where to read more; status 2, before anything
// else is done (no question, no line opened, no dialogue).
TEST_P(UnusableCommandLine, IsToldInTwoLinesWithStatus2) {
    const refused_arguments& r = GetParam();
    e2e::temp_dir dir;
    std::vector<std::string> argv = r.argv;
    argv[0] = e2e::program(argv[0]);
    e2e::process program(argv, dir);
    ASSERT_EQ(program.wait(10s), 2) << program.errors();
    EXPECT_EQ(program.output(), "");
    EXPECT_EQ(program.errors(), r.argv[0] + ": " + r.told + "\nTry '" + r.argv[0] + " --help' for more information.\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, UnusableCommandLine, ::testing::Values(
    refused_arguments{"PanelUnknownOption", {"leitpult", "--bogus"}, "unknown option '--bogus'"},
    refused_arguments{"PanelPortWithoutValue", {"leitpult", "--port"}, "--port needs a value"},
    refused_arguments{"PanelPortEqualsNothing", {"leitpult", "--port="}, "--port needs a value"},
    refused_arguments{"PanelPortEmpty", {"leitpult", "--port", ""}, "--port needs a value"},
    refused_arguments{"PanelSecondPort", {"leitpult", "/dev/ttyS0", "/dev/ttyS1"}, "unexpected argument '/dev/ttyS1'"},
    refused_arguments{"ZaehlprobeUnknownOption", {"zaehlprobe", "--bogus"}, "unknown option '--bogus'"},
    refused_arguments{"ZaehlprobeKeyAsArgument", {"zaehlprobe", "r"}, "unexpected argument 'r'"},
    refused_arguments{"ZaehlprobeAfterHelp", {"zaehlprobe", "--help", "q"}, "unexpected argument 'q'"},
    refused_arguments{"ZaehlprobeTwoAnswers", {"zaehlprobe", "--version", "--help"}, "unexpected argument '--help'"},
    refused_arguments{"SimulatorUnknownOption", {"mc_simulator", "--bogus"}, "unknown option '--bogus'"},
    refused_arguments{"SimulatorPortWithoutValue", {"mc_simulator", "--port"}, "--port needs a value"},
    refused_arguments{"CheckUnknownOption", {"mc_check", "--bogus"}, "unknown option '--bogus'"},
    refused_arguments{"CheckPortWithoutValue", {"mc_check", "--port"}, "--port needs a value"},
    refused_arguments{"PlotUnknownOption", {"karussell-plot", "--bogus"}, "unknown option '--bogus'"},
    refused_arguments{"PlotCsvWithoutValue", {"karussell-plot", "x.trace", "--csv"}, "--csv needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct port_argument {
    const char* name;
    std::vector<std::string> argv;  // the program's name first
};

void PrintTo(const port_argument& p, std::ostream* os) { *os << p.name; }

class PortArgument : public ::testing::TestWithParam<port_argument> {};

// The device as serial tools take it, as the one plain argument, or with --port in either form:
// each reaches the check of the device, which names it.
TEST_P(PortArgument, NamesTheDeviceChecked) {
    const port_argument& p = GetParam();
    e2e::temp_dir dir;
    std::vector<std::string> argv = p.argv;
    argv[0] = e2e::program(argv[0]);
    e2e::process program(argv, dir);
    ASSERT_EQ(program.wait(10s), 2) << program.errors();
    EXPECT_EQ(program.errors().rfind(p.argv[0] + ": /dev/ttyKARUSSELL-missing: No such file or directory\n", 0), 0u)
        << program.errors();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PortArgument, ::testing::Values(
    port_argument{"PanelPlain", {"leitpult", "--headless", "/dev/ttyKARUSSELL-missing"}},
    port_argument{"PanelPlainFirst", {"leitpult", "/dev/ttyKARUSSELL-missing", "--headless"}},
    port_argument{"PanelPortEquals", {"leitpult", "--headless", "--port=/dev/ttyKARUSSELL-missing"}},
    port_argument{"CheckPlain", {"mc_check", "/dev/ttyKARUSSELL-missing"}},
    port_argument{"CheckPortEquals", {"mc_check", "--port=/dev/ttyKARUSSELL-missing"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct refused_start {
    const char* name;
    std::vector<std::string> argv;  // the program's name first
    std::vector<std::string> env;
};

void PrintTo(const refused_start& r, std::ostream* os) { *os << r.name; }

class ProgramMessages : public ::testing::TestWithParam<refused_start> {};

// Each line names the program, as the serial tools do; only the lines of a list are indented
// below the line that names it. Nothing else (a library's own words) comes with them.
TEST_P(ProgramMessages, NameTheProgramOnEveryLine) {
    const refused_start& r = GetParam();
    e2e::temp_dir dir;
    std::vector<std::string> argv = r.argv;
    argv[0] = e2e::program(argv[0]);
    e2e::process program(argv, dir, r.env);
    ASSERT_EQ(program.wait(10s), 2) << program.errors();
    ASSERT_FALSE(program.errors().empty());
    std::istringstream lines(program.errors());
    std::string line;
    while (std::getline(lines, line)) {
        const bool named = line.rfind(r.argv[0] + ": ", 0) == 0;
        const bool listed = line.rfind("  ", 0) == 0;
        EXPECT_TRUE(named || listed) << "line: " << line << "\nin:\n" << program.errors();
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ProgramMessages, ::testing::Values(
    refused_start{"PanelMissingDevice", {"leitpult", "--headless", "--port", "/dev/ttyKARUSSELL-missing"}, {}},
    refused_start{"PanelNoDisplay", {"leitpult", "--port", "/dev/tty"},
                  {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR="}},
    refused_start{"PanelNoTerminal", {"leitpult", "--terminal", "--port", "/dev/tty"}, {}},
    refused_start{"SimulatorMissingDevice", {"mc_simulator", "--port", "/dev/ttyKARUSSELL-missing"}, {}},
    refused_start{"SimulatorLinkTaken", {"mc_simulator", "--link", "/"}, {}},
    refused_start{"CheckMissingDevice", {"mc_check", "--port", "/dev/ttyKARUSSELL-missing"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The window system's library would say on its own that it found no runtime folder; the panel
// says once, in its words, what is missing.
TEST(PanelWithoutDisplay, SaysSoInOneLineOfItsOwn) {
    e2e::temp_dir dir;
    e2e::process panel({e2e::program("leitpult"), "--port", "/dev/tty"}, dir,
                       {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR="});
    ASSERT_EQ(panel.wait(10s), 2);
    EXPECT_EQ(panel.errors(),
              "leitpult: cannot open a window (no display found, DISPLAY is not set); run with --terminal to show the "
              "panel in this terminal\n");
}

// The menu's entry runs the panel in a terminal window of its own, which closes with it: after a
// failure the message stays until Enter, with the failure's status; without a terminal to wait
// on, nothing waits.
TEST(PauseOnError, WaitsForEnterOnATerminalAfterAFailure) {
    e2e::temp_dir dir;
    const std::string errors = dir.file("errors");
    reliability::terminal_process panel(
        {e2e::program("leitpult"), "--pause-on-error", "--headless", "/dev/ttyKARUSSELL-missing"}, errors);
    ASSERT_TRUE(e2e::wait_until([&] { return e2e::read_file(errors).find("Press Enter") != std::string::npos; }, 10s))
        << e2e::read_file(errors);
    std::this_thread::sleep_for(300ms);
    panel.type("\n");
    EXPECT_EQ(panel.wait(10s), 2);
    EXPECT_EQ(e2e::read_file(errors).rfind("leitpult: /dev/ttyKARUSSELL-missing: No such file or directory\n", 0), 0u);
    EXPECT_NE(e2e::read_file(errors).find("\nPress Enter to close.\n"), std::string::npos) << e2e::read_file(errors);
    reliability::expect_terminal_restored(panel);

    e2e::process piped({e2e::program("leitpult"), "--pause-on-error", "--headless", "/dev/ttyKARUSSELL-missing"}, dir);
    EXPECT_EQ(piped.wait(10s), 2);
    EXPECT_EQ(piped.errors().find("Press Enter"), std::string::npos);
}

}  // namespace
