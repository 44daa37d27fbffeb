// SPDX-License-Identifier: GPL-2.0-or-later
// Who may drive from a second station, and for how long: the code, the tries, the one lease, its
// dead-man rule and the keys' rate, with time and randomness given by the test.

#include "platform/control_door/door_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

using namespace control_door;
using namespace std::chrono_literals;

// Randomness that counts up from a start the test sets: codes and tokens differ from one to the
// next, and a test can make the next bytes what it needs.
std::uint8_t next_byte = 0;
// Stands in for the random source of door_rules. The counter wraps from 255 to 0, and since it
// runs on between calls, successive draws differ.
void counting_fill(std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) bytes[i] = next_byte++;
}

// Tests pass times as offsets from this moment, so nothing sleeps and limits can be checked to the
// millisecond.
const clock::time_point start{std::chrono::hours(1000)};
constexpr const char* station_address = "192.0.2.7";

struct DoorRules : ::testing::Test {
    // The comma expression sets the counter to 0 before door draws its first code, and then yields
    // the function itself. Every test thus starts from the same code, whichever tests ran before.
    DoorRules() : door((next_byte = 0, counting_fill), start) {}
    // Pairs with the code valid at that moment. The call counts as one of the address's tries and
    // uses up the code, so a test that needs the old code must save it first.
    std::string paired_token(clock::time_point at = start) {
        const pairing p = door.pair(station_address, door.code(), at);
        EXPECT_EQ(p.outcome, pairing_outcome::paired);
        return p.token;
    }
    door_rules door;
};

// A list is taken whole or not at all: one unknown, empty or differently spelled name refuses the
// valid ones beside it too.
TEST(StationKeys, ListsAreTakenOnlyWhenEveryNameIsAKeyOfTheOperator) {
    struct key_list_case {
        const char* list;
        std::optional<std::vector<station_key>> keys;
    };
    const std::vector<key_list_case> cases = {
        {"right,up,up", std::vector{station_key::right, station_key::up, station_key::up}},
        {"left,down,s,n", std::vector{station_key::left, station_key::down, station_key::stop_at_slot_0,
                                      station_key::emergency_stop}},
        {"up", std::vector{station_key::up}},
        {"q", std::nullopt},
        {"up,q", std::nullopt},
        {"", std::nullopt},
        {"up,", std::nullopt},
        {",up", std::nullopt},
        {"up,,down", std::nullopt},
        {"UP", std::nullopt},
        {"up ", std::nullopt},
        {std::string_view("up\0", 3).data(), std::vector{station_key::up}},  // a C string ends at NUL
    };
    for (const key_list_case& c : cases) EXPECT_EQ(parse_keys(c.list), c.keys) << '"' << c.list << '"';
    // The explicit length keeps the NUL and the text after it in the view. The list must be
    // refused, not cut down to its first name.
    EXPECT_FALSE(parse_keys(std::string_view("up\0down", 7))) << "a NUL inside the list";
}

TEST(StationKeys, AtMostSixtyFourKeysARequest) {
    std::string list = "up";
    // Counts from 1 because the list already holds one name, so it ends with exactly the permitted
    // number.
    for (std::size_t i = 1; i < MOST_KEYS_A_REQUEST; ++i) list += ",up";
    ASSERT_TRUE(parse_keys(list));
    EXPECT_EQ(parse_keys(list)->size(), MOST_KEYS_A_REQUEST);
    EXPECT_FALSE(parse_keys(list + ",up"));
}

TEST_F(DoorRules, TheCodeHasSixDigitsAndIsPrintedOnceEachTimeItIsNew) {
    EXPECT_EQ(door.code().size(), 6u);
    EXPECT_EQ(door.code().find_first_not_of("0123456789"), std::string::npos) << door.code();
    EXPECT_TRUE(door.code_renewed());
    // Asking clears the flag, so the caller must print the code when the answer is true; it will
    // not be told again.
    EXPECT_FALSE(door.code_renewed());
}

TEST(DoorCode, EveryCodeIsAsLikely) {
    // Bytes that give the largest 32-bit values must be drawn again, not folded onto low codes.
    static int call = 0;
    call = 0;
    // The first draw gives 0xffffffff, the second 0. Of the 4294967296 possible values, 4294000000
    // spread evenly over a million codes; folding in the remaining 967296 would make the codes up
    // to 967295 more likely.
    const auto fill = [](std::uint8_t* bytes, std::size_t count) {
        std::memset(bytes, call++ == 0 ? 0xff : 0x00, count);
    };
    door_rules door(fill, start);
    EXPECT_EQ(door.code(), "000000");
    EXPECT_EQ(call, 2) << "0xffffffff is above the fair range and is drawn again";
}

