// SPDX-License-Identifier: GPL-2.0-or-later
// Writes a trace (see trace/format.h) to an open file without ever waiting for the file: a line
// costs an append to memory, and a thread of the writer's own gives the lines to the file when the
// owner flushes, when a piece of flush_at_bytes is full, and at the end.
//
// What the file has not taken yet is bounded by the buffer: a file that falls behind by all of it
// (a frozen file system, a network share that hangs) stops the trace with the mark trace_full, and
// the owner goes on as before. A write that the file refuses (a full disk, a file size limit)
// stops the trace for good too: the lines up to the last whole one stay in the file, and the owner
// can tell where it stops.
#pragma once

#include "trace/format.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace trace {

struct writer_options {
    bool gzip = false;  // the file gets the trace gzip-compressed
    // What the file may fall behind by: at the line's full rate about half a minute.
    std::size_t buffer_bytes = 4 * 1024 * 1024;
};

// A piece this long goes to the file without waiting for a flush.
constexpr std::size_t flush_at_bytes = 60 * 1024;

class writer {
public:
    // Takes the descriptor, which it closes.
    explicit writer(int fd, writer_options options = {});
    // Finishes the trace, waiting a little for a file that has fallen behind.
    ~writer();
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    // Times are nanoseconds since time 0 of the run; the trace has them in microseconds.
    // A header without its wall clock gets the wall-clock time of its clock_ns (on
    // CLOCK_MONOTONIC), so that the trace dates time 0 of the run, not the writing of the header.
    void header(const header& facts);
    void byte(std::int64_t at_ns, source from, std::uint8_t value);
    void mark(std::int64_t at_ns, protocol::mark m);
    void note(std::int64_t at_ns, std::string_view text);
    // The other end went away: the protocol starts over (marked panel_left).
    void start_afresh(std::int64_t at_ns);

    // Hands what is buffered to the file; false once the trace has stopped.
    bool flush();
    // Flushes when the last flush is at least a second before at_ns.
    void flush_if_due(std::int64_t at_ns);
    // Hands over the rest and waits until the file has all of it, at most for patience. False
    // when it has not: the writer's thread goes on with it for as long as the process lives.
    bool finish(std::chrono::milliseconds patience);
    // For a crash handler, async-signal-safe in practice: hands over the buffer and a crash mark
    // at at_ns, and waits a second at most for the file to take them.
    void write_out_on_crash(std::int64_t at_ns);

    bool stopped() const;
    // Why the file refused the trace (an errno value); 0 while it has not.
    int stop_error() const;
    // The file fell behind by the whole buffer: the trace ends with the mark trace_full.
    bool fell_behind() const { return fell_behind_; }
    // The time of the last whole line that the file has (or, once it fell behind, will have) in
    // microseconds; -1 when only the header or nothing made it.
    std::int64_t stops_after_us() const;

private:
    struct outlet;

    void line_appended(std::int64_t at_us);
    void hand_over();
    void fall_behind();

    std::shared_ptr<outlet> outlet_;
    std::string buffer_;
    std::int64_t first_line_us_ = -1;  // of the lines in buffer_
    std::int64_t last_line_us_ = -1;
    std::int64_t last_flush_ns_ = 0;
    std::int64_t stop_mark_us_ = -1;
    bool fell_behind_ = false;
    bool finished_ = false;
    decoder decoder_;
};

}  // namespace trace
