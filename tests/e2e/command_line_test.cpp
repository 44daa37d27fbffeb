// SPDX-License-Identifier: GPL-2.0-or-later
// The programs' --version and --help, the two lines with which every program refuses a command
// line it cannot use, the device as a plain argument, and the programs' messages on their
// command line, as the built programs give them.

#include "tests/support/child_process.h"
#include "tests/support/terminal_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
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

// Each program's --help beside its manual page: both fit a terminal of 80 columns (the manual's
// examples as man shows them), and they name the same options.
class ProgramManual : public ::testing::TestWithParam<std::string> {
protected:
    std::string help() {
        e2e::process program({e2e::program(GetParam()), "--help"}, dir_);
        EXPECT_EQ(program.wait(10s), 0) << program.errors();
        return program.output();
    }
    std::string manual_source() const { return e2e::read_file(std::string(MANUAL_DIR) + "/" + GetParam() + ".1"); }

    e2e::temp_dir dir_;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of a section of a manual page, from its heading to the next: headings are the lines
// that start with ".SH" in the source, and those that start in the first column as shown.
std::vector<std::string> section(const std::string& text, const std::regex& name, const std::regex& any_heading) {
    std::vector<std::string> lines;
    bool in_section = false;
    for (const std::string& line : lines_of(text)) {
        if (std::regex_search(line, any_heading)) in_section = std::regex_match(line, name);
        else if (in_section) lines.push_back(line);
    }
    return lines;
}

// "--port" and the like at the start of a help line or in a manual page's option heading, where
// the page writes each hyphen as \-.
std::set<std::string> options_in(const std::vector<std::string>& lines, const std::regex& heading) {
    std::set<std::string> options;
    const std::regex option("--[a-z][a-z-]*");
    for (std::string line : lines) {
        line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
        std::smatch head;
        if (!std::regex_search(line, head, heading)) continue;
        for (std::sregex_iterator o(line.begin(), line.end(), option), end; o != end; ++o) options.insert(o->str());
    }
    return options;
}

TEST_P(ProgramManual, HelpFitsEightyColumns) {
    for (const std::string& line : lines_of(help())) EXPECT_LE(line.size(), 80u) << line;
}

TEST_P(ProgramManual, ExamplesFitEightyColumnsAsManShowsThem) {
    if (access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "groff shows manual pages (Debian's groff-base)";
    e2e::process shown({"/usr/bin/groff", "-man", "-Tascii", "-rLL=80n", "-P-cbou",
                        std::string(MANUAL_DIR) + "/" + GetParam() + ".1"},
                       dir_);
    ASSERT_EQ(shown.wait(10s), 0) << shown.errors();
    const std::vector<std::string> examples = section(shown.output(), std::regex("EXAMPLES?"), std::regex("^[A-Z]"));
    ASSERT_FALSE(examples.empty()) << "the page has examples";
    for (const std::string& line : examples) EXPECT_LE(line.size(), 80u) << line;
}

TEST_P(ProgramManual, HelpAndManualPageNameTheSameOptions) {
    // A help line that starts an option: "  --port DEVICE ...", "  -o FILE ...", "  --help, -h".
    const std::set<std::string> in_help = options_in(lines_of(help()), std::regex("^ {1,6}(-[a-zA-Z], )?--[a-z]"));
    // The heading of an option in the OPTIONS section: the line after .TP.
    std::vector<std::string> headings;
    const std::vector<std::string> options_section = section(manual_source(), std::regex("\\.SH OPTIONS"), std::regex("^\\.SH"));
    for (std::size_t i = 1; i < options_section.size(); ++i) {
        if (options_section[i - 1] == ".TP") headings.push_back(options_section[i]);
    }
    const std::set<std::string> in_manual = options_in(headings, std::regex("--[a-z]"));
    EXPECT_FALSE(in_help.empty());
    EXPECT_EQ(in_help, in_manual);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramManual,
                         ::testing::Values("leitpult", "zaehlprobe", "mc_simulator", "mc_check", "karussell-plot"),
                         [](const auto& info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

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
    refused_arguments{"SimulatorSwitchWithValue", {"mc_simulator", "--chatter=1"}, "--chatter: takes no value"},
    refused_arguments{"SimulatorUnknownWithValue", {"mc_simulator", "--bogus=1"}, "unknown option '--bogus=1'"},
    refused_arguments{"SimulatorSignedNumber", {"mc_simulator", "--seed", "+5"}, "--seed: not a number: '+5'"},
    refused_arguments{"PanelSecondsWithSign", {"leitpult", "--reconnect-wait", "+5"},
                      "--reconnect-wait '+5': not a number of seconds from 1 to 86400"},
    refused_arguments{"PanelSecondsWithSpace", {"leitpult", "--reconnect-wait", " 5"},
                      "--reconnect-wait ' 5': not a number of seconds from 1 to 86400"},
    refused_arguments{"PanelSecondsBeyondADay", {"leitpult", "--reconnect-wait", "86401"},
                      "--reconnect-wait '86401': not a number of seconds from 1 to 86400"},
    refused_arguments{"PanelServeMaxZero", {"leitpult", "--serve", "8080", "--serve-max", "0"},
                      "--serve-max: '0' is not a number from 1 to 10000"},
    refused_arguments{"PanelServeMaxHuge", {"leitpult", "--serve", "8080", "--serve-max", "99999999999999999999"},
                      "--serve-max: '99999999999999999999' is not a number from 1 to 10000"},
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
