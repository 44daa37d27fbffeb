// SPDX-License-Identifier: GPL-2.0-or-later
// A gzip-compressed trace: every piece the compressor gives reaches the file whole, also when one comes out larger
// than the writer's block; a file size limit cuts the trace back to its last whole piece and nothing lands after it,
// even once the file would take more; and a trace damaged in the middle is told as damaged at its line.

#include "trace/file.h"
#include "trace/reader.h"
#include "trace/writer.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The file of the refusal test: its writes can be held and then refused, as by a disk that fills up while the
// writer's thread is in the middle of a piece. All other writes go through.
struct refusing_file {
    std::mutex lock;
    std::condition_variable changed;
    int fd = -1;
    bool hold_next = false;  // the next write waits for refuse_now, then fails with ENOSPC
    bool holding = false;
    bool refuse_now = false;
};

refusing_file refusing;

}  // namespace

extern "C" ssize_t __real_write(int fd, const void* bytes, std::size_t n);

extern "C" ssize_t __wrap_write(int fd, const void* bytes, std::size_t n) {
    std::unique_lock<std::mutex> held(refusing.lock);
    if (fd != refusing.fd || !refusing.hold_next) {
        held.unlock();
        return __real_write(fd, bytes, n);
    }
    refusing.holding = true;
    refusing.changed.notify_all();
    refusing.changed.wait(held, [] { return refusing.refuse_now; });
    refusing.hold_next = false;
    errno = ENOSPC;
    return -1;
}

namespace {

using namespace std::chrono_literals;

// Text that hardly compresses: a piece of it comes out of the compressor nearly as long as it went in.
std::string random_text(std::mt19937& random, std::size_t length) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string text(length, ' ');
    for (char& c : text) c = letters[pick(random)];
    return text;
}

// A file of its own: whatever an earlier test left at the path goes first.
std::unique_ptr<trace::writer> compressed_writer(const std::string& path) {
    unlink(path.c_str());
    const trace::opened_file file = trace::open_output_file(path);
    EXPECT_GE(file.fd, 0) << file.reason;
    return std::make_unique<trace::writer>(file.fd, trace::writer_options{.gzip = true});
}

// Notes of 500 characters, a millisecond apart from at_us on.
std::vector<std::string> write_notes(trace::writer& w, std::mt19937& random, int count, std::int64_t at_us) {
    std::vector<std::string> notes;
    for (int i = 0; i < count; ++i) {
        notes.push_back(random_text(random, 500));
        w.note((at_us + i * 1000) * 1000, notes.back());
    }
    return notes;
}

class CompressedTrace : public ::testing::Test {
protected:
    e2e::temp_dir dir_;
    std::string path_ = dir_.file("trace.gz");
};

// 150 notes of 500 characters are pieces of some 60 KiB each way that compress to more than 40 KiB: the compressor's
// output for one piece, and for the end, is more than one block of the writer's.
TEST_F(CompressedTrace, KeepsEveryLineOfPiecesThatComeOutLarge) {
    std::mt19937 random(7);
    std::vector<std::string> notes;
    {
        auto w = compressed_writer(path_);
        w->header({.writer = "test"});
        notes = write_notes(*w, random, 150, 0);
        ASSERT_TRUE(w->flush());
        const std::vector<std::string> last = write_notes(*w, random, 100, 1'000'000);
        notes.insert(notes.end(), last.begin(), last.end());
        ASSERT_TRUE(w->finish(5s));
    }
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_GT(status.st_size, 2 * 16 * 1024) << "the pieces are larger than a block of the writer's";
    const std::vector<trace::run> runs = trace::read_file(path_);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].events.size(), notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) ASSERT_EQ(runs[0].events[i].text, notes[i]) << "note " << i;
}

// A log that runs append to, compressed: each run is a gzip member of its own after the one before, and the reader
// gives every run.
TEST_F(CompressedTrace, AppendedRunsAreReadOneAfterTheOther) {
    const auto append_run = [this](const char* writer_name) {
        const trace::opened_file file = trace::open_output_file(path_);
        ASSERT_GE(file.fd, 0) << file.reason;
        trace::writer w(file.fd, {.gzip = true});
        w.header({.writer = writer_name});
        w.byte(1'000'000, trace::source::pc, 'w');
        w.byte(2'000'000, trace::source::mc, 5);
        ASSERT_TRUE(w.flush());
        ASSERT_TRUE(e2e::wait_until([&] { return w.stops_after_us() == 2000; }, 2s, 1ms));
        ASSERT_TRUE(w.finish(2s));
    };
    append_run("first");
    append_run("second");
    append_run("third");
    const std::vector<trace::run> runs = trace::read_file(path_);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].facts.writer, "first");
    EXPECT_EQ(runs[2].facts.writer, "third");
    for (const trace::run& r : runs) EXPECT_EQ(r.events.size(), 2u) << r.facts.writer;
}

