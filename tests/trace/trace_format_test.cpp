// SPDX-License-Identifier: GPL-2.0-or-later
// The trace's one writer and one reader: the meaning of every kind of byte, the marks, reading
// back what was written, plain and compressed, the buffer that reaches the file once a second
// and at its size, a file that stops taking the trace, one that falls behind, the wall clock that
// dates the run, and the reader's strictness about the header.

#include "trace/file.h"
#include "trace/reader.h"
#include "trace/writer.h"
#include "tests/support/child_process.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <gtest/gtest.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

namespace {

using trace::role;
using trace::source;
using namespace std::chrono_literals;

// The rows are one conversation for one writer, so what a row expects depends on the rows before
// it. The same 'l' is a request, the direction of an 'm' or an energy of 108, by what the panel
// sent just before. A row moved or put in between can change the meaning of those after it.
struct byte_case {
    source from;
    std::uint8_t byte;
    // Serves twice: as the text the writer must give, and, split into words, as the role and the
    // command the reader must find.
    const char* line;  // the line without its time
};

// clang-format off
// A whole conversation: each command with its arguments (the argument bytes taken by position
// whatever their value: 'w' as a second, 'l' as a direction), the replies of both requests at
// the edges of their ranges, and the bytes that fit nowhere.
const byte_case conversation[] = {
    {source::pc, 'u',  "pc 75 command u time of day"},
    {source::pc, 'w',  "pc 77 argument u second 119"},
    {source::pc, 59,   "pc 3b argument u minute 59"},
    {source::pc, 23,   "pc 17 argument u hour 23"},
    {source::pc, 'w',  "pc 77 request w slot"},
    {source::mc, 0,    "mc 00 reply w slot 0"},
    {source::pc, 'w',  "pc 77 request w slot"},
    {source::mc, 95,   "mc 5f reply w slot 95"},
    {source::pc, 'w',  "pc 77 request w slot"},
    {source::mc, 96,   "mc 60 reply w slot ??"},
    {source::pc, 'l',  "pc 6c request l direction"},
    {source::mc, 'r',  "mc 72 reply l direction r"},
    {source::pc, 'l',  "pc 6c request l direction"},
    {source::mc, 'l',  "mc 6c reply l direction l"},
    {source::pc, 'l',  "pc 6c request l direction"},
    {source::mc, 0x00, "mc 00 reply l direction undefined"},
    {source::pc, 'm',  "pc 6d command m direction"},
    {source::pc, 'l',  "pc 6c argument m direction l"},
    {source::pc, 'm',  "pc 6d command m direction"},
    {source::pc, 'r',  "pc 72 argument m direction r"},
    {source::pc, 'm',  "pc 6d command m direction"},
    {source::pc, 0x00, "pc 00 argument m direction undefined"},
    {source::pc, 'e',  "pc 65 command e energy"},
    {source::pc, 'l',  "pc 6c argument e energy 108"},
    {source::pc, 'e',  "pc 65 command e energy"},
    {source::pc, 30,   "pc 1e argument e energy 30"},
    {source::pc, 's',  "pc 73 command s stop at slot 0"},
    {source::pc, 'x',  "pc 78 unknown"},
    {source::mc, 'z',  "mc 7a unasked"},
};
// clang-format on

std::vector<std::string> lines_of(const std::string& text) {
    // getline takes off the newline, so a text that ends in one gives no empty last element, an
    // empty text gives no lines, and a last line without its newline still counts as one.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line without its leading time.
std::string after_time(const std::string& line) { return line.substr(line.find(' ') + 1); }

class TraceFile : public ::testing::Test {
protected:
    // A failed open is noted with EXPECT and not ASSERT: a fatal assertion returns without a
    // value, which a function with a result cannot do. The writer comes as a pointer so that a
    // test can end it at a chosen moment with reset() or by leaving a scope.
    std::unique_ptr<trace::writer> open_writer() {
        const trace::opened_file file = trace::open_output_file(path_);
        EXPECT_GE(file.fd, 0) << file.reason;
        return std::make_unique<trace::writer>(file.fd);
    }
    // Reads the file afresh at each call, so that a test can poll it while the writer's thread is
    // still at work.
    std::string text() const { return e2e::read_file(path_); }

    // Must stay declared before path_, whose initial value is made from it.
    e2e::temp_dir dir_;
    std::string path_ = dir_.file("trace");
};

TEST_F(TraceFile, EveryByteHasItsMeaningAndReadsBackAsWritten) {
    {
        // The writer lives in a scope of its own: its end brings the buffered lines to the file,
        // and the checks below need them all there.
        auto w = open_writer();
        // The wall clock is given, not left to the writer, so that the header line can be compared
        // as a fixed text. The two carries differ, so that one put in the other's place would
        // show.
        w->header({.writer = "test",
                   .clock_ns = 77,
                   .carry_to_panel_ns = 1,
                   .carry_from_panel_ns = 2,
                   .wall_clock_ms = 1'798'234'812'123});
        std::int64_t at_ns = 0;
        // Steps of 1500 ns do not fall on whole microseconds, so the rounding is tested too: 1500,
        // 3000 and 4500 ns must be written as 1, 3 and 4, cut off and not rounded up.
        for (const byte_case& c : conversation) w->byte(at_ns += 1500, c.from, c.byte);
    }
    const std::vector<std::string> lines = lines_of(text());
    // One line for each byte and one for the header, so this also shows that no mark came in
    // between: the only 's' stands near the end, and no slot 0 is reported after it.
    ASSERT_EQ(lines.size(), std::size(conversation) + 1);
    EXPECT_EQ(lines[0],
              "karussell-trace 2 writer test clock_ns 77 carry_to_panel_ns 1 carry_from_panel_ns 2 "
              "wall_clock 2026-12-25T21:40:12.123Z");
    for (std::size_t i = 0; i < std::size(conversation); ++i) {
        EXPECT_EQ(after_time(lines[i + 1]), conversation[i].line) << "byte " << i;
        EXPECT_EQ(lines[i + 1].substr(0, lines[i + 1].find(' ')), std::to_string((i + 1) * 1500 / 1000))
            << "the time in microseconds";
    }

    const std::vector<trace::run> runs = trace::read_file(path_);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].facts.writer, "test");
    EXPECT_EQ(runs[0].facts.clock_ns, 77);
    EXPECT_EQ(runs[0].facts.carry_from_panel_ns, 2);
    EXPECT_EQ(runs[0].facts.wall_clock_ms, 1'798'234'812'123);
    ASSERT_EQ(runs[0].events.size(), std::size(conversation));
    for (std::size_t i = 0; i < std::size(conversation); ++i) {
        const trace::event& e = runs[0].events[i];
        const std::string expected = conversation[i].line;
        std::istringstream words(expected);
        std::string who, hex, role_word, command;
        // For "pc 78 unknown" there is no fourth word: the extraction fails and command stays
        // empty, which stands for a byte that belongs to no command.
        words >> who >> hex >> role_word >> command;
        EXPECT_EQ(e.what, trace::event::kind::byte);
        EXPECT_EQ(e.from, conversation[i].from) << expected;
        EXPECT_EQ(e.value, conversation[i].byte) << expected;
        EXPECT_EQ(trace::role_name(e.byte_role), role_word) << expected;
        // The event's command is a single character, with 0 for none. The count of 1 or 0 turns it
        // into a string of one letter or an empty one, to compare with the fourth word. That word
        // is taken only if it is one letter long.
        EXPECT_EQ(std::string(e.command != 0 ? 1 : 0, e.command), command.size() == 1 ? command : "") << expected;
    }
}

