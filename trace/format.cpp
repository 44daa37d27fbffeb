// SPDX-License-Identifier: GPL-2.0-or-later
#include "trace/format.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace trace {

namespace {

// One line put together in place and appended in one go: the lines of the bytes are made in the
// panel's loop, many thousand a second.
class line_builder {
public:
    // Characters beyond the 160 of text_ are dropped silently. The other appending methods end up
    // here, so this is the one bounds check.
    line_builder& operator<<(char c) {
        if (length_ < sizeof text_) text_[length_++] = c;
        return *this;
    }
    line_builder& operator<<(std::string_view s) {
        for (const char c : s) *this << c;
        return *this;
    }
    line_builder& number(std::int64_t value) {
        // The longest value, the smallest 64-bit number, takes 20 characters with its sign, so
        // to_chars cannot run out of room.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
    }
    // Gives two digits even for small values: 7 becomes "07".
    line_builder& hex(std::uint8_t byte) {
        constexpr char digits[] = "0123456789abcdef";
        return *this << digits[byte >> 4] << digits[byte & 0x0f];
    }
    // text_ has no terminating NUL, so the length has to go along.
    void append_to(std::string& out) const { out.append(text_, length_); }

private:
    char text_[160];
    std::size_t length_ = 0;
};

// 9999-12-31T23:59:59.999Z, the last time that the wall clock's form has room for.
constexpr std::int64_t latest_wall_clock_ms = 253'402'300'799'999;

std::string_view command_name(char command) {
    switch (command) {
    case protocol::TIME_OF_DAY: return "time of day";
    case protocol::ENERGY: return "energy";
    case protocol::DIRECTION: return "direction";
    case protocol::STOP_AT_SLOT_0: return "stop at slot 0";
    case protocol::SLOT_REQUEST: return "slot";
    case protocol::DIRECTION_REQUEST: return "direction";
    default: return "";
    }
}

// The position counts from 0 and must stay below 3 for the time of day, which arrives as second,
// minute, hour. Other commands lend their own name to the argument.
std::string_view argument_name(char command, int position) {
    if (command == protocol::TIME_OF_DAY) {
        constexpr std::string_view time_parts[] = {"second", "minute", "hour"};
        return time_parts[position];
    }
    return command_name(command);
}

void append_direction(line_builder& out, std::uint8_t byte) {
    if (protocol::is_direction(byte))
        out << static_cast<char>(byte);
    else
        out << "undefined";
}

// number() is needed here: a byte given to << would be appended as a character, not as digits.
void append_slot(line_builder& out, std::uint8_t byte) {
    if (protocol::is_slot(byte))
        out.number(byte);
    else
        out << "??";
}

// The value of an argument or a reply in words: a direction, a slot, or a number.
void append_value(line_builder& out, char command, std::uint8_t byte) {
    if (command == protocol::DIRECTION || command == protocol::DIRECTION_REQUEST)
        append_direction(out, byte);
    else if (command == protocol::SLOT_REQUEST)
        append_slot(out, byte);
    else
        out.number(byte);
}

}  // namespace

meaning decoder::take(source from, std::uint8_t byte) { return from == source::pc ? from_pc(byte) : from_mc(byte); }

// Forgets a half-received command and an open request, so the next byte from the PC is read as a
// new command or request and the next from the MC as unasked.
void decoder::start_afresh() {
    arguments_left_ = 0;
    awaiting_ = 0;
}

meaning decoder::from_pc(std::uint8_t byte) {
    // Pending arguments come first, since an argument's value may equal a command letter. The
    // index is handed out before it is raised, so the first argument gets 0.
    if (arguments_left_ > 0) {
        --arguments_left_;
        return {.what = role::argument, .command = command_, .argument = arguments_taken_++};
    }
    const char c = static_cast<char>(byte);
    if (protocol::is_request(byte)) {
        // Only one request is remembered. A second one before the reply replaces the first, and of
        // two replies the later counts as unasked.
        awaiting_ = c;
        return {.what = role::request, .command = c};
    }
    if (c == protocol::STOP_AT_SLOT_0) stop_on_its_way_ = true;
    if (protocol::is_command(byte)) {
        command_ = c;
        arguments_taken_ = 0;
        // A count of 0 lets the very next byte be read as a command or request again.
        arguments_left_ = protocol::argument_count(byte);
        return {.what = role::command, .command = c};
    }
    return {.what = role::unknown};
}

meaning decoder::from_mc(std::uint8_t byte) {
    if (awaiting_ == 0) return {.what = role::unasked};
    meaning m{.what = role::reply, .command = awaiting_};
    // Only a slot reply of 0 after a stop command is marked, and clearing the flag limits the mark
    // to the first such reply. Other slots leave the stop pending.
    if (awaiting_ == protocol::SLOT_REQUEST && byte == 0 && stop_on_its_way_) {
        m.reaches_slot_0 = true;
        stop_on_its_way_ = false;
    }
    // One request is good for one reply; a further byte without a new request becomes unasked.
    awaiting_ = 0;
    return m;
}

