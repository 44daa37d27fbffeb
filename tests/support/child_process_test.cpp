// Running programs as child processes: a program that has ended must not take the test with it.

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace
