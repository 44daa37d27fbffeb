// SPDX-License-Identifier: GPL-2.0-or-later
// zaehlprobe fed seeded streams of arbitrary bytes: short and long lines, lines of a megabyte,
// NUL, CR and every other byte value, with the line breaks wherever the stream puts them. The
// program must read it all and end normally, every slot it reports must lie within 0..95 in the
// counter form of its direction, and the slots must follow the first bytes of the reads.

#include "tests/support/zaehlprobe_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// One read takes a line up to and with its line end, at most 199 characters: the rest of a
// longer line is the next read.
constexpr std::size_t READ_SIZE = 199;

std::string random_stream(unsigned seed) {
    std::mt19937 random(seed);
    const auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    // Any byte but 'q', which would end the run before the stream does, and the line end.
    const auto any_byte = [&] {
        for (;;) {
            const char c = static_cast<char>(below(256));
            if (c != 'q' && c != '\n') return c;
        }
    };
    const auto first_byte = [&] {
        static const char common[] = {'z', 'z', 'z', 'z', 'r', 'l', '\0', '\r', ' ', 'Z'};
        return below(3) == 0 ? any_byte() : common[below(sizeof common)];
    };

    std::string stream;
    constexpr std::size_t lines = 20000;
    const std::size_t megabyte_line_at = below(lines);
    for (std::size_t line = 0; line < lines; ++line) {
        std::size_t length = 0;
        const std::size_t kind = below(100);
        if (line == megabyte_line_at) {
            length = 1 << 20;
        } else if (kind < 80) {
            length = below(12);
        } else if (kind < 95) {
            length = 190 + below(20);  // around the size of one read
        } else {
            length = 300 + below(3000);
        }
        std::string text;
        if (length > 0) text += first_byte();
        while (text.size() < length) text += below(20) == 0 ? first_byte() : any_byte();
        stream += text + "\n";
    }
    if (below(2) == 0) stream += "z";  // input that ends without a line end
    return stream;
}

// The slots that a run of the stream must report, one for each read that begins with 'z'.
std::vector<int> expected_slots(const std::string& stream) {
    std::vector<int> slots;
    char direction = 'r';
    int slot = 0;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t line_end = stream.find('\n', at);
        const std::size_t through_end = line_end == std::string::npos ? stream.size() : line_end + 1;
        const std::size_t taken = std::min(READ_SIZE, through_end - at);
        const char first = stream[at];
        at += taken;
        if ((first == 'r' || first == 'l') && first != direction) direction = first;
        if (first == 'z') {
            slot = direction == 'r' ? (slot + 1) % 96 : (slot + 95) % 96;
            slots.push_back(slot);
        }
    }
    return slots;
}

// The slots of the trace lines, each checked against the counter it comes from.
std::vector<int> reported_slots(const std::string& output) {
    std::vector<int> slots;
    for (std::size_t at = output.find("timer_"); at != std::string::npos; at = output.find("timer_", at + 1)) {
        char direction[8] = {};
        unsigned counter = 0, counter_hex = 0;
        int slot = -1;
        // A trace line is 59 characters; a copy of a few more keeps the scan from reading the
        // whole output.
        const std::string line = output.substr(at, 62);
        const int fields = std::sscanf(line.c_str(), "timer_%7[a-z]: dez: %u , hex: %x  ...vom MC zum PC: %d",
                                       direction, &counter, &counter_hex, &slot);
        EXPECT_EQ(fields, 4) << "a trace line at byte " << at;
        EXPECT_GE(slot, 0);
        EXPECT_LE(slot, 95);
        EXPECT_EQ(counter, counter_hex) << "at byte " << at;
        if (std::string(direction) == "rauf") {
            EXPECT_EQ(counter, 65440u + static_cast<unsigned>(slot)) << "counting up, at byte " << at;
        } else {
            EXPECT_EQ(counter, static_cast<unsigned>(slot)) << "counting down, at byte " << at;
        }
        if (::testing::Test::HasFailure()) return slots;
        slots.push_back(slot);
    }
    return slots;
}

class ZaehlprobeByteStream : public ::testing::TestWithParam<unsigned> {};

TEST_P(ZaehlprobeByteStream, EveryReportedSlotIsInRangeAndFollowsThePulses) {
    const std::string stream = random_stream(GetParam());
    const ZaehlprobeRun run = run_zaehlprobe(stream);
    ASSERT_TRUE(exited_with(run, 0)) << "status " << run.status;
    EXPECT_EQ(run.errors, "");
    const std::vector<int> expected = expected_slots(stream);
    const std::vector<int> reported = reported_slots(run.output);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(reported.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(reported[i], expected[i]) << "pulse " << i;
    }
    EXPECT_GT(expected.size(), 3000u) << "the stream proves little without many pulses";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZaehlprobeByteStream, ::testing::Values(21u, 22u, 23u),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
