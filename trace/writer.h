// Writes a trace (see trace/format.h) to an open file, buffered: a line costs an append to memory,
// and the file gets the lines when the owner flushes, when the buffer fills, and at the end.
// A write that the file refuses (a full disk, a file size limit) stops the trace for good: the
// lines up to the last whole one stay in the file, and the owner can tell where it stops.
#pragma once

#include "trace/format.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace trace {

class writer {
public:
    // Takes the descriptor, which it closes.
    explicit writer(int fd);
    ~writer();
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    // Times are nanoseconds since time 0 of the run; the trace has them in microseconds.
    void header(const header& facts);
    void byte(std::int64_t at_ns, source from, std::uint8_t value);
    void mark(std::int64_t at_ns, std::string_view name);
    void note(std::int64_t at_ns, std::string_view text);
    // The other end went away: the protocol starts over (marked panel_left).
    void start_afresh(std::int64_t at_ns);

    // Writes out what is buffered; false once the trace has stopped.
    bool flush();
    // Flushes when the last flush is at least a second before at_ns.
    void flush_if_due(std::int64_t at_ns);
    // With write() alone, for a crash handler: the buffer, then a crash mark at at_ns.
    void write_out_on_crash(std::int64_t at_ns) const;

    bool stopped() const { return stop_error_ != 0; }
    // Why the file refused the trace (an errno value); 0 while it has not.
    int stop_error() const { return stop_error_; }
    // The time of the last whole line in the file, in microseconds; -1 when only the header or
    // nothing made it.
    std::int64_t stops_after_us() const { return written_through_us_; }

private:
    void line_appended(std::int64_t at_us);
    void stop(int error, std::size_t written);

    int fd_;
    std::string buffer_;
    std::int64_t last_line_us_ = -1;
    std::int64_t written_through_us_ = -1;
    std::int64_t last_flush_ns_ = 0;
    int stop_error_ = 0;
    decoder decoder_;
};

}  // namespace trace
