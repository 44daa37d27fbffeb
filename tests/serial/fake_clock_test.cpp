// SPDX-License-Identifier: GPL-2.0-or-later
// The test platform's clock, and the delays it notes in the line's log.
#include "platform/host/clock.h"
#include "platform/core/serial_port.h"
#include "tests/fakes/test_platform.h"

#include <gtest/gtest.h>

#include <vector>

namespace tp = test_platform;

namespace {

class FakeClock : public ::testing::Test {
protected:
    // Clock and log are shared by the tests of a process, so each starts from noon and an empty
    // log.
    void SetUp() override { tp::reset(); }
};

std::vector<int> time_of_day() {
    dostime_t t{};
    _dos_gettime(&t);
    return {t.hour, t.minute, t.second, t.hsecond};
}

TEST_F(FakeClock, StartsAtNoonAndWrapsAtMidnight) {
    EXPECT_EQ(time_of_day(), (std::vector<int>{12, 0, 0, 0}));
    tp::set_time(23, 59, 58, 95);
    // 58.95 s plus 1.04 s is 59.99 s, so the hundredths read 99; ten milliseconds more reach
    // midnight, where the millisecond count starts again at 0 too.
    tp::advance_ms(1040);
    EXPECT_EQ(time_of_day(), (std::vector<int>{23, 59, 59, 99}));
    tp::advance_ms(10);
    EXPECT_EQ(time_of_day(), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(tp::now_ms(), 0u);
}

TEST_F(FakeClock, DelayMovesTheClockAndIsLoggedBetweenTheBytes) {
    outportb(0x3F8, 'e');
    delay(1);
    outportb(0x3F8, 100);
    delay(1);
    using ev = tp::line_event;
    EXPECT_EQ(tp::line_log(),
              (std::vector<ev>{{ev::sent, 'e', 0}, {ev::delay, 0, 1}, {ev::sent, 100, 0}, {ev::delay, 0, 1}}));
    // Milliseconds count from midnight: noon is 43,200,000 and the two delays add 1 each, while
    // the bytes sent add nothing.
    EXPECT_EQ(tp::now_ms(), 12 * 3'600'000ULL + 2);
    tp::clear_line_log();
    EXPECT_TRUE(tp::line_log().empty());
}

}  // namespace
