#include "mc_simulator/event_log.h"

#include <cerrno>

#include "mc_simulator/fatal_error.h"

namespace mc {

namespace {

double milliseconds(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

event_log::event_log(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "a")) {
    if (!file_) throw fatal_error(system_error_text(path, errno), EXIT_UNUSABLE);
}

event_log::~event_log() { std::fclose(file_); }

void event_log::header(const log_header& facts) {
    std::fprintf(file_, "header clock_ns %lld carry_to_panel_ns %lld carry_from_panel_ns %lld\n",
                 static_cast<long long>(facts.clock_ns), static_cast<long long>(facts.carry_to_panel_ns),
                 static_cast<long long>(facts.carry_from_panel_ns));
    pending_ = true;
}

void event_log::entry(std::int64_t at_ns, const char* what, std::uint8_t byte) {
    std::fprintf(file_, "%.3f %s %02x\n", milliseconds(at_ns), what, byte);
    pending_ = true;
}

void event_log::note(std::int64_t at_ns, const std::string& text) {
    std::fprintf(file_, "%.3f note %s\n", milliseconds(at_ns), text.c_str());
    pending_ = true;
}

void event_log::flush() {
    if (!pending_) return;
    pending_ = false;
    if (std::fflush(file_) != 0 || std::ferror(file_))
        throw fatal_error(system_error_text(path_, errno), EXIT_LINE_FAILED);
}

}  // namespace mc
