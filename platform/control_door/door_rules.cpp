// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/control_door/door_rules.h"

#include <algorithm>
#include <array>
#include <utility>

namespace control_door {

namespace {

// Decides, from times passed in, who holds the one lease, which code admits the next station and
// how fast its keys may come. pair trades the current code for a token; beat and keys accept that
// token and move the deadline on. Each of them, like check, runs lapse_if_due first, so an overdue
// lease is gone before the request is judged. Nothing here locks, so calls on one object must not
// overlap.
struct key_name {
    std::string_view name;
    station_key key;
};
constexpr std::array<key_name, 6> KEY_NAMES{{{"up", station_key::up},
                                             {"down", station_key::down},
                                             {"left", station_key::left},
                                             {"right", station_key::right},
                                             {"s", station_key::stop_at_slot_0},
                                             {"n", station_key::emergency_stop}}};

std::optional<station_key> key_named(std::string_view name) {
    for (const key_name& k : KEY_NAMES)
        if (k.name == name) return k.key;
    return std::nullopt;
}

// Six digits from four random bytes; values at and above the largest multiple of a million are
// drawn again, so that every code is as likely.
std::string six_digits(random_fill fill) {
    constexpr std::uint32_t codes = 1000000;
    // 4,294,000,000 still fits in 32 bits. Without the redraw above it, the codes 000000 to 967295
    // would come up slightly more often than the rest.
    constexpr std::uint32_t fair_below = 4294u * codes;
    std::uint32_t value = 0;
    do {
        std::array<std::uint8_t, 4> bytes{};
        fill(bytes.data(), bytes.size());
        value = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
    } while (value >= fair_below);
    std::string code(6, '0');
    value %= codes;
    // Filled from the right over the zeros, so 42 becomes "000042".
    for (int i = 5; i >= 0; --i, value /= 10) code[std::size_t(i)] = char('0' + value % 10);
    return code;
}

std::string hex_token(random_fill fill) {
    std::array<std::uint8_t, TOKEN_BYTES> bytes{};
    fill(bytes.data(), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (const std::uint8_t b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

// Takes as long whatever the texts share, so that the time of a refusal tells nothing of the
// secret; only the length is not hidden, and every secret of one kind has the same length.
bool same_secret(std::string_view given, std::string_view secret) {
    // With no lease the token is empty; without the first test an empty given text would match it.
    if (secret.empty() || given.size() != secret.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return differ == 0;
}

// Relies on the times standing oldest first, as callers append the current time; one exactly at
// the limit is dropped too.
void forget_before(std::vector<clock::time_point>& times, clock::time_point oldest) {
    times.erase(times.begin(),
                std::find_if(times.begin(), times.end(), [oldest](clock::time_point t) { return t > oldest; }));
}

}  // namespace

std::optional<std::vector<station_key>> parse_keys(std::string_view list) {
    std::vector<station_key> keys;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::optional<station_key> key = key_named(list.substr(0, comma));
        // Tested before the push: the 64th key is still taken, the 65th refuses the whole list.
        if (!key || keys.size() == MOST_KEYS_A_REQUEST) return std::nullopt;
        keys.push_back(*key);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
        // A trailing comma, as in "up,", would otherwise end the loop and pass as a valid list.
        if (list.empty()) return std::nullopt;
    }
    if (keys.empty()) return std::nullopt;
    return keys;
}

door_rules::door_rules(random_fill fill, clock::time_point now) : fill_(fill) { new_code(now); }

bool door_rules::code_renewed() {
    const bool renewed = code_renewed_;
    code_renewed_ = false;
    return renewed;
}

void door_rules::new_code(clock::time_point now) {
    code_ = six_digits(fill_);
    code_made_ = now;
    code_renewed_ = true;
    wrong_codes_ = 0;
}

bool door_rules::may_try(std::string_view address, clock::time_point now) {
    // Goes through every address, not just the caller's, so that the map does not keep those whose
    // tries have all expired.
    for (auto it = tries_.begin(); it != tries_.end();) {
        forget_before(it->second, now - TRY_WINDOW);
        it = it->second.empty() ? tries_.erase(it) : std::next(it);
    }
    std::vector<clock::time_point>& tries = tries_[std::string(address)];
    // A refused try is not recorded, so it does not prolong the wait: after five tries at 0 s, one
    // at 30 s is accepted.
    if (tries.size() >= std::size_t(TRIES_PER_WINDOW)) return false;
    tries.push_back(now);
    return true;
}

pairing door_rules::pair(std::string_view address, std::string_view code, clock::time_point now) {
    lapse_if_due(now);
    if (!may_try(address, now)) return {pairing_outcome::too_many_tries, {}};
    const bool right = same_secret(code, code_);
    // While a lease is held, right and wrong codes get the same answer and wrong_codes_ stays as
    // it is.
    if (station_) return {pairing_outcome::station_present, {}};
    if (!right) {
        // The count is shared by all addresses; the fifth wrong code replaces the code.
        if (++wrong_codes_ < WRONG_CODES_TO_VOID) return {pairing_outcome::wrong_code, {}};
        new_code(now);
        return {pairing_outcome::code_voided, {}};
    }
    token_ = hex_token(fill_);
    station_ = std::string(address);
    last_beat_ = now;
    recent_keys_.clear();
    // Replaces the code just used, so it cannot pair a second time.
    new_code(now);
    return {pairing_outcome::paired, token_};
}

bool door_rules::holds_lease(std::string_view token) const { return station_ && same_secret(token, token_); }

bool door_rules::beat(std::string_view token, clock::time_point now) {
    lapse_if_due(now);
    if (!holds_lease(token)) return false;
    last_beat_ = now;
    return true;
}

key_outcome door_rules::keys(std::string_view token, std::size_t count, clock::time_point now) {
    // The beat comes before the rate check, so a request refused as too fast still keeps the lease
    // alive.
    if (!beat(token, now)) return key_outcome::not_the_station;
    forget_before(recent_keys_, now - std::chrono::seconds(1));
    // All or nothing: with 15 keys in the last second, 6 more are refused and none is recorded.
    if (recent_keys_.size() + count > std::size_t(KEYS_PER_SECOND)) return key_outcome::too_fast;
    recent_keys_.insert(recent_keys_.end(), count, now);
    return key_outcome::taken;
}

void door_rules::lapse_if_due(clock::time_point now) {
    // Kept in lapsed_ because the caller may be pair or beat, which cannot report it; check hands
    // it out later.
    if (station_ && now - last_beat_ >= DEAD_MAN) lapsed_ = end_lease(lease_end::timeout, now);
    if (!station_ && now - code_made_ >= CODE_LIFE) new_code(now);
}

std::optional<lease_end> door_rules::check(clock::time_point now) {
    lapse_if_due(now);
    return std::exchange(lapsed_, std::nullopt);
}

std::optional<lease_end> door_rules::end_lease(lease_end why, clock::time_point now) {
    // Makes a second ending harmless: the first reason stands and no further code is drawn.
    if (!station_) return std::nullopt;
    station_.reset();
    token_.clear();
    new_code(now);
    return why;
}

}  // namespace control_door
