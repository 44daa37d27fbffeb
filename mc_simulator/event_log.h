// SPDX-License-Identifier: GPL-2.0-or-later
// The traffic of the line in the trace format that the panel's --trace shares (trace/format.h):
// one line per byte, with the microseconds since the simulator started, who sent it (pc, mc)
// and what it means, and the simulator's events as marks and notes. Appended to a file and
// handed to the trace's writer after every burst, so that a test can follow it while the
// simulator runs.
//
// A run's log starts with the trace's header line; its clock_ns is the simulator's start, time
// 0 of the log, on CLOCK_MONOTONIC, so that a reader puts the log's times on its own steady
// clock; carry_to_panel_ns and carry_from_panel_ns are the time the line takes to carry a byte
// toward the panel and from it beyond the byte's own time, as measured at the start (a few
// microseconds on a pseudo-terminal; 0 on a serial device, and when the machine was too busy to
// measure it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "trace/writer.h"

namespace mc {

// The facts of the header line.
struct log_header {
    std::int64_t clock_ns = 0;
    std::int64_t carry_to_panel_ns = 0;
    std::int64_t carry_from_panel_ns = 0;
};

class event_log {
public:
    explicit event_log(const std::string& path);

    // Writes the header line: called once, before anything else is logged.
    void header(const log_header& facts);
    void received(std::int64_t at_ns, std::uint8_t byte) { writer_->byte(at_ns, trace::source::pc, byte); }
    void sent(std::int64_t at_ns, std::uint8_t byte) { writer_->byte(at_ns, trace::source::mc, byte); }
    void note(std::int64_t at_ns, const std::string& text) { writer_->note(at_ns, text); }
    // The panel closed the line: what it half sent is forgotten.
    void panel_left(std::int64_t at_ns) { writer_->start_afresh(at_ns); }
    void end(std::int64_t at_ns) { writer_->mark(at_ns, protocol::mark::end); }
    // Hands what has been logged to the file. A file that refuses it (a full disk, the file size
    // limit) stops the log at its last whole line, told once; the simulator goes on.
    void flush();

private:
    void tell_where_the_log_stops() const;

    std::string path_;
    bool stop_told_ = false;
    std::unique_ptr<trace::writer> writer_;
};

}  // namespace mc
