// SPDX-License-Identifier: GPL-2.0-or-later
// What a UART at one speed takes from a byte sent at another: the frames worked out by hand, and
// the property that the check of the MC's speed relies on.

#include "mc_simulator/line/speed_mismatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace {

constexpr unsigned COMMON_SPEEDS[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

std::vector<std::uint8_t> taken(std::uint8_t byte, unsigned send_baud, unsigned receive_baud) {
    const mc::received_bytes r = mc::as_received(byte, send_baud, receive_baud);
    return {r.bytes.begin(), r.bytes.begin() + static_cast<long>(r.count)};
}

TEST(SpeedMismatch, AtTheSameSpeedEveryByteArrivesAsSent) {
    for (const unsigned baud : COMMON_SPEEDS)
        for (int byte = 0; byte < 256; ++byte)
            ASSERT_EQ(taken(static_cast<std::uint8_t>(byte), baud, baud), std::vector<std::uint8_t>{std::uint8_t(byte)})
                << baud << " baud, byte " << byte;
}

struct frame_case {
    const char* name;
    std::uint8_t byte;
    unsigned send_baud, receive_baud;
    std::vector<std::uint8_t> expected;
};

void PrintTo(const frame_case& c, std::ostream* out) { *out << c.name; }

class FrameAtOtherSpeed : public ::testing::TestWithParam<frame_case> {};

// Worked out bit by bit: a slower sender's bits last several of the receiver's, a faster
// sender's frame is over before the receiver has sampled half of its bits.
TEST_P(FrameAtOtherSpeed, IsTakenAsTheReceiverSamplesIt) {
    const frame_case& c = GetParam();
    EXPECT_EQ(taken(c.byte, c.send_baud, c.receive_baud), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, FrameAtOtherSpeed, ::testing::Values(
    // 'r' at a third of the speed: its start bit and d0 fill five bits, d1 three; the stop bit
    // falls in d2 (a framing error), and d7's fall starts a second byte.
    frame_case{"RAtAThird", 'r', 19200, 57600, {0xE0, 0xFC}},
    // 0xFF at a third: only the start bit is low, for three of the receiver's bits.
    frame_case{"AllOnesAtAThird", 0xFF, 19200, 57600, {0xFC}},
    // 'r' at twice the speed: the receiver's samples fall on every other bit, d0, d2, d4, d6.
    frame_case{"RAtTwice", 'r', 115200, 57600, {0xFE}},
    // 'w' at six times the speed: at the middle of each start bit the line is high again.
    frame_case{"WAtSixTimes", 'w', 57600, 9600, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The search for the MC's speed takes a lone 'r' or 'l' for a sensible reply: at no other of the
// common speeds does a direction reply arrive as one.
TEST(SpeedMismatch, NoDirectionReplyAtAnotherSpeedArrivesAsALoneDirection) {
    for (const unsigned mc_baud : COMMON_SPEEDS)
        for (const unsigned panel_baud : COMMON_SPEEDS) {
            if (mc_baud == panel_baud) continue;
            for (const std::uint8_t direction : {std::uint8_t('r'), std::uint8_t('l')}) {
                const std::vector<std::uint8_t> bytes = taken(direction, mc_baud, panel_baud);
                EXPECT_FALSE(bytes.size() == 1 && (bytes[0] == 'r' || bytes[0] == 'l'))
                    << "'" << char(direction) << "' at " << mc_baud << " baud taken at " << panel_baud;
            }
        }
}

}  // namespace
