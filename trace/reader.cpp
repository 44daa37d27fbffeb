// SPDX-License-Identifier: GPL-2.0-or-later
#include "trace/reader.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <string_view>
#include <fcntl.h>
#include <new>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace trace {

namespace {

// The words of a line one by one, and the rest of it as it stands.
class words {
public:
    explicit words(std::string_view line) : rest_(line) {}

    std::string_view next() {
        skip_spaces();
        const std::size_t end = std::min(rest_.find(' '), rest_.size());
        const std::string_view word = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return word;
    }
    bool next_is(std::string_view expected) { return next() == expected; }
    bool next_number(std::int64_t& value) {
        const std::string_view word = next();
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        return !word.empty() && error == std::errc{} && end == word.data() + word.size();
    }
    std::string_view rest() {
        skip_spaces();
        return rest_;
    }

private:
    void skip_spaces() {
        while (!rest_.empty() && rest_.front() == ' ') rest_.remove_prefix(1);
    }
    std::string_view rest_;
};

bool take_number(words& in, std::string_view name, std::int64_t& value) {
    return in.next_is(name) && in.next_number(value);
}

constexpr std::string_view header_word = "karussell-trace";

bool is_header(std::string_view line) { return words(line).next() == header_word; }

// Why a header line cannot be taken; empty when it can.
std::string parse_header(std::string_view line, header& facts) {
    words in(line);
    in.next();
    std::int64_t version = 0;
    if (!in.next_number(version)) return "a header without its version";
    if (version < FIRST_FORMAT_VERSION || version > FORMAT_VERSION)
        return "a trace of version " + std::to_string(version) + "; this reader takes versions " +
               std::to_string(FIRST_FORMAT_VERSION) + " to " + std::to_string(FORMAT_VERSION);
    if (!in.next_is("writer")) return "a header without its writer";
    facts.writer = in.next();
    const bool complete = !facts.writer.empty() && take_number(in, "clock_ns", facts.clock_ns) &&
                          take_number(in, "carry_to_panel_ns", facts.carry_to_panel_ns) &&
                          take_number(in, "carry_from_panel_ns", facts.carry_from_panel_ns);
    if (!complete) return "a header without all of its facts";
    if (version > FIRST_FORMAT_VERSION && !in.rest().empty()) {
        if (!in.next_is("wall_clock")) return "a header with words after its facts";
        facts.wall_clock_ms = parse_wall_clock(in.next());
        if (!facts.wall_clock_ms) return "a header whose wall clock is no time YYYY-MM-DDTHH:MM:SS.mmmZ";
    }
    if (!in.rest().empty()) return "a header with words after its facts";
    return "";
}

bool parse_role(std::string_view word, role& r) {
    for (const role candidate :
         {role::command, role::argument, role::request, role::reply, role::unknown, role::unasked}) {
        if (word == role_name(candidate)) {
            r = candidate;
            return true;
        }
    }
    return false;
}

bool has_command(role r) { return r != role::unknown && r != role::unasked; }

bool parse_hex_byte(std::string_view word, std::uint8_t& value) {
    unsigned v = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), v, 16);
    if (word.size() != 2 || error != std::errc{} || end != word.data() + 2 || word[0] == '+') return false;
    value = static_cast<std::uint8_t>(v);
    return true;
}

bool parse_byte(words& in, event& e) {
    if (!parse_hex_byte(in.next(), e.value) || !parse_role(in.next(), e.byte_role)) return false;
    if (has_command(e.byte_role)) {
        const std::string_view command = in.next();
        if (command.size() != 1) return false;
        e.command = command[0];
    }
    e.text = in.rest();
    return true;
}

bool parse_event(std::string_view line, event& e) {
    words in(line);
    if (!in.next_number(e.at_us)) return false;
    const std::string_view kind = in.next();
    if (kind == "pc" || kind == "mc") {
        e.what = event::kind::byte;
        e.from = kind == "pc" ? source::pc : source::mc;
        return parse_byte(in, e);
    }
    if (kind != "mark" && kind != "note") return false;
    e.what = kind == "mark" ? event::kind::mark : event::kind::note;
    e.text = in.rest();
    return true;
}

// No line of a trace is longer; a longer one is cut here (and is not a line of a trace).
constexpr std::size_t longest_line = 64 * 1024;
// How much of a bad line its message shows.
constexpr std::size_t shown_of_bad_line = 80;

// The start of a bad line as it can be shown on a terminal: control bytes and bytes beyond
// ASCII escaped as \xNN (and the backslash as \\), so that no escape sequence goes through,
// and "..." where it goes on.
std::string shown(const std::string& line) {
    std::string out;
    constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < line.size() && i < shown_of_bad_line; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (line.size() > shown_of_bad_line) out += "...";
    return out;
}

[[noreturn]] void bad_line(const std::string& name, std::int64_t number, const std::string& why,
                           const std::string& line) {
    throw std::runtime_error(name + ": line " + std::to_string(number) + ": " + why + ": " + shown(line));
}

// Takes a trace's lines one by one, by read_runs' rules, and hands on what they hold.
class line_taker {
public:
    line_taker(const std::string& name, reading& to) : name_(name), to_(to) {}

    // The number of lines taken so far.
    std::int64_t lines() const { return number_; }

