#include "trace/writer.h"

#include <cerrno>
#include <charconv>
#include <unistd.h>

namespace trace {

namespace {

// Written out when this much is buffered, so that the buffer never grows beyond its first size:
// at the line's full rate without its timing, several times a second.
constexpr std::size_t flush_at_bytes = 60 * 1024;
constexpr std::size_t buffer_bytes = 64 * 1024;
constexpr std::int64_t flush_period_ns = 1'000'000'000;

std::int64_t microseconds(std::int64_t ns) { return ns / 1000; }

// Writes all of it; the count written before a refusal otherwise, with errno set.
std::size_t write_all(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    return written;
}

// The time at the start of the line that ends at line_end; -1 for the header, which has none.
std::int64_t time_of_line_ending_at(const std::string& text, std::size_t line_end) {
    const std::size_t before = line_end == 0 ? std::string::npos : text.rfind('\n', line_end - 1);
    const std::size_t start = before == std::string::npos ? 0 : before + 1;
    std::int64_t at = -1;
    const auto [_, error] = std::from_chars(text.data() + start, text.data() + line_end, at);
    return error == std::errc{} ? at : -1;
}

}  // namespace

writer::writer(int fd) : fd_(fd) { buffer_.reserve(buffer_bytes); }

writer::~writer() {
    flush();
    ::close(fd_);
}

void writer::header(const trace::header& facts) {
    if (stopped()) return;
    append_header_line(buffer_, facts);
}

void writer::byte(std::int64_t at_ns, source from, std::uint8_t value) {
    const meaning m = decoder_.take(from, value);
    if (stopped()) return;
    const std::int64_t at_us = microseconds(at_ns);
    append_byte_line(buffer_, at_us, from, value, m);
    if (m.reaches_slot_0) append_event_line(buffer_, at_us, "mark", "stop_arrived");
    line_appended(at_us);
}

void writer::mark(std::int64_t at_ns, std::string_view name) {
    if (stopped()) return;
    append_event_line(buffer_, microseconds(at_ns), "mark", name);
    line_appended(microseconds(at_ns));
}

void writer::note(std::int64_t at_ns, std::string_view text) {
    if (stopped()) return;
    append_event_line(buffer_, microseconds(at_ns), "note", text);
    line_appended(microseconds(at_ns));
}

void writer::start_afresh(std::int64_t at_ns) {
    decoder_.start_afresh();
    mark(at_ns, "panel_left");
}

void writer::line_appended(std::int64_t at_us) {
    last_line_us_ = at_us;
    if (buffer_.size() >= flush_at_bytes) flush();
}

bool writer::flush() {
    if (stopped()) return false;
    const std::size_t written = write_all(fd_, buffer_.data(), buffer_.size());
    if (written < buffer_.size()) {
        stop(errno, written);
        return false;
    }
    buffer_.clear();
    written_through_us_ = last_line_us_;
    return true;
}

void writer::flush_if_due(std::int64_t at_ns) {
    if (at_ns - last_flush_ns_ < flush_period_ns) return;
    last_flush_ns_ = at_ns;
    flush();
}

// Of the buffer, the first written bytes are in the file: it keeps their whole lines, and a line
// cut off by the refusal is taken off again where the file lets it.
void writer::stop(int error, std::size_t written) {
    stop_error_ = error;
    const std::size_t last_end = written == 0 ? std::string::npos : buffer_.rfind('\n', written - 1);
    const std::size_t whole = last_end == std::string::npos ? 0 : last_end + 1;
    if (last_end != std::string::npos) written_through_us_ = time_of_line_ending_at(buffer_, last_end);
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end >= 0 && written > whole) static_cast<void>(::ftruncate(fd_, end - static_cast<off_t>(written - whole)));
    buffer_.clear();
    buffer_.shrink_to_fit();
}

void writer::write_out_on_crash(std::int64_t at_ns) const {
    if (stopped()) return;
    write_all(fd_, buffer_.data(), buffer_.size());
    char line[40];
    char* end = std::to_chars(line, line + 24, microseconds(at_ns)).ptr;
    for (const char c : std::string_view(" mark crash\n")) *end++ = c;
    write_all(fd_, line, static_cast<std::size_t>(end - line));
}

}  // namespace trace