TEST_F(DoorRules, APairingGivesATokenOfAtLeast128BitsAndUsesTheCode) {
    const std::string code = door.code();
    // Clears the flag of the first code, so the check at the end can only see the renewal made by
    // pairing.
    door.code_renewed();
    const std::string token = paired_token();
    // Counts four bits for each character of the token, so at least 32 characters are needed.
    EXPECT_GE(token.size() * 4, 128u);
    EXPECT_TRUE(door.holds_lease(token));
    EXPECT_EQ(door.station(), station_address);
    EXPECT_NE(door.code(), code);
    EXPECT_TRUE(door.code_renewed()) << "a used code is replaced by a new one to print";
}

TEST_F(DoorRules, OnlyTheLeasesTokenHoldsIt) {
    const std::string token = paired_token();
    std::string other = token;
    other.back() = other.back() == '0' ? '1' : '0';
    // One changed digit, one missing, one extra and none at all: neither a matching beginning nor
    // a matching length is enough.
    for (const std::string& wrong : {other, token.substr(0, token.size() - 1), token + "0", std::string()})
        EXPECT_FALSE(door.holds_lease(wrong)) << wrong;
    EXPECT_FALSE(door.beat(other, start + 100ms));
}

TEST_F(DoorRules, ASecondStationIsRefusedAlsoWithTheValidCode) {
    paired_token();
    const pairing second = door.pair("192.0.2.8", door.code(), start + 100ms);
    EXPECT_EQ(second.outcome, pairing_outcome::station_present);
    EXPECT_TRUE(second.token.empty());
    EXPECT_EQ(door.station(), station_address);
}

