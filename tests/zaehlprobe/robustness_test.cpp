// SPDX-License-Identifier: GPL-2.0-or-later
// Input that no operator types and outputs that fail: the program must neither crash nor hang,
// and must not report a failed output as success.

#include "tests/support/zaehlprobe_run.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>

namespace {

TEST(ZaehlprobeRobustness, ArbitraryBytesEndNormallyAtEndOfInput) {
    std::mt19937 generator(20240601);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string input;
    for (int i = 0; i < 512 * 1024; ++i) {
        char c = static_cast<char>(byte(generator));
        // Keep every 'q' away from the start of a read so that the whole input is processed.
        input += c == 'q' ? '\0' : c;
    }

    ZaehlprobeRun run = run_zaehlprobe(input);

    EXPECT_TRUE(exited_with(run, 0));
    EXPECT_EQ(run.output.compare(0, help_box().size(), help_box()), 0);
    EXPECT_EQ(run.output.substr(run.output.size() - prompt().size()), prompt());
    EXPECT_EQ(run.errors, "");
}

TEST(ZaehlprobeRobustness, MegabyteLineOfPulsesIsReadInPiecesOf199) {
    // 1000000 = 5025 * 199 + 25: 5026 reads, each beginning with 'z'.
    ZaehlprobeRun run = run_zaehlprobe(std::string(1000000, 'z') + "\n");

    EXPECT_TRUE(exited_with(run, 0));
    EXPECT_EQ(count_of(run.output, "timer_rauf:"), 5026u);
    std::string last_step = trace_right(5026 % 96) + prompt();
    EXPECT_EQ(run.output.substr(run.output.size() - last_step.size()), last_step);
}

TEST(ZaehlprobeRobustness, MegabyteOfNulBytesWithoutLineEnd) {
    // 5026 reads take the bytes, each one ignored; the read after them meets the end of input.
    std::string expected = help_box();
    for (int i = 0; i < 5027; ++i) {
        expected += prompt();
    }

    ZaehlprobeRun run = run_zaehlprobe(std::string(1000000, '\0'));

    EXPECT_TRUE(exited_with(run, 0));
    EXPECT_EQ(run.output, expected);
}

TEST(ZaehlprobeRobustness, ReaderGoneEndsQuietlyWithFailure) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    close(pipe_ends[0]);
    int input_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(input_fd, 0);

    ZaehlprobeRun run = run_zaehlprobe_on(input_fd, pipe_ends[1]);

    close(input_fd);
    close(pipe_ends[1]);
    EXPECT_TRUE(exited_with(run, 1)) << "status " << run.status;
    EXPECT_EQ(run.errors, "");
}

TEST(ZaehlprobeRobustness, FullOutputDeviceIsReportedAsFailure) {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) {
        GTEST_SKIP() << "/dev/full is not available here";
    }
    int input_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(input_fd, 0);

    ZaehlprobeRun run = run_zaehlprobe_on(input_fd, full);

    close(input_fd);
    close(full);
    EXPECT_TRUE(exited_with(run, 1)) << "status " << run.status;
    EXPECT_EQ(run.errors, "zaehlprobe: standard output: No space left on device\n");
}

TEST(ZaehlprobeRobustness, UnreadableInputIsReportedAsFailure) {
    int directory = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    int output = open("/dev/null", O_WRONLY);
    ASSERT_GE(output, 0);

    ZaehlprobeRun run = run_zaehlprobe_on(directory, output);

    close(directory);
    close(output);
    EXPECT_TRUE(exited_with(run, 1)) << "status " << run.status;
    EXPECT_EQ(run.errors, "zaehlprobe: standard input: Is a directory\n");
}

}  // namespace
