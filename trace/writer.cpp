// SPDX-License-Identifier: GPL-2.0-or-later
#include "trace/writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace trace {

namespace {

constexpr std::int64_t flush_period_ns = 1'000'000'000;
// Room beyond the buffer for the lines that end a trace early: trace_full and crash.
constexpr std::size_t closing_room = 128;
// How long a crash handler waits for the file.
constexpr std::int64_t crash_patience_ns = 1'000'000'000;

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

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::int64_t realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The wall-clock time, in milliseconds since 1970, at which CLOCK_MONOTONIC showed monotonic_at;
// none for a wall clock before 1970.
std::optional<std::int64_t> wall_clock_ms_at(std::int64_t monotonic_at) {
    const std::int64_t before = monotonic_ns();
    const std::int64_t wall = realtime_ns();
    const std::int64_t after = monotonic_ns();
    const std::int64_t ns = wall - (before + (after - before) / 2 - monotonic_at);
    if (ns < 0) return std::nullopt;
    return ns / 1'000'000;
}

void nap_ms(long ms) {
    const timespec pause{.tv_sec = 0, .tv_nsec = ms * 1'000'000};
    nanosleep(&pause, nullptr);
}

}  // namespace

// What the owner's loop and the writer's thread share. The loop appends whole lines to pending
// under the lock, which neither side holds longer than a copy in memory; the thread takes them
// all at once and writes them without the lock. Both strings are reserved at their largest, so
// that handing over never allocates (a crash handler hands over too).
struct writer::outlet {
    outlet(int file, bool compressed, std::size_t capacity)
        : fd(file), gzip(compressed), capacity(capacity), wake(eventfd(0, EFD_CLOEXEC)) {
        pending.reserve(capacity + closing_room);
        taken.reserve(capacity + closing_room);
    }
    ~outlet() {
        ::close(wake);
        ::close(fd);
    }

    void run();
    void wake_up() const {
        const std::uint64_t one = 1;
        // A wake-up that does not go in finds the eventfd full: the thread is woken already.
        [[maybe_unused]] const ssize_t taken = ::write(wake, &one, sizeof one);
    }
    void wait_for_work() const {
        // Without its eventfd (none was left to have) the thread looks for work now and then.
        pollfd woken{.fd = wake, .events = POLLIN, .revents = 0};
        while (::poll(&woken, 1, wake < 0 ? 20 : -1) < 0 && errno == EINTR) {
        }
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wake, &count, sizeof count);
    }
    bool all_written() const { return written.load() == handed.load(); }

    void write_piece(const std::string& piece, std::int64_t last_us);
    void write_plain(const std::string& piece, std::int64_t last_us);
    void write_compressed(const std::string& piece, std::int64_t last_us, int flush_kind);
    void stop_plain(int error, const std::string& piece, std::size_t written_bytes);
    void stop_at(int error, off_t whole_end);

    const int fd;
    const bool gzip;
    const std::size_t capacity;
    const int wake;

    std::mutex lock;
    std::string pending;                // under lock
    std::int64_t pending_last_us = -1;  // the time of pending's last line, under lock
    bool ending = false;                // under lock

    std::atomic<std::uint64_t> handed{0};   // bytes handed to the thread
    std::atomic<std::uint64_t> written{0};  // of them, bytes the thread is done with
    std::atomic<int> error{0};
    std::atomic<std::int64_t> written_through_us{-1};

    std::mutex done_lock;
    std::condition_variable done_signal;
    bool done = false;  // under done_lock: the file is complete and closed over

    // The thread's own.
    std::string taken;
    z_stream deflater{};
    bool deflating = false;
    off_t whole_end = 0;  // the file's length up to the last whole line (or compressed piece)
};