// What the child tells of its writer once the file size limit stopped it.
struct stop_report {
    int error = 0;
    long long stops_after_us = -2;
};

// At a file size limit of 24 KiB the writer stops with EFBIG; then the limit is lifted, as when room comes back on
// a full disk, and the writer is given more lines, flushed and finished.
stop_report write_up_to_a_limit(const std::string& path) {
    int report[2];
    if (pipe(report) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        const rlimit small{.rlim_cur = 24 * 1024, .rlim_max = limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
        std::mt19937 random(11);
        auto w = compressed_writer(path);
        w->header({.writer = "test"});
        std::int64_t at_us = 0;
        for (int piece = 0; piece < 100 && !w->stopped(); ++piece) {
            write_notes(*w, random, 10, at_us);
            at_us += 10'000;
            w->flush();
            e2e::wait_until([&] { return w->stopped() || w->stops_after_us() == at_us - 1000; }, 2s, 1ms);
        }
        const stop_report stopped{w->stop_error(), static_cast<long long>(w->stops_after_us())};
        setrlimit(RLIMIT_FSIZE, &limit);
        write_notes(*w, random, 20, at_us);
        w->flush();
        w->finish(2s);
        [[maybe_unused]] const ssize_t n = write(report[1], &stopped, sizeof stopped);
        std::_Exit(0);
    }
    close(report[1]);
    stop_report stopped;
    if (read(report[0], &stopped, sizeof stopped) != sizeof stopped) stopped = {};
    close(report[0]);
    waitpid(child, nullptr, 0);
    return stopped;
}

TEST_F(CompressedTrace, AtAFileSizeLimitEndsAtItsLastWholePieceAndNothingLandsAfter) {
    const stop_report stopped = write_up_to_a_limit(path_);
    ASSERT_EQ(stopped.error, EFBIG) << "the limit stopped the trace";
    EXPECT_GE(stopped.stops_after_us, 19'000) << "more than the first piece is kept";
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_LE(status.st_size, 24 * 1024);
    std::vector<trace::run> runs;
    ASSERT_NO_THROW(runs = trace::read_file(path_)) << "the file ends at a whole piece";
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_FALSE(runs[0].events.empty());
    EXPECT_EQ(runs[0].events.back().at_us, stopped.stops_after_us) << "the trace ends where the writer says";
    EXPECT_EQ(runs[0].events.size() % 10, 0u) << "whole pieces of 10 notes";
}

struct refusal_case {
    const char* name;
    bool gzip;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class RefusedWrite : public ::testing::TestWithParam<refusal_case> {};

// The disk fills up while the writer's thread writes a piece, and the owner hands over one more before it can know;
// then there is room again. The trace stops at the piece before the refused one: the piece handed over after it
// does not land in the file, nor does the end of the compressed stream.
TEST_P(RefusedWrite, LeavesNothingAfterWhereTheTraceStops) {
    e2e::temp_dir dir;
    const std::string path = dir.file("trace");
    const trace::opened_file file = trace::open_output_file(path);
    ASSERT_GE(file.fd, 0) << file.reason;
    refusing.fd = file.fd;
    {
        trace::writer w(file.fd, {.gzip = GetParam().gzip});
        w.header({.writer = "test"});
        const auto piece = [&w](std::int64_t first_ms) {
            for (std::int64_t ms = first_ms; ms < first_ms + 10; ++ms) w.byte(ms * 1'000'000, trace::source::pc, 'w');
            w.flush();
        };
        piece(0);
        ASSERT_TRUE(e2e::wait_until([&] { return w.stops_after_us() == 9000; }, 2s, 1ms)) << "the first piece";
        {
            const std::lock_guard<std::mutex> held(refusing.lock);
            refusing.hold_next = true;
        }
        piece(100);
        {
            std::unique_lock<std::mutex> held(refusing.lock);
            ASSERT_TRUE(refusing.changed.wait_for(held, 2s, [] { return refusing.holding; })) << "the second piece";
        }
        ASSERT_FALSE(w.stopped());
        piece(200);
        {
            const std::lock_guard<std::mutex> held(refusing.lock);
            refusing.refuse_now = true;
            refusing.changed.notify_all();
        }
        ASSERT_TRUE(e2e::wait_until([&] { return w.stopped(); }, 2s, 1ms));
        EXPECT_EQ(w.stop_error(), ENOSPC);
        EXPECT_EQ(w.stops_after_us(), 9000);
        w.finish(2s);
    }
    {
        const std::lock_guard<std::mutex> held(refusing.lock);
        refusing.fd = -1;
        refusing.holding = refusing.refuse_now = false;
    }
    std::vector<trace::run> runs;
    ASSERT_NO_THROW(runs = trace::read_file(path));
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].events.size(), 10u) << "the first piece and nothing after it";
    EXPECT_EQ(runs[0].events.back().at_us, 9000);
}

INSTANTIATE_TEST_SUITE_P(Traces, RefusedWrite,
                         ::testing::Values(refusal_case{"Plain", false}, refusal_case{"Compressed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run of requests and replies as the panel's trace has them, in pieces of 100 lines, each in the file before the
// next is handed over.
void write_requests(trace::writer& w, int pieces) {
    std::int64_t at_ns = 0;
    for (int piece = 0; piece < pieces; ++piece) {
        for (int i = 0; i < 50; ++i) {
            w.byte(at_ns += 1'000'000, trace::source::pc, 'w');
            w.byte(at_ns += 1'000'000, trace::source::mc, static_cast<std::uint8_t>((piece * 50 + i) % 96));
        }
        w.flush();
        e2e::wait_until([&] { return w.stops_after_us() == at_ns / 1000; }, 2s, 1ms);
    }
}

// Where each piece ends, the compressor's flush leaves the bytes 00 00 ff ff; the next piece's first block begins
// after them. The offset after the count-th of them (from 1), or npos.
std::size_t after_piece(const std::string& bytes, int count) {
    std::size_t at = 0;
    for (int i = 0; i < count && at != std::string::npos; ++i) {
        at = bytes.find(std::string("\0\0\xff\xff", 4), at);
        if (at != std::string::npos) at += 4;
    }
    return at;
}

struct damage_case {
    const char* name;
    void (*damage)(std::string& bytes);
    const char* told;  // what the message says after the line; empty: either way of telling damage
    long line;         // the line it names; 0: one before the last, not the first
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

class DamagedTrace : public ::testing::TestWithParam<damage_case> {};

// A trace whose bytes were changed in the middle (a bad sector, a copy gone wrong) is no shorter trace: the reader
// tells it as damaged, with the line where it found the damage, or names the line that the damage made of no form;
// the lines before it were handed on. Where the data still decompresses, the check sum at the end tells it.
TEST_P(DamagedTrace, IsToldWithItsLine) {
    e2e::temp_dir dir;
    const std::string path = dir.file("trace.gz");
    {
        auto w = compressed_writer(path);
        w->header({.writer = "test", .wall_clock_ms = 1'700'000'000'000});
        write_requests(*w, 20);
        ASSERT_TRUE(w->finish(5s));
    }
    std::string bytes = e2e::read_file(path);
    ASSERT_GT(bytes.size(), 1000u);
    GetParam().damage(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    std::string message;
    try {
        trace::read_file(path);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    ASSERT_TRUE(message.starts_with(path + ": line ")) << message;
    const long line = std::strtol(message.c_str() + path.size() + 7, nullptr, 10);
    if (GetParam().line > 0) {
        EXPECT_EQ(line, GetParam().line) << message;
    } else {
        EXPECT_GT(line, 2) << "the lines before the damage were read: " << message;
        EXPECT_LT(line, 2001) << message;
    }
    if (*GetParam().told != '\0') {
        EXPECT_NE(message.find(GetParam().told), std::string::npos) << message;
    } else {
        EXPECT_TRUE(message.find(": the compressed trace is damaged (") != std::string::npos ||
                    message.find(": not a line of a trace: ") != std::string::npos)
            << message;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Damages, DamagedTrace, ::testing::Values(
    // A block of a type that deflate has not (the bits 11) where the eleventh piece begins, after the header and
    // ten pieces of 100 lines.
    damage_case{"BadBlockInTheMiddle", [](std::string& b) { b[after_piece(b, 10)] = '\x07'; },
                ": the compressed trace is damaged (invalid block type)", 1002},
    damage_case{"BytesChangedInTheMiddle", [](std::string& b) {
        for (std::size_t i = b.size() / 2; i < b.size() / 2 + 16; ++i) b[i] = static_cast<char>(~b[i]);
    }, "", 0},
    damage_case{"CheckSumChanged", [](std::string& b) { b[b.size() - 8] = static_cast<char>(~b[b.size() - 8]); },
                ": the compressed trace is damaged (incorrect data check)", 2002}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
