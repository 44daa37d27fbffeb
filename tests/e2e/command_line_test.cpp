// SPDX-License-Identifier: GPL-2.0-or-later
// The programs' --version and --help, the two lines with which every program refuses a command
// line it cannot use, the device as a plain argument, and the programs' messages on their
// command line, as the built programs give them.

#include "tests/support/child_process.h"
#include "tests/support/terminal_process.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The lines of a section of a manual page, from a heading that names it to the next heading.
std::vector<std::string> section(const std::string& text, bool (*is_heading)(const std::string&),
                                 const std::set<std::string>& names) {
    std::vector<std::string> lines;
    bool in_section = false;
    for (const std::string& line : lines_of(text)) {
        if (is_heading(line)) in_section = names.count(line) != 0;
        else if (in_section) lines.push_back(line);
    }
    return lines;
}

bool source_heading(const std::string& line) { return line.rfind(".SH", 0) == 0; }
bool shown_heading(const std::string& line) { return !line.empty() && line[0] >= 'A' && line[0] <= 'Z'; }

// The long options ("--port") in the text, where a manual page writes each hyphen as \-.
std::set<std::string> long_options(std::string line) {
    for (std::size_t at = line.find("\\-"); at != std::string::npos; at = line.find("\\-", at)) line.erase(at, 1);
    std::set<std::string> options;
    const auto is_letter = [](char c) { return c >= 'a' && c <= 'z'; };
    for (std::size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
        std::size_t end = at + 2;
        if (end >= line.size() || !is_letter(line[end])) continue;
        while (end < line.size() && (is_letter(line[end]) || line[end] == '-')) ++end;
        options.insert(line.substr(at, end - at));
    }
    return options;
}

// A help line that starts an option: "  --port DEVICE ...", "  --help, -h", "  -h, --help".
bool starts_an_option(const std::string& line) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == 0 || indent == std::string::npos || indent > 6) return false;
    std::string rest = line.substr(indent);
    if (rest.size() > 4 && rest[0] == '-' && rest[1] != '-' && rest.compare(2, 2, ", ") == 0) rest.erase(0, 4);
    return rest.size() > 2 && rest.compare(0, 2, "--") == 0 && rest[2] >= 'a' && rest[2] <= 'z';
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
    const std::vector<std::string> examples = section(shown.output(), shown_heading, {"EXAMPLE", "EXAMPLES"});
    ASSERT_FALSE(examples.empty()) << "the page has examples";
    for (const std::string& line : examples) EXPECT_LE(line.size(), 80u) << line;
}

TEST_P(ProgramManual, HelpAndManualPageNameTheSameOptions) {
    std::set<std::string> in_help;
    for (const std::string& line : lines_of(help())) {
        if (!starts_an_option(line)) continue;
        const std::set<std::string> named = long_options(line);
        in_help.insert(named.begin(), named.end());
    }
    // An option's heading in the OPTIONS section is the line after .TP.
    std::set<std::string> in_manual;
    const std::vector<std::string> options_section = section(manual_source(), source_heading, {".SH OPTIONS"});
    for (std::size_t i = 1; i < options_section.size(); ++i) {
        if (options_section[i - 1] != ".TP") continue;
        const std::set<std::string> named = long_options(options_section[i]);
        in_manual.insert(named.begin(), named.end());
    }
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
