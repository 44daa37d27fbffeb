// The time bytes take on a 57600-baud line of 10 bits per byte (start, 8 data, stop), so that a
// pseudo-terminal, which moves bytes at once, behaves like the real line. Times are nanoseconds
// on the simulator's monotonic clock.
#pragma once

#include <algorithm>
#include <cstdint>

namespace mc {

constexpr std::int64_t BYTE_TIME_57600_NS = 10 * 1'000'000'000ll / 57600;

class line_pacing {
public:
    // byte_time 0: bytes take no time at all.
    explicit line_pacing(std::int64_t byte_time_ns) : byte_time_(byte_time_ns) {}

    // When a byte read at read_at has fully arrived: bytes that came together arrive one after
    // the other.
    std::int64_t arrival(std::int64_t read_at) {
        receive_free_ = std::max(read_at, receive_free_) + byte_time_;
        return receive_free_;
    }
    // When a byte that is ready to go at ready_at has fully reached the other end: it waits for
    // the bytes before it.
    std::int64_t departure(std::int64_t ready_at) {
        transmit_free_ = std::max(ready_at, transmit_free_) + byte_time_;
        return transmit_free_;
    }

private:
    std::int64_t byte_time_;
    std::int64_t receive_free_ = 0;
    std::int64_t transmit_free_ = 0;
};

}  // namespace mc
