// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/core/line_trace.h"

#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/host/clock.h"
#include "trace/file.h"
#include "trace/writer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long the end of the program waits for a file that has fallen behind, with the motor
// already off; what the file has not taken by then is lost with the program.
constexpr std::chrono::milliseconds end_patience{2000};

std::string trace_path;
std::string trace_writer;
int trace_fd = -1;
bool trace_file_made = false;
// From the line's opening to the end of the program.
std::unique_ptr<trace::writer> recording;
std::int64_t line_opened_ns = 0;

std::int64_t since_line_opened() { return steady_clock_ns() - line_opened_ns; }

std::string seconds_text(std::int64_t us) {
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%06lld s", static_cast<long long>(us / 1'000'000),
                  static_cast<long long>(us % 1'000'000));
    return text;
}

void tell_where_the_trace_stops() {
    const std::int64_t through = recording->stops_after_us();
    const std::string why = recording->stop_error() != 0 ? std::strerror(recording->stop_error())
                                                         : "the file fell behind the trace by all of its buffer";
    if (through < 0) {
        message("%s: %s; the trace stops after its header", trace_path.c_str(), why.c_str());
        return;
    }
    message("%s: %s; the trace stops at %s", trace_path.c_str(), why.c_str(), seconds_text(through).c_str());
}

// Looked at while the record still holds the file open.
void tell_if_the_file_went_away() {
    struct stat held {};
    struct stat named {};
    if (::fstat(trace_fd, &held) != 0) return;
    if (held.st_nlink == 0) {
        message("%s: the trace's file was removed during the run; the trace is lost", trace_path.c_str());
    } else if (::stat(trace_path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        message("%s: the trace's file was moved or replaced during the run; the trace is not at this path",
                trace_path.c_str());
    }
}

// The end mark and the rest of the buffer; a file that the line never got to is no record.
void finish_trace() {
    if (recording == nullptr) {
        ::close(trace_fd);
        if (trace_file_made) ::unlink(trace_path.c_str());
        return;
    }
    recording->mark(since_line_opened(), protocol::mark::end);
    tell_if_the_file_went_away();
    const bool complete = recording->finish(end_patience);
    if (recording->stopped()) {
        tell_where_the_trace_stops();
    } else if (!complete) {
        message("%s: the file did not take the rest of the trace within %lld s; the trace may stop before its end",
                trace_path.c_str(), static_cast<long long>(end_patience.count() / 1000));
    }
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

// Another program recording into the same file would mix its lines with these.
bool lock_trace_file(int fd, const char* path) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return true;
    message("%s: in use: another program records its trace into this file", path);
    return false;
}

}  // namespace

bool line_trace_to(const char* path, const char* writer) {
    const trace::opened_file file = trace::open_output_file(path);
    if (file.fd < 0) {
        message("%s: %s", path, file.reason.c_str());
        return false;
    }
    if (!lock_trace_file(file.fd, path)) {
        ::close(file.fd);
        return false;
    }
    trace_path = path;
    trace_writer = writer;
    trace_fd = file.fd;
    trace_file_made = file.made;
    lifecycle_at_leave(leave_stage::trace, finish_trace, write_out_trace_on_crash);
    return true;
}

bool line_trace_is_file(const char* path) {
    struct stat held {};
    struct stat named {};
    return trace_fd >= 0 && ::fstat(trace_fd, &held) == 0 && ::stat(path, &named) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
}

bool line_trace_recording() { return recording != nullptr; }

// The file is emptied only now, so that a panel that is answered 'n' leaves an old trace alone;
// from here on it holds this one run.
void line_trace_line_opened() {
    if (trace_fd < 0 || recording != nullptr) return;
    // A file that cannot be emptied keeps its old lines before the new run's header.
    [[maybe_unused]] const int emptied = ::ftruncate(trace_fd, 0);
    line_opened_ns = steady_clock_ns();
    recording =
        std::make_unique<trace::writer>(trace_fd, trace::writer_options{.gzip = trace::is_gzip_name(trace_path)});
    recording->header(
        {.writer = trace_writer, .clock_ns = line_opened_ns, .carry_to_panel_ns = 0, .carry_from_panel_ns = 0});
}

void line_trace_sent(std::uint8_t byte) { record_byte(trace::source::pc, byte); }

void line_trace_received(std::uint8_t byte) { record_byte(trace::source::mc, byte); }

void line_trace_keep_up() {
    if (recording != nullptr) recording->flush_if_due(since_line_opened());
}

void line_trace_mark(protocol::mark m) {
    if (recording != nullptr) recording->mark(since_line_opened(), m);
}