std::string wall_clock_text(std::int64_t ms) {
    using namespace std::chrono;
    // Times before 1970 or after the year 9999 give an empty text, which append_header_line takes
    // as no time at all.
    if (ms < 0 || ms > latest_wall_clock_ms) return "";
    const sys_time<milliseconds> at{milliseconds(ms)};
    // Whole days give the date and the remainder the time: 86400001 ms is day 1 plus 1 ms, hence
    // "1970-01-02T00:00:00.001Z".
    const sys_days day = floor<days>(at);
    const year_month_day date(day);
    const hh_mm_ss time(at - day);
    // Room for any int the compiler cannot rule out, though the range above keeps to 24 characters.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::optional<std::int64_t> parse_wall_clock(std::string_view text) {
    using namespace std::chrono;
    // A 'd' stands for a digit, and other characters must match exactly. The check covers each
    // position, so field() below can convert without checking and its fixed offsets hold.
    constexpr std::string_view form = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != form.size()) return std::nullopt;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const bool fits = form[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == form[i];
        if (!fits) return std::nullopt;
    }
    const auto field = [text](std::size_t at, std::size_t length) {
        int value = 0;
        for (const char c : text.substr(at, length)) value = value * 10 + (c - '0');
        return value;
    };
    const year_month_day date{year(field(0, 4)), month(static_cast<unsigned>(field(5, 2))),
                              day(static_cast<unsigned>(field(8, 2)))};
    const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    // date.ok() refuses days such as 30 February, and a leap second written as 60 is refused too.
    // With years from 1970 to 9999, each accepted time is one that wall_clock_text can write back.
    if (!date.ok() || date.year() < year(1970) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const sys_time<milliseconds> at =
        sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(field(20, 3));
    return at.time_since_epoch().count();
}

std::string_view role_name(role r) {
    switch (r) {
    case role::command: return "command";
    case role::argument: return "argument";
    case role::request: return "request";
    case role::reply: return "reply";
    case role::unknown: return "unknown";
    case role::unasked: return "unasked";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

std::string_view source_name(source s) { return s == source::pc ? "pc" : "mc"; }

// Made as a string of its own: a long writer's name would not fit a line_builder's room, and the
// header is written once a run.
void append_header_line(std::string& out, const header& facts) {
    out += "karussell-trace " + std::to_string(FORMAT_VERSION) + " writer " + facts.writer + " clock_ns " +
           std::to_string(facts.clock_ns) + " carry_to_panel_ns " + std::to_string(facts.carry_to_panel_ns) +
           " carry_from_panel_ns " + std::to_string(facts.carry_from_panel_ns);
    // A missing time and one out of range both end as an empty text, so the field is left out
    // instead of standing without a value.
    const std::string wall_clock = facts.wall_clock_ms ? wall_clock_text(*facts.wall_clock_ms) : "";
    if (!wall_clock.empty()) out += " wall_clock " + wall_clock;
    out += '\n';
}

void append_byte_line(std::string& out, std::int64_t at_us, source from, std::uint8_t byte, const meaning& m) {
    line_builder line;
    line.number(at_us) << ' ' << source_name(from) << ' ';
    line.hex(byte) << ' ' << role_name(m.what);
    // Unknown and unasked bytes carry no command, so their line ends after the role: byte 0x2a
    // from the MC at 1500 gives "1500 mc 2a unasked".
    if (m.command != 0) line << ' ' << m.command << ' ';
    switch (m.what) {
    case role::command:
    case role::request: line << command_name(m.command); break;
    // Arguments and replies show the name and then the decoded value, while commands and requests
    // have only a name, because the byte itself is the command.
    case role::argument:
        line << argument_name(m.command, m.argument) << ' ';
        append_value(line, m.command, byte);
        break;
    case role::reply:
        line << command_name(m.command) << ' ';
        append_value(line, m.command, byte);
        break;
    case role::unknown:
    case role::unasked: break;
    }
    line << '\n';
    line.append_to(out);
}

void append_event_line(std::string& out, std::int64_t at_us, std::string_view kind, std::string_view text) {
    line_builder line;
    line.number(at_us) << ' ' << kind << ' ';
    line.append_to(out);
    // The text bypasses the line_builder, whose fixed room would cut a long one. It must hold no
    // line end, or the event would spread over two lines.
    out.append(text.data(), text.size());
    out += '\n';
}

// A mark is an ordinary event line of the kind "mark", with the mark's name as its text.
void append_mark_line(std::string& out, std::int64_t at_us, protocol::mark m) {
    append_event_line(out, at_us, "mark", protocol::mark_name(m));
}

}  // namespace trace
