// SPDX-License-Identifier: GPL-2.0-or-later
// The web view's door on its own: which Host and Origin values are answered, and which waiting
// connections go when their bound is reached or their time is up.

#include "platform/web_view/host_names.h"
#include "platform/web_view/waiting_connections.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// One row of the table below: a Host value as a request would carry it, and whether it must be
// answered.
struct host_case {
    const char* host;
    bool ours;
};

// Carries one row into each run of the TEST_P; the plain TESTs named HostNames further down don't
// use this fixture.
class HostNames : public ::testing::TestWithParam<host_case> {};

TEST_P(HostNames, OnlyNamesOfThisPcAreAnswered) {
    // The names are fixed here, so the verdicts don't depend on the machine. Numeric addresses
    // pass without being listed; a name must match as a whole, with case, one final dot and a
    // numeric port left out of account: "lab-pc.uni.example.:8080" matches "lab-pc.uni.example",
    // but "lab-pc:http" is refused.
    const host_names ours{{"localhost", "lab-pc", "lab-pc.uni.example", "karussell.hall.example"}};
    EXPECT_EQ(host_is_ours(ours, GetParam().host), GetParam().ours) << GetParam().host;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, HostNames, ::testing::Values(
    host_case{"127.0.0.1:8080",                true},
    host_case{"10.1.2.3",                      true},
    host_case{"[::1]:8080",                    true},
    host_case{"[fe80::1]",                     true},
    host_case{"localhost:8080",                true},
    host_case{"LOCALHOST",                     true},
    host_case{"lab-pc:8080",                   true},
    host_case{"lab-pc.uni.example.:8080",      true},
    host_case{"karussell.hall.example",        true},
    host_case{"evil.example:8080",             false},
    host_case{"lab-pc.evil.example",           false},
    host_case{"localhost.evil.example",        false},
    host_case{"127.0.0.1.evil.example",        false},
    host_case{"lab-pc:http",                   false},
    host_case{"[::1",                          false},
    host_case{"::1",                           false},
    host_case{"",                              false},
    host_case{":8080",                         false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });
// clang-format on

TEST(HostNames, ThisPcHasLocalhostItsHostNameAndTheNamesGiven) {
    // Given with capitals and a final dot, yet it must match the plain lower-case form asked for
    // below.
    const host_names ours = host_names_of_this_pc({"Karussell.Hall.Example."});
    EXPECT_TRUE(host_is_ours(ours, "localhost:80"));
    EXPECT_TRUE(host_is_ours(ours, "karussell.hall.example:8080"));
    // Zeroed and offered one byte short, so the name ends in a null even if gethostname cuts it
    // off.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_TRUE(host_is_ours(ours, std::string(name) + ":8080"));
    EXPECT_FALSE(host_is_ours(ours, "karussell.hall.example.evil:8080"));
}

TEST(HostNames, TheOriginMustBeThePageOfTheHost) {
    // Without a third argument the page's scheme is http, so the same host under https is refused
    // further down; host and port must both agree, case aside.
    EXPECT_TRUE(origin_matches_host("http://lab-pc:8080", "lab-pc:8080"));
    EXPECT_TRUE(origin_matches_host("http://LAB-PC:8080", "lab-pc:8080"));
    EXPECT_FALSE(origin_matches_host("http://evil.example", "lab-pc:8080"));
    EXPECT_FALSE(origin_matches_host("http://lab-pc:8081", "lab-pc:8080"));
    EXPECT_FALSE(origin_matches_host("https://lab-pc:8080", "lab-pc:8080"));
    // Browsers send the word null for an origin they won't name, such as a sandboxed page's.
    EXPECT_FALSE(origin_matches_host("null", "lab-pc:8080"));
    EXPECT_TRUE(origin_matches_host("https://lab-pc:8443", "lab-pc:8443", "https"));
    EXPECT_FALSE(origin_matches_host("http://lab-pc:8443", "lab-pc:8443", "https"));
}

TEST(WaitingConnections, AtTheBoundTheOldestGoesFirst) {
    waiting_connections door(3, 2s);
    // The times are passed in, so the test needs no sleep.
    const auto t = waiting_connections::clock::now();
    EXPECT_TRUE(door.waiting(10, t).empty());
    EXPECT_TRUE(door.waiting(11, t + 1ms).empty());
    EXPECT_TRUE(door.waiting(12, t + 2ms).empty());
    EXPECT_EQ(door.waiting(13, t + 3ms), std::vector<int>{10});
    door.done_waiting(11);  // its request came: it no longer counts
    EXPECT_TRUE(door.waiting(14, t + 4ms).empty());
    // With 11 done, 12, 13 and 14 fill the three places; 15 pushes out 12, now the oldest, and
    // three remain.
    EXPECT_EQ(door.waiting(15, t + 5ms), std::vector<int>{12});
    EXPECT_EQ(door.count(), 3u);
}

TEST(WaitingConnections, EachHasItsTimeFromWhenItBeganToWait) {
    waiting_connections door(10, 2s);
    const auto t = waiting_connections::clock::now();
    door.waiting(1, t);
    door.waiting(2, t + 1s);
    EXPECT_TRUE(door.overdue(t + 1999ms).empty());
    // The limit itself counts as overdue: connection 1 has waited exactly 2 s, connection 2 only 1
    // s.
    EXPECT_EQ(door.overdue(t + 2s), std::vector<int>{1});
    door.done_waiting(2);
    door.waiting(2, t + 2500ms);  // its next request on the same connection
    // Counted from its first wait at 1 s, connection 2 would be overdue by now; the new wait began
    // at 2.5 s and runs out at 4.5 s.
    EXPECT_TRUE(door.overdue(t + 3500ms).empty());
    EXPECT_EQ(door.overdue(t + 4500ms), std::vector<int>{2});
    // Connections handed out as overdue are also forgotten, so none is reported twice.
    EXPECT_EQ(door.count(), 0u);
}

}  // namespace