TEST_F(TraceFile, TheStopArrivesWithTheFirstSlot0AfterItsCommandOnly) {
    {
        auto w = open_writer();
        w->header({.writer = "test"});
        const std::pair<source, std::uint8_t> bytes[] = {
            {source::pc, 'w'}, {source::mc, 0},  // slot 0 before any stop: no arrival
            {source::pc, 's'}, {source::pc, 'w'}, {source::mc, 94}, {source::pc, 'w'}, {source::mc, 0},  // the arrival
            {source::pc, 'w'}, {source::mc, 0},  // resting there: no second arrival
        };
        // Each byte gets time 0, so the arrival's mark, which the writer adds by itself, must read
        // 0 as well: it takes the time of the reply that caused it.
        for (const auto& [from, byte] : bytes) w->byte(0, from, byte);
        w->mark(5000, protocol::mark::timeout);
        w->note(6000, "a remark");
    }
    const std::vector<std::string> lines = lines_of(text());
    // The header, nine bytes, the writer's own stop_arrived, the timeout mark and the note make
    // 13. A second arrival at the last slot 0, or one before the 's', would make it 14.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[8], "0 mark stop_arrived") << "right after the reply of slot 0";
    EXPECT_EQ(lines[11], "5 mark timeout");
    EXPECT_EQ(lines[12], "6 note a remark");
}