TEST_F(DoorRules, FiveWrongCodesVoidTheCode) {
    const std::string code = door.code();
    door.code_renewed();
    const std::string wrong = code == "000000" ? "000001" : "000000";
    // Five addresses, so that no single one reaches its own limit: wrong codes are counted across
    // all stations.
    const char* addresses[] = {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5"};
    for (int i = 0; i < WRONG_CODES_TO_VOID - 1; ++i)
        EXPECT_EQ(door.pair(addresses[i], wrong, start).outcome, pairing_outcome::wrong_code);
    EXPECT_FALSE(door.code_renewed());
    EXPECT_EQ(door.pair(addresses[4], wrong, start).outcome, pairing_outcome::code_voided);
    EXPECT_TRUE(door.code_renewed());
    EXPECT_NE(door.code(), code);
    EXPECT_EQ(door.pair(station_address, code, start).outcome, pairing_outcome::wrong_code)
        << "the voided code opens nothing";
}

TEST_F(DoorRules, AnAddressHasFiveTriesEachThirtySeconds) {
    const std::string wrong = door.code() == "000000" ? "000001" : "000000";
    // Tries at 0, 1, 2 and 3 s. Only four codes are wrong, one short of voiding the code, so the
    // fifth try can still pair.
    for (int i = 0; i < TRIES_PER_WINDOW - 1; ++i)
        EXPECT_EQ(door.pair(station_address, wrong, start + i * 1s).outcome, pairing_outcome::wrong_code);
    EXPECT_EQ(door.pair(station_address, door.code(), start + 4s).outcome, pairing_outcome::paired)
        << "the fifth try is still a try";
    // The lease must end first, or the next attempt could be refused for the station present
    // instead of the tries.
    door.end_lease(lease_end::station_stopped, start + 5s);
    EXPECT_EQ(door.pair(station_address, door.code(), start + 5s).outcome, pairing_outcome::too_many_tries);
    EXPECT_EQ(door.pair("192.0.2.8", door.code(), start + 5s).outcome, pairing_outcome::paired)
        << "another address has tries of its own";
    door.end_lease(lease_end::station_stopped, start + 6s);
    EXPECT_EQ(door.pair(station_address, door.code(), start + 30s - 1ms).outcome, pairing_outcome::too_many_tries)
        << "a try counts for 30 s";
    // The try at 0 s has just dropped out, leaving those at 1 to 4 s. The two refused attempts in
    // between must not count, or the address would still be over its limit.
    EXPECT_EQ(door.pair(station_address, door.code(), start + 30s).outcome, pairing_outcome::paired);
}

TEST_F(DoorRules, TheCodeIsGoodForTenMinutes) {
    const std::string code = door.code();
    door.code_renewed();
    EXPECT_FALSE(door.check(start + CODE_LIFE - 1ms));
    EXPECT_EQ(door.code(), code);
    EXPECT_FALSE(door.code_renewed());
    // The lifetime excludes its last instant: one millisecond earlier the code held, and now the
    // check itself replaces it.
    door.check(start + CODE_LIFE);
    EXPECT_TRUE(door.code_renewed());
    EXPECT_EQ(door.pair(station_address, code, start + CODE_LIFE).outcome, pairing_outcome::wrong_code);
}

// Beats at 0, 400 and 800 ms each fall within the dead-man time of the one before. The lease ends
// exactly when that time has passed since the last, and only the first check afterwards reports
// it.
TEST_F(DoorRules, HalfASecondWithoutABeatEndsTheLeaseOnce) {
    const std::string token = paired_token();
    EXPECT_TRUE(door.beat(token, start + 400ms));
    EXPECT_EQ(door.keys(token, 1, start + 800ms), key_outcome::taken) << "keys are beats";
    EXPECT_FALSE(door.check(start + 800ms + DEAD_MAN - 1ms));
    door.code_renewed();
    EXPECT_EQ(door.check(start + 800ms + DEAD_MAN), lease_end::timeout);
    EXPECT_FALSE(door.check(start + 800ms + DEAD_MAN));
    EXPECT_FALSE(door.holds_lease(token));
    EXPECT_FALSE(door.station());
    EXPECT_TRUE(door.code_renewed()) << "a new pairing needs a new code";
}

// The refused beat must not use up the report: the caller learns of the timeout from check alone.
TEST_F(DoorRules, ALapseFoundByABeatIsStillReportedByTheCheck) {
    const std::string token = paired_token();
    EXPECT_FALSE(door.beat(token, start + 2s)) << "a beat after the lapse revives nothing";
    EXPECT_EQ(door.keys(token, 1, start + 2s), key_outcome::not_the_station);
    EXPECT_EQ(door.check(start + 2s), lease_end::timeout);
}

// Counts the keys taken in the last second: 15 + 6 is refused and adds nothing, so 15 + 5 still
// fits.
TEST_F(DoorRules, AtMostTwentyKeysASecond) {
    const std::string token = paired_token();
    EXPECT_EQ(door.keys(token, 15, start + 100ms), key_outcome::taken);
    EXPECT_EQ(door.keys(token, 6, start + 200ms), key_outcome::too_fast);
    EXPECT_EQ(door.keys(token, 5, start + 300ms), key_outcome::taken);
    EXPECT_EQ(door.keys(token, 1, start + 400ms), key_outcome::too_fast);
    // Keeps the lease alive: from the keys at 300 ms to those at 1100 ms is longer than the
    // dead-man time.
    EXPECT_TRUE(door.beat(token, start + 800ms));
    EXPECT_EQ(door.keys(token, 15, start + 1100ms), key_outcome::taken) << "the first 15 are a second old";
    // The lapsed lease is answered before the rate, although 21 keys would be too many as well.
    EXPECT_EQ(door.keys(token, 21, start + 5s), key_outcome::not_the_station) << "no beat for 3.9 s";
}

// The reason passed in comes back only if there was a lease to end. Afterwards the door is free at
// once for a pairing with the new code.
TEST_F(DoorRules, TheEndOfTheLeaseSaysWhy) {
    EXPECT_FALSE(door.end_lease(lease_end::panel_ended, start)) << "no lease, nothing to end";
    paired_token();
    EXPECT_EQ(door.end_lease(lease_end::panel_ended, start + 100ms), lease_end::panel_ended);
    EXPECT_FALSE(door.station());
    EXPECT_EQ(door.pair(station_address, door.code(), start + 200ms).outcome, pairing_outcome::paired);
}

TEST_F(DoorRules, TokensDoNotRepeat) {
    std::set<std::string> tokens;
    for (int i = 0; i < 4; ++i) {
        const std::string address = "192.0.2." + std::to_string(i);
        // Reads the code afresh in each round, since every pairing replaces it; ending the lease
        // then lets the next address in.
        tokens.insert(door.pair(address, door.code(), start + i * 1s).token);
        door.end_lease(lease_end::station_stopped, start + i * 1s);
    }
    EXPECT_EQ(tokens.size(), 4u);
}

}  // namespace