void writer::outlet::run() {
    // A log appended to keeps what it held, whatever happens to this run's part.
    whole_end = std::max<off_t>(::lseek(fd, 0, SEEK_END), 0);
    if (gzip)
        deflating = deflateInit2(&deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (bool last = false; !last;) {
        wait_for_work();
        std::int64_t last_us = -1;
        {
            const std::lock_guard<std::mutex> held(lock);
            taken.swap(pending);
            last_us = pending_last_us;
            last = ending;
        }
        if (error.load() == 0 && !taken.empty()) write_piece(taken, last_us);
        written.fetch_add(taken.size());
        taken.clear();
    }
    if (deflating) {
        if (error.load() == 0) write_compressed("", written_through_us.load(), Z_FINISH);
        deflateEnd(&deflater);
    }
    const std::lock_guard<std::mutex> held(done_lock);
    done = true;
    done_signal.notify_all();
}

void writer::outlet::write_piece(const std::string& piece, std::int64_t last_us) {
    if (gzip)
        write_compressed(piece, last_us, Z_SYNC_FLUSH);
    else
        write_plain(piece, last_us);
}

void writer::outlet::write_plain(const std::string& piece, std::int64_t last_us) {
    const std::size_t count = write_all(fd, piece.data(), piece.size());
    if (count < piece.size()) return stop_plain(errno, piece, count);
    written_through_us.store(last_us);
}

// Of the piece, the first written bytes are in the file: it keeps their whole lines, and a line
// cut off by the refusal is taken off again where the file lets it.
void writer::outlet::stop_plain(int why, const std::string& piece, std::size_t written_bytes) {
    const std::size_t last_end = written_bytes == 0 ? std::string::npos : piece.rfind('\n', written_bytes - 1);
    if (last_end != std::string::npos) written_through_us.store(time_of_line_ending_at(piece, last_end));
    const std::size_t whole = last_end == std::string::npos ? 0 : last_end + 1;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    stop_at(why, end - static_cast<off_t>(written_bytes - whole));
}

void writer::outlet::stop_at(int why, off_t end) {
    error.store(why);
    // A file that cannot be cut keeps a last line without its end, which the reader leaves out.
    if (end >= 0 && end < ::lseek(fd, 0, SEEK_CUR)) {
        [[maybe_unused]] const int cut = ::ftruncate(fd, end);
    }
}

// Each piece ends in a full flush of the compressor, so that the file always holds whole lines
// that a reader can take, and a refusal takes the file back to the end of the last whole piece.
void writer::outlet::write_compressed(const std::string& piece, std::int64_t last_us, int flush_kind) {
    if (!deflating) return stop_at(ENOMEM, whole_end);
    deflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    deflater.avail_in = static_cast<uInt>(piece.size());
    char out[16 * 1024];
    do {
        deflater.next_out = reinterpret_cast<Bytef*>(out);
        deflater.avail_out = sizeof out;
        deflate(&deflater, flush_kind);
        const std::size_t produced = sizeof out - deflater.avail_out;
        if (write_all(fd, out, produced) < produced) return stop_at(errno, whole_end);
    } while (deflater.avail_out == 0);
    whole_end = ::lseek(fd, 0, SEEK_CUR);
    written_through_us.store(last_us);
}

writer::writer(int fd, writer_options options)
    : outlet_(std::make_shared<outlet>(fd, options.gzip, options.buffer_bytes)) {
    buffer_.reserve(flush_at_bytes + closing_room + 1024);
    std::thread([shared = outlet_] { shared->run(); }).detach();
}

writer::~writer() {
    if (!finished_) finish(std::chrono::seconds(2));
}

bool writer::stopped() const { return fell_behind_ || outlet_->error.load() != 0; }

int writer::stop_error() const { return outlet_->error.load(); }

std::int64_t writer::stops_after_us() const {
    return fell_behind_ && stop_error() == 0 ? stop_mark_us_ : outlet_->written_through_us.load();
}

void writer::header(const trace::header& facts) {
    if (stopped()) return;
    trace::header dated = facts;
    if (!dated.wall_clock_ms) dated.wall_clock_ms = wall_clock_ms_at(facts.clock_ns);
    append_header_line(buffer_, dated);
}

void writer::byte(std::int64_t at_ns, source from, std::uint8_t value) {
    const meaning m = decoder_.take(from, value);
    if (stopped()) return;
    const std::int64_t at_us = microseconds(at_ns);
    append_byte_line(buffer_, at_us, from, value, m);
    if (m.reaches_slot_0) append_mark_line(buffer_, at_us, protocol::mark::stop_arrived);
    line_appended(at_us);
}

void writer::mark(std::int64_t at_ns, protocol::mark m) {
    if (stopped()) return;
    append_mark_line(buffer_, microseconds(at_ns), m);
    line_appended(microseconds(at_ns));
}

void writer::note(std::int64_t at_ns, std::string_view text) {
    if (stopped()) return;
    append_event_line(buffer_, microseconds(at_ns), "note", text);
    line_appended(microseconds(at_ns));
}

void writer::start_afresh(std::int64_t at_ns) {
    decoder_.start_afresh();
    mark(at_ns, protocol::mark::panel_left);
}

void writer::line_appended(std::int64_t at_us) {
    if (first_line_us_ < 0) first_line_us_ = at_us;
    last_line_us_ = at_us;
    if (buffer_.size() >= flush_at_bytes) hand_over();
}

void writer::hand_over() {
    if (buffer_.empty()) return;
    {
        const std::lock_guard<std::mutex> held(outlet_->lock);
        if (outlet_->pending.size() + buffer_.size() > outlet_->capacity) return fall_behind();
        outlet_->pending += buffer_;
        outlet_->pending_last_us = last_line_us_;
        outlet_->handed.fetch_add(buffer_.size());
    }
    outlet_->wake_up();
    buffer_.clear();
    first_line_us_ = -1;
}

// Under the outlet's lock. The buffered lines are left out; the mark stands where they began.
void writer::fall_behind() {
    fell_behind_ = true;
    stop_mark_us_ = std::max<std::int64_t>(first_line_us_, 0);
    std::string line;
    append_mark_line(line, stop_mark_us_, protocol::mark::trace_full);
    outlet_->pending += line;
    outlet_->pending_last_us = stop_mark_us_;
    outlet_->handed.fetch_add(line.size());
    outlet_->wake_up();
    buffer_.clear();
}

bool writer::flush() {
    if (!stopped()) hand_over();
    return !stopped();
}

void writer::flush_if_due(std::int64_t at_ns) {
    if (at_ns - last_flush_ns_ < flush_period_ns) return;
    last_flush_ns_ = at_ns;
    flush();
}

bool writer::finish(std::chrono::milliseconds patience) {
    finished_ = true;
    flush();
    {
        const std::lock_guard<std::mutex> held(outlet_->lock);
        outlet_->ending = true;
    }
    outlet_->wake_up();
    std::unique_lock<std::mutex> held(outlet_->done_lock);
    return outlet_->done_signal.wait_for(held, patience, [this] { return outlet_->done; });
}

// Without allocating or waiting on a lock that the crashed code may hold: the line is put
// together on the stack, and the handing over gives up when the lock is not free at once.
void writer::write_out_on_crash(std::int64_t at_ns) {
    if (stopped() || finished_) return;
    outlet& out = *outlet_;
    if (!out.lock.try_lock()) return;
    if (out.pending.size() + buffer_.size() <= out.capacity) {
        out.pending.append(buffer_.data(), buffer_.size());
        out.handed.fetch_add(buffer_.size());
    }
    char line[40];
    char* end = std::to_chars(line, line + 24, microseconds(at_ns)).ptr;
    *end++ = ' ';
    for (const char c : std::string_view("mark ")) *end++ = c;
    for (const char c : protocol::mark_name(protocol::mark::crash)) *end++ = c;
    *end++ = '\n';
    out.pending.append(line, static_cast<std::size_t>(end - line));
    out.handed.fetch_add(static_cast<std::size_t>(end - line));
    out.lock.unlock();
    out.wake_up();
    const std::int64_t give_up_at = monotonic_ns() + crash_patience_ns;
    while (!out.all_written() && monotonic_ns() < give_up_at) nap_ms(1);
}

}  // namespace trace
