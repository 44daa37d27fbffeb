// The programs' --version and --help, and zaehlprobe's refusal of other arguments, as the
// built programs answer them.

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Programs, ProgramCommandLine, ::testing::Values("leitpult", "zaehlprobe", "mc_simulator"));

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

}  // namespace
