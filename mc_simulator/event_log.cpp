// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/event_log.h"

#include "mc_simulator/fatal_error.h"
#include "trace/file.h"

#include <cstdio>

namespace mc {

namespace {

// Opens the log file and hands the simulator's events to a trace writer on it. A path that cannot
// be opened throws fatal_error with EXIT_UNUSABLE, while a writer that stops later only costs the
// log: flush tells it once on stderr and returns.
std::unique_ptr<trace::writer> open_log(const std::string& path) {
    const trace::opened_file file = trace::open_output_file(path);
    if (file.fd < 0) throw fatal_error(path + ": " + file.reason, EXIT_UNUSABLE);
    return std::make_unique<trace::writer>(file.fd, trace::writer_options{.gzip = trace::is_gzip_name(path)});
}

}  // namespace

event_log::event_log(const std::string& path) : path_(path), writer_(open_log(path)) {}

void event_log::header(const log_header& facts) {
    writer_->header({.writer = "mc_simulator",
                     .clock_ns = facts.clock_ns,
                     .carry_to_panel_ns = facts.carry_to_panel_ns,
                     .carry_from_panel_ns = facts.carry_from_panel_ns});
}

void event_log::flush() {
    // The writer is still flushed after a stop was told; only the message is held back.
    if (writer_->flush() || stop_told_) return;
    stop_told_ = true;
    tell_where_the_log_stops();
}

void event_log::tell_where_the_log_stops() const {
    // A stop_error of 0 means no system error to name: the buffer ran full.
    const std::string why = writer_->stop_error() != 0 ? system_error_text(path_, writer_->stop_error())
                                                       : path_ + ": the file fell behind the log by all of its buffer";
    const std::int64_t us = writer_->stops_after_us();
    // Negative means no time to give, as nothing after the header was kept.
    if (us < 0) {
        std::fprintf(stderr, "mc_simulator: %s; the log stops after its header, the line is served on\n", why.c_str());
        return;
    }
    // Padding keeps the fraction right: 2000150 us prints as 2.000150 s.
    std::fprintf(stderr, "mc_simulator: %s; the log stops at %lld.%06lld s, the line is served on\n", why.c_str(),
                 static_cast<long long>(us / 1'000'000), static_cast<long long>(us % 1'000'000));
}

}  // namespace mc
