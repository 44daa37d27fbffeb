// SPDX-License-Identifier: GPL-2.0-or-later
// The time bytes take on the panel's line (57600 baud) of 10 bits per byte (start, 8 data, stop), so that a
// pseudo-terminal, which moves bytes at once, behaves like the real line. Times are nanoseconds
// on the simulator's monotonic clock.
#pragma once

#include <algorithm>
#include <cstdint>

#include "protocol/protocol.h"

namespace mc {

// The time of one byte of 10 bits at the speed.
constexpr std::int64_t byte_time_ns(unsigned baud) { return 10 * 1'000'000'000ll / baud; }
constexpr std::int64_t LINE_BYTE_TIME_NS = byte_time_ns(protocol::LINE.baud);

class line_pacing {
public:
    // byte_time 0: bytes take no time at all. The carry times are what the host's own transport
    // (a pseudo-terminal) takes each way: on the line that time is part of the byte's time, not
    // added to it.
    explicit line_pacing(std::int64_t byte_time_ns, std::int64_t from_panel_carry_ns = 0,
                         std::int64_t to_panel_carry_ns = 0)
        : byte_time_(byte_time_ns), from_panel_carry_(from_panel_carry_ns), to_panel_carry_(to_panel_carry_ns) {}

    // When a byte read at read_at has fully arrived: it set off a carry time before it was read,
    // and bytes that came together arrive one after the other.
    std::int64_t arrival(std::int64_t read_at) {
        receive_free_ = std::max(read_at - from_panel_carry_, receive_free_) + byte_time_;
        return std::max(receive_free_, read_at);
    }
    // When to write a byte that is ready to go at ready_at, so that it is read at the other end
    // when it has fully arrived there: it waits for the bytes before it.
    std::int64_t departure(std::int64_t ready_at) {
        transmit_free_ = std::max(ready_at, transmit_free_) + byte_time_;
        return std::max(transmit_free_ - to_panel_carry_, ready_at);
    }

private:
    std::int64_t byte_time_;
    std::int64_t from_panel_carry_;
    std::int64_t to_panel_carry_;
    std::int64_t receive_free_ = 0;
    std::int64_t transmit_free_ = 0;
};

}  // namespace mc
