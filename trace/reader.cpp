#include "trace/reader.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <string_view>
#include <stdexcept>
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
    if (version != FORMAT_VERSION)
        return "a trace of version " + std::to_string(version) + "; this reader takes version " +
               std::to_string(FORMAT_VERSION);
    if (!in.next_is("writer")) return "a header without its writer";
    facts.writer = in.next();
    const bool complete = !facts.writer.empty() && take_number(in, "clock_ns", facts.clock_ns) &&
                          take_number(in, "carry_to_panel_ns", facts.carry_to_panel_ns) &&
                          take_number(in, "carry_from_panel_ns", facts.carry_from_panel_ns);
    if (!complete) return "a header without all of its facts";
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

[[noreturn]] void bad_line(const std::string& name, int number, const std::string& why, const std::string& line) {
    throw std::runtime_error(name + ": line " + std::to_string(number) + ": " + why + ": " + line);
}

// Takes a trace's lines one by one.
class run_reader {
public:
    explicit run_reader(const std::string& name) : name_(name) {}

    void take(std::string_view line) {
        ++number_;
        if (is_header(line)) {
            header facts;
            const std::string why = parse_header(line, facts);
            if (!why.empty()) bad_line(name_, number_, why, std::string(line));
            runs_.push_back({std::move(facts), {}});
            return;
        }
        event e;
        if (!parse_event(line, e)) bad_line(name_, number_, "not a line of a trace", std::string(line));
        if (runs_.empty()) bad_line(name_, number_, "an event before the header", std::string(line));
        runs_.back().events.push_back(std::move(e));
    }
    std::vector<run> runs() { return std::move(runs_); }

private:
    const std::string& name_;
    int number_ = 0;
    std::vector<run> runs_;
};

// zlib reads a file that is no gzip as it stands. A compressed trace that ends early (the writer
// still at it, or stopped by a full disk) ends at its last whole piece.
std::vector<run> read_with_zlib(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) throw std::runtime_error(path + ": " + std::strerror(errno != 0 ? errno : ENOMEM));
    run_reader reader(path);
    std::string text;
    char block[64 * 1024];
    int count = 0;
    try {
        while ((count = gzread(in, block, sizeof block)) > 0) {
            text.append(block, static_cast<std::size_t>(count));
            std::size_t start = 0;
            for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                reader.take(std::string_view(text).substr(start, end - start));
            text.erase(0, start);
        }
    } catch (...) {
        gzclose(in);
        throw;
    }
    int error = Z_OK;
    const std::string why = count < 0 ? gzerror(in, &error) : "";
    gzclose(in);
    if (count < 0 && error == Z_ERRNO) throw std::runtime_error(path + ": " + std::strerror(errno));
    if (count < 0 && error != Z_BUF_ERROR) throw std::runtime_error(path + ": " + why);
    return reader.runs();
}

}  // namespace

std::vector<run> read_runs(std::istream& in, const std::string& name) {
    run_reader reader(name);
    std::string line;
    while (std::getline(in, line) && !in.eof()) reader.take(line);
    return reader.runs();
}

std::vector<run> read_file(const std::string& path) { return read_with_zlib(path); }

}  // namespace trace