// The simulator forgets what a panel that went away had half sent; so does the meaning.
TEST_F(TraceFile, AfterThePanelLeftAHalfCommandIsForgotten) {
    {
        auto w = open_writer();
        w->header({.writer = "test"});
        // Leaves two things open when the panel goes: the 'l' still waits for its reply, and the
        // 'e' sent after it still waits for its argument.
        w->byte(0, source::pc, 'l');
        w->byte(0, source::pc, 'e');
        // Writes the panel_left mark itself, at 1000 ns, and drops both open ends. If they were
        // kept, the 'r' could pass for the reply to 'l', and the 'w' for an energy of 119.
        w->start_afresh(1000);
        w->byte(2000, source::mc, 'r');
        w->byte(3000, source::pc, 'w');
    }
    const std::vector<std::string> lines = lines_of(text());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "1 mark panel_left");
    EXPECT_EQ(lines[4], "2 mc 72 unasked") << "the request went with the panel";
    EXPECT_EQ(lines[5], "3 pc 77 request w slot") << "no argument of the old 'e'";
}

TEST_F(TraceFile, BufferedLinesReachTheFileOnceASecondAndAtTheEnd) {
    // The second is measured on the times handed to the writer, not on a clock of its own, so the
    // test can pass through it without waiting.
    auto w = open_writer();
    w->header({.writer = "test"});
    w->byte(100'000'000, source::pc, 'w');
    w->flush_if_due(900'000'000);
    // That nothing arrives cannot be polled for. The pause gives the writer's thread time to write
    // a piece it should not have been handed.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(text(), "") << "nothing before a second has passed";
    w->flush_if_due(1'000'000'000);
    // Polled, because flush_if_due only hands the lines over: another thread writes them, some
    // time after the call has returned.
    EXPECT_TRUE(e2e::wait_until([&] { return lines_of(text()).size() == 2; }, 2s, 5ms))
        << "the header and the byte after a second";
    w->byte(1'100'000'000, source::mc, 5);
    // Only half a second after the flush at 1,000,000,000 ns, so the reply of slot 5 has to stay
    // in the buffer.
    w->flush_if_due(1'500'000'000);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(lines_of(text()).size(), 2u);
    // Ending the writer takes the buffered reply along without a flush call. The file is read
    // straight afterwards with no polling, so the line must be there when reset() returns.
    w.reset();
    EXPECT_EQ(lines_of(text()).size(), 3u) << "the rest at the end, before the writer is gone";
}

// The buffer never grows beyond a piece of flush_at_bytes: the line that fills it goes to the file
// with all before it, without a flush.
TEST_F(TraceFile, APieceOfTheFlushSizeReachesTheFileWithoutAFlush) {
    auto w = open_writer();
    // The wall clock is set because the writer puts in one of its own where it is left out. The
    // header line built below for its size has to be as long as the one the writer writes.
    const trace::header facts{.writer = "test", .wall_clock_ms = 0};
    w->header(facts);
    std::size_t lines = 1;
    std::string header_line;
    trace::append_header_line(header_line, facts);
    std::size_t bytes = header_line.size();
    // Each line below has the same time, 1,000,000 ns or 1000 microseconds, and so the same length
    // of 26 bytes. With rising times the lines would grow by a digit now and then, and the sum
    // would be wrong.
    const std::size_t line_bytes = std::string("1000 pc 77 request w slot\n").size();
    // Keeps bytes equal to what the writer has been given and strictly below the limit. The loop
    // ends where one more line would reach the limit or pass it, so the next byte after it must
    // set the piece off.
    while (bytes + line_bytes < trace::flush_at_bytes) {
        w->byte(1'000'000, source::pc, 'w');
        bytes += line_bytes;
        ++lines;
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(text(), "") << "just below the size, nothing goes";
    w->byte(1'000'000, source::pc, 'w');
    // The size must match exactly: the line that reached the limit is in the piece, and none of it
    // is held back.
    ASSERT_TRUE(e2e::wait_until([&] { return text().size() == bytes + line_bytes; }, 2s, 5ms)) << text().size();
    EXPECT_EQ(lines_of(text()).size(), lines + 1);
}

std::int64_t clock_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    // The seconds are made 64 bits wide before they are multiplied. About 1.8 billion seconds
    // since 1970 give 1.8e18 ns, which still fits below the limit of some 9.2e18.
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The header dates time 0 of the run, which the writer may be told of seconds later (the simulator
// measures its line before it writes the header).
TEST_F(TraceFile, TheHeaderDatesTimeZeroOnTheWallClock) {
    // Must be clearly more than the second of room in the checks. A header that dated its own
    // writing instead of time 0 would be 5000 ms late against a room of 1000 ms, and would be
    // caught.
    constexpr std::int64_t earlier_ns = 5'000'000'000;
    const std::int64_t before_ms = clock_ns(CLOCK_REALTIME) / 1'000'000;
    {
        auto w = open_writer();
        // Says that time 0 was five seconds ago on the monotonic clock and gives no wall clock, so
        // the writer has to work out the date of that earlier moment by itself.
        w->header({.writer = "test", .clock_ns = clock_ns(CLOCK_MONOTONIC) - earlier_ns});
    }
    const std::int64_t after_ms = clock_ns(CLOCK_REALTIME) / 1'000'000;
    const std::vector<trace::run> runs = trace::read_file(path_);
    ASSERT_EQ(runs.size(), 1u);
    // Has to end the test if the date is missing, since the checks below read the value out of the
    // optional.
    ASSERT_TRUE(runs[0].facts.wall_clock_ms.has_value()) << text();
    // A second's room for a step of the wall clock while the test runs.
    EXPECT_GE(*runs[0].facts.wall_clock_ms, before_ms - earlier_ns / 1'000'000 - 1000) << text();
    // The header was written between before_ms and after_ms, so time 0 lies between the same two
    // moments less 5000 ms. This is the upper end.
    EXPECT_LE(*runs[0].facts.wall_clock_ms, after_ms - earlier_ns / 1'000'000 + 1000) << text();
}

// The cases stand at the edges of what the form can hold: four digits of year end at
// 253,402,300,799,999 ms, and one millisecond more gives no text, just as one before 1970 does.
struct wall_clock_case {
    const char* name;
    std::int64_t ms;
    const char* text;  // "" for none
};

// clang-format off
const wall_clock_case wall_clocks[] = {
    {"TheEpoch",        0,                   "1970-01-01T00:00:00.000Z"},
    {"ALeapDay",        951'782'400'000,     "2000-02-29T00:00:00.000Z"},
    {"AnEveningInUtc",  1'798'234'812'123,   "2026-12-25T21:40:12.123Z"},
    {"TheLastItHolds",  253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
    {"BeyondThat",      253'402'300'800'000, ""},
    {"Before1970",      -1,                  ""},
};
// clang-format on

class WallClock : public ::testing::TestWithParam<wall_clock_case> {};

TEST_P(WallClock, IsWrittenInItsFormAndReadBack) {
    const std::string text = trace::wall_clock_text(GetParam().ms);
    EXPECT_EQ(text, GetParam().text);
    // A time without a text has nothing to read back, so only the forms that were written go
    // through the parser.
    if (!text.empty()) {
        EXPECT_EQ(trace::parse_wall_clock(text), GetParam().ms);
    }
}

// googletest takes only letters, digits and underscores in these names, and no name twice, so a
// new case needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Times, WallClock, ::testing::ValuesIn(wall_clocks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TraceWriter, AFileThatRefusesStopsTheTraceAndTellsWhy) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    // Linux answers a write to this device with ENOSPC, so a full disk can be tested without
    // filling one.
    ASSERT_GE(full, 0);
    trace::writer w(full);
    w.header({.writer = "test"});
    w.byte(2'000'000, source::pc, 'w');
    w.flush();
    // The write fails in the writer's thread, after flush() has returned. The error can be asked
    // for only once the writer reports that it has stopped.
    ASSERT_TRUE(e2e::wait_until([&] { return w.stopped(); }, 2s, 5ms));
    EXPECT_EQ(w.stop_error(), ENOSPC);
    // Tells the two ways of stopping apart: here the file gave an error, while a file that is
    // merely too slow stops the trace with no error and with this flag set.
    EXPECT_FALSE(w.fell_behind());
    EXPECT_EQ(w.stops_after_us(), -1) << "not even the header made it";
    // Calls after the stop must be harmless, since the owner may go on handing over bytes without
    // asking first.
    w.byte(3'000'000, source::mc, 0);
    EXPECT_FALSE(w.flush()) << "stopped for good";
}

// A pipe that nobody reads takes 64 KiB and then holds the writer's thread in write(), as a
// frozen file system does. The owner's calls never wait; once the file is behind by all of the
// buffer, the trace stops with its mark, and the end waits only as long as it is told to.
TEST(TraceWriter, AFileThatTakesNothingNeverHoldsTheOwnerAndTheTraceStopsWithAMark) {
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    // Larger than the 64 KiB of the pipe, so that the pipe fills up first and the buffer then
    // fills behind a thread that is already stuck.
    constexpr std::size_t buffer = 256 * 1024;
    auto w =
        std::make_unique<trace::writer>(pipe_ends[1], trace::writer_options{.gzip = false, .buffer_bytes = buffer});
    w->header({.writer = "test"});
    std::int64_t at_ns = 0;
    // The count bounds the loop in case the writer never stops. 40,000 lines of up to 30 bytes are
    // some 1.2 million bytes, about twice the 590,000 or so that the pipe, the piece in hand and
    // the buffer can take.
    for (int i = 0; i < 40'000 && !w->stopped(); ++i) {
        w->byte(at_ns += 1'000'000, source::pc, 'w');
        w->flush_if_due(at_ns);
    }
    ASSERT_TRUE(w->fell_behind()) << "40000 lines of 30 bytes are more than the pipe and the buffer";
    EXPECT_EQ(w->stop_error(), 0);
    // Taken before the next byte is handed over, which comes after the stop and must neither move
    // the stop nor follow the mark into the file.
    const std::int64_t stop_us = w->stops_after_us();
    w->byte(at_ns += 1'000'000, source::pc, 'w');
    const auto before_end = std::chrono::steady_clock::now();
    EXPECT_FALSE(w->finish(200ms)) << "the file has not taken it";
    // Far more than the 200 ms asked for, so that a busy machine does not fail the test, yet short
    // enough to show that the wait has an end.
    EXPECT_LT(std::chrono::steady_clock::now() - before_end, 2s);
    // Has to return although the thread still sits in write(): the reading that frees it is done
    // below, by the very thread that makes this call. A wait without limit here would never end.
    w.reset();

    // The pipe read to its end: the writer's thread writes the rest once the file takes it,
    // and closes it.
    std::string text;
    char block[65536];
    // read() gives 0 only when the last write end of the pipe is closed. The loop therefore ends
    // only once the writer's thread has written the rest and closed its end.
    for (ssize_t n; (n = read(pipe_ends[0], block, sizeof block)) > 0;) text.append(block, static_cast<std::size_t>(n));
    close(pipe_ends[0]);
    const std::vector<std::string> lines = lines_of(text);
    // Guards the look at the last line but one further down.
    ASSERT_GT(lines.size(), 2u);
    // What the pipe took before it filled, the piece the thread took and is stuck writing, and the
    // buffer filled behind it (each at most the buffer's size; on a busy machine the thread takes
    // larger pieces), and the mark.
    EXPECT_LE(text.size(), 64 * 1024 + 2 * buffer + 128) << "bounded by the pipe and the buffer";
    EXPECT_EQ(lines.back(), std::to_string(stop_us) + " mark trace_full");
    // The bytes are 1,000,000 ns apart, so the last line that was kept stands 1000 microseconds
    // before the first one left out, whose time the mark bears.
    EXPECT_EQ(lines[lines.size() - 2], std::to_string(stop_us - 1000) + " pc 77 request w slot")
        << "the mark stands at the first line left out";
    // Checked on the text itself, because lines_of would also take a last line that lacks its
    // newline.
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(TraceFile, ACompressedTraceReadsBackAsThePlainOne) {
    // Both writers get the same calls with the same times, so any difference between the events
    // read back comes from the packing.
    const auto write_run = [](trace::writer& w) {
        w.header({.writer = "test", .clock_ns = 5});
        std::int64_t at_ns = 0;
        // 200 rounds of the 29 rows give 5800 bytes of traffic, enough repetition for the size
        // check below to mean something.
        for (int round = 0; round < 200; ++round)
            for (const byte_case& c : conversation) w.byte(at_ns += 1500, c.from, c.byte);
        w.mark(at_ns, protocol::mark::end);
    };
    const std::string packed = dir_.file("trace.gz");
    {
        trace::writer plain(trace::open_output_file(path_).fd);
        trace::writer compressed(trace::open_output_file(packed).fd, {.gzip = true});
        write_run(plain);
        write_run(compressed);
    }
    // Read only after both writers have ended, when the buffers are out and the compressed file is
    // complete.
    const std::string bytes = text(), packed_bytes = e2e::read_file(packed);
    ASSERT_GE(packed_bytes.size(), 2u);
    EXPECT_EQ(packed_bytes.substr(0, 2), "\x1f\x8b") << "gzip";
    // The packed file must be smaller than a quarter of the plain one. Multiplying avoids the
    // rounding of a division.
    EXPECT_LT(packed_bytes.size() * 4, bytes.size()) << packed_bytes.size() << " of " << bytes.size();
    const auto plain_runs = trace::read_file(path_), packed_runs = trace::read_file(packed);
    ASSERT_EQ(plain_runs.size(), 1u);
    ASSERT_EQ(packed_runs.size(), 1u);
    // The loop below goes by the plain run's count and uses it to index both lists, so a
    // difference in length must end the test here.
    ASSERT_EQ(packed_runs[0].events.size(), plain_runs[0].events.size());
    EXPECT_EQ(packed_runs[0].events.back().text, "end");
    for (std::size_t i = 0; i < plain_runs[0].events.size(); ++i)
        ASSERT_EQ(packed_runs[0].events[i].text, plain_runs[0].events[i].text) << i;
}

// While the writer is still at it, the compressed file ends at its last flush: a reader gets the
// lines up to there.
TEST_F(TraceFile, ACompressedTraceIsReadableWhileItIsWritten) {
    // Stays alive to the end of the test: the file is read while the writer still has it open and
    // has not finished the compressed stream.
    trace::writer w(trace::open_output_file(path_).fd, {.gzip = true});
    w.header({.writer = "test"});
    w.byte(1'000'000, source::pc, 'w');
    w.byte(1'000'100, source::mc, 7);
    w.flush_if_due(1'000'000'000);
    // Here this is the time of the last line the file has taken. 1,000,100 ns is cut to 1000
    // microseconds, so the value tells that the piece with the reply has been written and the file
    // can be read.
    ASSERT_TRUE(e2e::wait_until([&] { return w.stops_after_us() == 1000; }, 2s, 5ms));
    const auto runs = trace::read_file(path_);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].events.size(), 2u);
    EXPECT_EQ(runs[0].events[1].text, "slot 7");
}

struct refused_path_case {
    const char* name;
    // Sets up what the case needs in the test's own folder and returns the path to try, since that
    // folder is known only when the test runs.
    std::function<std::string(const e2e::temp_dir&)> make;
    const char* reason;
};

// clang-format off
const refused_path_case refused_paths[] = {
    {"Fifo", [](const e2e::temp_dir& d) { mkfifo(d.file("fifo").c_str(), 0600); return d.file("fifo"); },
     "not a regular file"},
    {"Device", [](const e2e::temp_dir&) { return std::string("/dev/null"); }, "not a regular file"},
    {"Folder", [](const e2e::temp_dir& d) { return d.file(""); }, "not a regular file"},
    {"MissingFolder", [](const e2e::temp_dir& d) { return d.file("missing/trace"); }, "No such file or directory"},
    {"LinkToAFile", [](const e2e::temp_dir& d) {
         // The link leads to a regular file with content, so the case shows that it is the link
         // that is refused, and that the target is not emptied on the way.
         std::ofstream(d.file("file")) << "old";
         symlink(d.file("file").c_str(), d.file("link").c_str());
         return d.file("link");
     }, "a symbolic link; give the file's own path"},
    {"LinkToADevice", [](const e2e::temp_dir& d) { symlink("/dev/null", d.file("link").c_str()); return d.file("link"); },
     "a symbolic link; give the file's own path"},
};
// clang-format on

class RefusedPath : public ::testing::TestWithParam<refused_path_case> {};

TEST_P(RefusedPath, IsNotOpened) {
    e2e::temp_dir dir;
    const std::string path = GetParam().make(dir);
    const trace::opened_file file = trace::open_output_file(path);
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(file.reason, GetParam().reason);
    // Only the case with a link to a file makes this one; in the others there is nothing to look
    // at.
    if (access(dir.file("file").c_str(), F_OK) == 0) {
        EXPECT_EQ(e2e::read_file(dir.file("file")), "old") << "left alone";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedPath, ::testing::ValuesIn(refused_paths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TraceReader, ALineOfNoFormNamesItsLineAndAHalfWrittenLastLineIsLeftOut) {
    // The last line breaks off without its newline, as when a writer was stopped in the middle of
    // it. It is dropped without an error, which leaves one event.
    std::istringstream good(
        "karussell-trace 1 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0\n"
        "5 pc 77 request w slot\n"
        "9 mc 0");
    const auto runs = trace::read_runs(good, "good");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].events.size(), 1u);

    // 777 has three hex digits where a byte has two. The line ends in a newline, so it cannot pass
    // for one half written and has to be an error.
    std::istringstream bad(
        "karussell-trace 1 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0\n"
        "5 pc 777 request w slot\n");
    // The inner catch checks the message and throws on, so that the outer check still sees the
    // exception. If nothing is thrown, the inner check never runs and the outer one fails.
    EXPECT_THROW(
        {
            try {
                trace::read_runs(bad, "bad");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "bad: line 2: not a line of a trace: 5 pc 777 request w slot");
                throw;
            }
        },
        std::runtime_error);
}

// A device is refused without being opened: on a serial adapter an open alone raises DTR and
// RTS. The node is one of the test's own, so that no other program's opens are seen.
TEST(TraceFileOpen, NeverOpensADevice) {
    e2e::temp_dir dir;
    const std::string node = dir.file("null");
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "a device node needs root";
    // Without IN_NONBLOCK the first read below would wait for an event that should never come. So
    // an empty queue makes read() fail at once.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, node.c_str(), IN_OPEN), 0);
    char events[4096];

    const trace::opened_file file = trace::open_output_file(node);
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(file.reason, "not a regular file");
    // Must be read before the test's own open below, which puts an event of its own into the same
    // queue.
    EXPECT_LT(read(watch, events, sizeof events), 0) << "an open of the device was seen";

    // The counter-check: an open that does happen has to show up in the watch. Without it, a watch
    // that reports nothing would let the check above pass for the wrong reason.
    const int own = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) GTEST_SKIP() << "devices cannot be opened in " << dir.file("");
    close(own);
    EXPECT_GT(read(watch, events, sizeof events), 0) << "the watch sees an open";
    close(watch);
}

struct bad_header_case {
    const char* name;
    const char* line;
    // Only the middle of the message: the source and line number come before it, and the refused
    // line after it.
    const char* why;
};

// clang-format off
const bad_header_case bad_headers[] = {
    {"NewerVersion", "karussell-trace 3 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0",
     "a trace of version 3; this reader takes versions 1 to 2"},
    {"VersionZero", "karussell-trace 0 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0",
     "a trace of version 0; this reader takes versions 1 to 2"},
    {"NoVersion", "karussell-trace writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0",
     "a header without its version"},
    {"WordsAfterIt", "karussell-trace 1 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 wall 9",
     "a header with words after its facts"},
    {"AFactMissing", "karussell-trace 1 writer t clock_ns 1 carry_to_panel_ns 0",
     "a header without all of its facts"},
    {"NoWriter", "karussell-trace 1 clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0",
     "a header without its writer"},
    {"WallClockInVersion1", "karussell-trace 1 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 "
     "wall_clock 2026-12-25T21:40:12.123Z", "a header with words after its facts"},
    {"WordsAfterTheWallClock", "karussell-trace 2 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 "
     "wall_clock 2026-12-25T21:40:12.123Z x", "a header with words after its facts"},
    {"OtherWordsInVersion2", "karussell-trace 2 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 wall 9",
     "a header with words after its facts"},
    {"WallClockWithoutATime", "karussell-trace 2 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 "
     "wall_clock", "a header whose wall clock is no time YYYY-MM-DDTHH:MM:SS.mmmZ"},
    {"WallClockWithoutMilliseconds", "karussell-trace 2 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 "
     "wall_clock 2026-12-25T21:40:12Z", "a header whose wall clock is no time YYYY-MM-DDTHH:MM:SS.mmmZ"},
    {"WallClockInLocalTime", "karussell-trace 2 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 "
     "wall_clock 2026-12-25T22:40:12.123+", "a header whose wall clock is no time YYYY-MM-DDTHH:MM:SS.mmmZ"},
    {"WallClockOnNoSuchDay", "karussell-trace 2 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 "
     "wall_clock 2026-02-29T21:40:12.123Z", "a header whose wall clock is no time YYYY-MM-DDTHH:MM:SS.mmmZ"},
    {"WallClockAtHour24", "karussell-trace 2 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 "
     "wall_clock 2026-12-25T24:00:00.000Z", "a header whose wall clock is no time YYYY-MM-DDTHH:MM:SS.mmmZ"},
    {"WallClockBefore1970", "karussell-trace 2 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0 "
     "wall_clock 1969-12-31T23:59:59.999Z", "a header whose wall clock is no time YYYY-MM-DDTHH:MM:SS.mmmZ"},
};
// clang-format on

class BadHeader : public ::testing::TestWithParam<bad_header_case> {};

// Also as the second run's header: a reader that took it would read another format's lines.
TEST_P(BadHeader, IsRefusedWithItsLineAndTheReason) {
    std::istringstream in(
        std::string("karussell-trace 1 writer t clock_ns 1 carry_to_panel_ns 0 carry_from_panel_ns 0\n") +
        "5 pc 77 request w slot\n" + GetParam().line + "\n");
    try {
        trace::read_runs(in, "old.trace");
        // Reached only if the header was accepted. It throws nothing, so the catch below is not
        // entered.
        ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
        // A message shows at most the line's first 80 characters.
        const std::string line = GetParam().line;
        // The header of the NewerVersion case has 79 characters and is shown whole. The same
        // header with " wall 9" after it has 86, so it is cut after 80 and gets the three dots.
        const std::string shown = line.size() > 80 ? line.substr(0, 80) + "..." : line;
        EXPECT_EQ(std::string(e.what()), std::string("old.trace: line 3: ") + GetParam().why + ": " + shown);
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, BadHeader, ::testing::ValuesIn(bad_headers),
                         [](const auto& info) { return std::string(info.param.name); });

struct good_header_case {
    const char* name;
    const char* line;
    // nullopt says that the header gives no date. That is not the same as 0, which is the date of
    // the epoch.
    std::optional<std::int64_t> wall_clock_ms;
};

// clang-format off
const good_header_case good_headers[] = {
    {"Version1AsTracesBeforeTheWallClock",
     "karussell-trace 1 writer leitpult clock_ns 9 carry_to_panel_ns 3 carry_from_panel_ns 4", std::nullopt},
    {"Version2WithTheWallClock",
     "karussell-trace 2 writer leitpult clock_ns 9 carry_to_panel_ns 3 carry_from_panel_ns 4 "
     "wall_clock 2026-12-25T21:40:12.123Z", 1'798'234'812'123},
    {"Version2WithoutAWallClock",
     "karussell-trace 2 writer leitpult clock_ns 9 carry_to_panel_ns 3 carry_from_panel_ns 4", std::nullopt},
};
// clang-format on

class GoodHeader : public ::testing::TestWithParam<good_header_case> {};

TEST_P(GoodHeader, IsTakenWithItsFacts) {
    // The byte after the header shows that the lines of the run are still read in either version.
    std::istringstream in(std::string(GetParam().line) + "\n5 pc 77 request w slot\n");
    const std::vector<trace::run> runs = trace::read_runs(in, "run.trace");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].facts.writer, "leitpult");
    EXPECT_EQ(runs[0].facts.clock_ns, 9);
    EXPECT_EQ(runs[0].facts.carry_to_panel_ns, 3);
    // Differs from the 3 of the other direction, so that the two carries cannot be swapped unseen.
    EXPECT_EQ(runs[0].facts.carry_from_panel_ns, 4);
    // Compares the optionals themselves: equal when both are empty or both hold the same time, so
    // a date made up for a header without one would fail.
    EXPECT_EQ(runs[0].facts.wall_clock_ms, GetParam().wall_clock_ms);
    EXPECT_EQ(runs[0].events.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Headers, GoodHeader, ::testing::ValuesIn(good_headers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