    void take(const std::string& line, bool cut) {
        ++number_;
        if (cut) bad_line(name_, number_, "longer than any line of a trace", line);
        if (is_header(line)) {
            header facts;
            const std::string why = parse_header(line, facts);
            if (!why.empty()) bad_line(name_, number_, why, line);
            had_header_ = true;
            to_.take_header(facts, number_);
            return;
        }
        event e;
        if (!parse_event(line, e)) bad_line(name_, number_, "not a line of a trace", line);
        if (!had_header_) bad_line(name_, number_, "an event before the header", line);
        to_.take_event(e, number_);
    }

private:
    const std::string& name_;
    reading& to_;
    std::int64_t number_ = 0;
    bool had_header_ = false;
};

// A line put together from the bytes as they come; longer than longest_line, it is cut there
// and the rest of it skipped.
class line_in_making {
public:
    // Adds a byte; true when it ended the line, which then stands in text().
    bool add(char c) {
        if (ended_) {
            text_.clear();
            cut_ = ended_ = false;
        }
        if (c == '\n') return ended_ = true;
        if (text_.size() < longest_line)
            text_ += c;
        else
            cut_ = true;
        return false;
    }
    const std::string& text() const { return text_; }
    bool cut() const { return cut_; }

private:
    std::string text_;
    bool cut_ = false;
    bool ended_ = false;
};

// Collects the runs whole.
class all_runs : public reading {
public:
    void take_header(const header& facts, std::int64_t) override { runs.push_back({facts, {}}); }
    void take_event(const event& e, std::int64_t) override { runs.back().events.push_back(e); }
    std::vector<run> runs;
};

}  // namespace

void read_lines(std::istream& in, const std::string& name, reading& to) {
    line_taker taker(name, to);
    line_in_making line;
    std::streambuf* text = in.rdbuf();
    for (int c = text->sbumpc(); c != std::char_traits<char>::eof(); c = text->sbumpc())
        if (line.add(static_cast<char>(c))) taker.take(line.text(), line.cut());
}

namespace {

// The text of gzip members one after the other, as the writer leaves them (a log appended to gets a member for each
// run). What follows the end of a member and is no gzip is left aside, as gzip does.
class gzip_members {
public:
    gzip_members() : ready_(inflateInit2(&stream_, 15 + 16) == Z_OK), out_(64 * 1024) {}
    ~gzip_members() {
        if (ready_) inflateEnd(&stream_);
    }
    gzip_members(const gzip_members&) = delete;
    gzip_members& operator=(const gzip_members&) = delete;

    // Decompresses the bytes and gives each piece of text to take as it comes out, all of it up to a damage. The
    // reason (zlib's) where the data does not decompress or does not match its check sum; empty otherwise.
    template <typename take_text>
    std::string feed(const char* bytes, std::size_t n, take_text&& take) {
        if (!ready_) throw std::bad_alloc();
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
        stream_.avail_in = static_cast<uInt>(n);
        while (!ended_) {
            if (between_members_) {
                if (stream_.avail_in == 0) return "";
                ended_ = *stream_.next_in != 0x1f;
                between_members_ = false;
                continue;
            }
            stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
            stream_.avail_out = static_cast<uInt>(out_.size());
            const int result = inflate(&stream_, Z_NO_FLUSH);
            take(out_.data(), out_.size() - stream_.avail_out);
            if (result == Z_STREAM_END) {
                inflateReset(&stream_);
                between_members_ = true;
            } else if (result == Z_MEM_ERROR) {
                throw std::bad_alloc();
            } else if (result == Z_DATA_ERROR) {
                return stream_.msg != nullptr ? stream_.msg : "invalid data";
            } else if (stream_.avail_in == 0 && stream_.avail_out > 0) {
                return "";
            }
        }
        return "";
    }

private:
    z_stream stream_{};
    bool ready_;
    std::vector<char> out_;
    bool between_members_ = false;
    bool ended_ = false;
};

class open_file {
public:
    explicit open_file(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~open_file() {
        if (fd_ >= 0) ::close(fd_);
    }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// A file that begins with gzip's first byte is decompressed, any other is read as it stands. A compressed trace that
// ends early (the writer still at it, or stopped by a full disk) ends at its last whole piece. One whose data does
// not decompress, or does not match its check sum, is damaged: the lines before the damage have been handed on,
// which may be wrong too where the check sum tells it only at the end. A read that a signal interrupts (a pipe that
// is slow to give the trace) asks the reading whether to wait on.
void read_file_lines(const std::string& path, reading& to) {
    const open_file file(path);
    if (file.fd() < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    line_taker taker(path, to);
    line_in_making line;
    const auto take_text = [&](const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (line.add(text[i])) taker.take(line.text(), line.cut());
    };
    std::optional<gzip_members> compressed;
    std::vector<char> block(64 * 1024);
    for (bool first = true;; first = false) {
        const ssize_t n = ::read(file.fd(), block.data(), block.size());
        if (n < 0 && errno == EINTR && to.waits_on_after_a_signal()) continue;
        if (n < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
        if (n == 0) return;
        if (first && block[0] == '\x1f') compressed.emplace();
        if (!compressed) {
            take_text(block.data(), static_cast<std::size_t>(n));
            continue;
        }
        const std::string damage = compressed->feed(block.data(), static_cast<std::size_t>(n), take_text);
        if (!damage.empty())
            throw std::runtime_error(path + ": line " + std::to_string(taker.lines() + 1) +
                                     ": the compressed trace is damaged (" + damage + ")");
    }
}

std::vector<run> read_runs(std::istream& in, const std::string& name) {
    all_runs collected;
    read_lines(in, name, collected);
    return std::move(collected.runs);
}

std::vector<run> read_file(const std::string& path) {
    all_runs collected;
    read_file_lines(path, collected);
    return std::move(collected.runs);
}

}  // namespace trace
