// The traffic of the line as text, one line per byte ("1234.567 rx 77", "1234.574 tx 05") or
// event ("1234.600 note ..."), with the milliseconds since the simulator started. Appended to a
// file and written out after every burst, so that a test can follow it while the simulator runs.
//
// A run's log starts with one header line of fixed form and without a time, the facts a reader
// needs to take the rest, each a name and a decimal integer:
//
//   header clock_ns 3679277450091 carry_to_panel_ns 3386 carry_from_panel_ns 3396
//
// clock_ns is the simulator's start, time 0 of the log, on CLOCK_MONOTONIC, so that a reader
// puts the log's times on its own steady clock; carry_to_panel_ns and carry_from_panel_ns are
// the time the line takes to carry a byte toward the panel and from it beyond the byte's own
// time, as measured at the start (a few microseconds on a pseudo-terminal; 0 on a serial device,
// and when the machine was too busy to measure it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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
    ~event_log();
    event_log(const event_log&) = delete;
    event_log& operator=(const event_log&) = delete;

    // Writes the header line: called once, before anything else is logged.
    void header(const log_header& facts);
    void received(std::int64_t at_ns, std::uint8_t byte) { entry(at_ns, "rx", byte); }
    void sent(std::int64_t at_ns, std::uint8_t byte) { entry(at_ns, "tx", byte); }
    void note(std::int64_t at_ns, const std::string& text);
    // Writes out what has been logged; a failed write ends the simulator.
    void flush();

private:
    void entry(std::int64_t at_ns, const char* what, std::uint8_t byte);

    std::string path_;
    std::FILE* file_;
    bool pending_ = false;
};

}  // namespace mc
