#include "mc_simulator/event_log.h"

#include "mc_simulator/fatal_error.h"
#include "trace/file.h"

namespace mc {

namespace {

std::unique_ptr<trace::writer> open_log(const std::string& path) {
    const trace::opened_file file = trace::open_output_file(path, trace::open_mode::append);
    if (file.fd < 0) throw fatal_error(path + ": " + file.reason, EXIT_UNUSABLE);
    return std::make_unique<trace::writer>(file.fd);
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
    if (!writer_->flush()) throw fatal_error(system_error_text(path_, writer_->stop_error()), EXIT_LINE_FAILED);
}

}  // namespace mc
