#include "platform/core/line_trace.h"

#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/host/clock.h"
#include "trace/file.h"
#include "trace/writer.h"

#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

std::string trace_path;
int trace_fd = -1;
bool trace_file_made = false;
// From the line's opening to the end of the program.
std::unique_ptr<trace::writer> recording;
std::int64_t line_opened_ns = 0;

std::int64_t since_line_opened() { return steady_clock_ns() - line_opened_ns; }

void tell_where_the_trace_stops() {
    const std::int64_t through = recording->stops_after_us();
    const char* why = std::strerror(recording->stop_error());
    if (through < 0) {
        message("%s: %s; the trace stops after its header", trace_path.c_str(), why);
        return;
    }
    message("%s: %s; the trace stops at %lld.%06lld s", trace_path.c_str(), why,
            static_cast<long long>(through / 1'000'000), static_cast<long long>(through % 1'000'000));
}

// The end mark and the rest of the buffer; a file that the line never got to is no record.
void finish_trace() {
    if (recording == nullptr) {
        ::close(trace_fd);
        if (trace_file_made) ::unlink(trace_path.c_str());
        return;
    }
    recording->mark(since_line_opened(), "end");
    recording->flush();
    if (recording->stopped()) tell_where_the_trace_stops();
    recording.reset();
}

void record_byte(trace::source from, std::uint8_t byte) {
    if (recording == nullptr) return;
    const std::int64_t at = since_line_opened();
    recording->byte(at, from, byte);
    recording->flush_if_due(at);
}

void write_out_trace_on_crash() {
    if (recording != nullptr) recording->write_out_on_crash(since_line_opened());
}

}  // namespace

bool line_trace_to(const char* path) {
    const trace::opened_file file = trace::open_output_file(path, trace::open_mode::append);
    if (file.fd < 0) {
        message("%s: %s", path, file.reason.c_str());
        return false;
    }
    trace_path = path;
    trace_fd = file.fd;
    trace_file_made = file.made;
    lifecycle_at_leave(leave_stage::trace, finish_trace, write_out_trace_on_crash);
    return true;
}

bool line_trace_recording() { return recording != nullptr; }

// The file is emptied only now, so that a panel that is answered 'n' leaves an old trace alone.
void line_trace_line_opened() {
    if (trace_fd < 0 || recording != nullptr) return;
    // A file that cannot be emptied keeps its old lines before the new run's header.
    static_cast<void>(::ftruncate(trace_fd, 0));
    line_opened_ns = steady_clock_ns();
    recording = std::make_unique<trace::writer>(trace_fd);
    recording->header(
        {.writer = "leitpult", .clock_ns = line_opened_ns, .carry_to_panel_ns = 0, .carry_from_panel_ns = 0});
}

void line_trace_sent(std::uint8_t byte) { record_byte(trace::source::pc, byte); }

void line_trace_received(std::uint8_t byte) { record_byte(trace::source::mc, byte); }

void line_trace_keep_up() {
    if (recording != nullptr) recording->flush_if_due(since_line_opened());
}

void line_trace_mark(const char* name) {
    if (recording != nullptr) recording->mark(since_line_opened(), name);
}
