// SPDX-License-Identifier: GPL-2.0-or-later
// Running programs as child processes: a program that has ended must not take the test with it.

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, TypingToAProgramThatHasEndedLeavesTheTestRunning) {
    e2e::temp_dir dir;
    e2e::process program({"/bin/true"}, dir);
    ASSERT_EQ(program.wait(5s), 0);
    program.type(std::string(1 << 20, 'x'));
    EXPECT_FALSE(program.running());
}

// A program started from the test gets the default action for a pipe without a reader: the
// shell's "yes" ends by it, quietly, once "head" has read its one byte.
TEST(ChildProcess, TheProgramEndsByABrokenPipeAsUsual) {
    e2e::temp_dir dir;
    e2e::process program({"/bin/sh", "-c", "yes | head -c 1"}, dir);
    ASSERT_EQ(program.wait(5s), 0);
    EXPECT_EQ(program.output(), "y");
    EXPECT_EQ(program.errors(), "");
}

// The program sees the end of its input once the test closes its end of the pipe: no copy of
// that end is left open in the program itself.
TEST(ChildProcess, ClosingTheInputEndsTheProgramsInput) {
    e2e::temp_dir dir;
    e2e::process program({"/bin/cat"}, dir);
    program.type("abc");
    program.close_input();
    ASSERT_EQ(program.wait(5s), 0);
    EXPECT_EQ(program.output(), "abc");
}

TEST(ChildProcess, AnExtraEnvironmentEntryTakesThePlaceOfTheTestsOwn) {
    ASSERT_EQ(setenv("KARUSSELL_CHILD_PROBE", "test", 1), 0);
    e2e::temp_dir dir;
    e2e::process program({"/bin/sh", "-c", "env | grep KARUSSELL_CHILD_PROBE"}, dir, {"KARUSSELL_CHILD_PROBE=child"});
    ASSERT_EQ(program.wait(5s), 0);
    EXPECT_EQ(program.output(), "KARUSSELL_CHILD_PROBE=child\n");
}

TEST(ChildProcess, AProgramThatCannotBeRunEndsWithStatus127AndTheReason) {
    e2e::temp_dir dir;
    e2e::process program({"/nonexistent/program"}, dir);
    EXPECT_EQ(program.wait(5s), 127);
    EXPECT_EQ(program.errors(), "exec /nonexistent/program: No such file or directory\n");
}

}  // namespace
