// The programs' --version and --help, zaehlprobe's refusal of other arguments, and the programs'
// messages on their command line, as the built programs give them.

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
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
    std::vector<std::string> arguments;
    std::string named;  // the argument that the message names
};

class ZaehlprobeArguments : public ::testing::TestWithParam<refused_arguments> {};

TEST_P(ZaehlprobeArguments, AreRefusedWithTheUsageAndStatus2BeforeTheDialogue) {
    e2e::temp_dir dir;
    std::vector<std::string> argv = {e2e::program("zaehlprobe")};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    e2e::process program(argv, dir);
    ASSERT_EQ(program.wait(10s), 2);
    EXPECT_EQ(program.output(), "");
    EXPECT_EQ(program.errors().rfind("zaehlprobe: unexpected argument '" + GetParam().named + "'\nusage: ", 0), 0u)
        << program.errors();
}

INSTANTIATE_TEST_SUITE_P(Cases, ZaehlprobeArguments,
                         ::testing::Values(refused_arguments{{"--bogus"}, "--bogus"}, refused_arguments{{"r"}, "r"},
                                           refused_arguments{{"--help", "q"}, "q"},
                                           refused_arguments{{"--version", "--help"}, "--help"}));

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

}  // namespace
