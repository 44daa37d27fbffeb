// SPDX-License-Identifier: GPL-2.0-or-later
// The command protocol between the PC and the MC, as every part of the system that sends, answers,
// checks, records or draws it knows it: the line's settings and the speeds an MC may be set to,
// the command bytes and their argument bytes, the two requests, what their replies may be and how
// long they may take, the disc's slots, the ramp that brings the carousel to slot 0, what a way
// out sends behind a command it cut short, and the marks that a trace of the line sets among its
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace protocol {

// A serial line's settings.
struct line_settings {
    unsigned baud;       // bits per second
    unsigned data_bits;  // 5..8
    char parity;         // 'N', 'O', 'E', 'M' or 'S'
    unsigned stop_bits;  // 1 or 2
    bool operator==(const line_settings&) const = default;
};

// The line as the panel and the MC use it: 57600 baud, 8 data bits, no parity, one stop bit.
constexpr line_settings LINE{57600, 8, 'N', 1};

// The line's word format at another speed, as an MC set to another speed runs it.
constexpr line_settings line_at(unsigned baud) { return {baud, LINE.data_bits, LINE.parity, LINE.stop_bits}; }

// The speeds an MC's UART is commonly set to, the likeliest first: the line's own, then those
// most often left in an MC by another program.
constexpr unsigned COMMON_SPEEDS[] = {LINE.baud, 9600, 19200, 38400, 115200, 4800, 2400, 1200};

constexpr bool is_common_speed(unsigned baud) {
    for (const unsigned speed : COMMON_SPEEDS)
        if (speed == baud) return true;
    return false;
}

// The MC answers each request within REPLY_WINDOW_S. The panel gives up on a reply after more
// than that and at most PANEL_GIVES_UP_S (its seconds count reads three past the request's).
constexpr double REPLY_WINDOW_S = 2.0;
constexpr double PANEL_GIVES_UP_S = 3.0;

// The disc's slots, counted 0..95 by the MC; right rotation counts up, 95 is followed by 0.
constexpr int SLOTS = 96;

// The PC's commands, each a byte; some take argument bytes behind it, which are taken by their
// position whatever their values.
constexpr char TIME_OF_DAY = 'u';     // second, minute, hour, as plain numbers
constexpr char ENERGY = 'e';          // the motor's energy in percent
constexpr char DIRECTION = 'm';       // the motor's direction, RIGHT or LEFT
constexpr char STOP_AT_SLOT_0 = 's';  // the MC brakes when slot 0 next comes
// The two requests, each answered by exactly one byte.
constexpr char SLOT_REQUEST = 'w';       // answered by the slot, 0..SLOTS-1
constexpr char DIRECTION_REQUEST = 'l';  // answered by the sensed direction, RIGHT or LEFT

constexpr std::uint8_t RIGHT = 'r';
constexpr std::uint8_t LEFT = 'l';
constexpr std::uint8_t MOST_ENERGY = 100;

// Argument bytes behind a command byte; every other byte takes none.
constexpr int argument_count(std::uint8_t command) {
    switch (command) {
    case TIME_OF_DAY: return 3;
    case ENERGY: return 1;
    case DIRECTION: return 1;
    default: return 0;
    }
}

constexpr bool is_request(std::uint8_t byte) { return byte == SLOT_REQUEST || byte == DIRECTION_REQUEST; }
constexpr bool is_command(std::uint8_t byte) { return byte == STOP_AT_SLOT_0 || argument_count(byte) > 0; }

// The replies that carry a value; any other byte is out of range ("??") or an undefined direction.
constexpr bool is_slot(std::uint8_t reply) { return reply < SLOTS; }
constexpr bool is_direction(std::uint8_t reply) { return reply == RIGHT || reply == LEFT; }

// After 's' in right rotation the PC lowers the energy step by step as slot 0 comes nearer: to
// the step's energy once fewer than nearer_than slots are left to slot 0 and the energy is above
// it. The MC then brakes at slot 0, and the PC sends energy 0 there.
struct ramp_step {
    int nearer_than;
    std::uint8_t energy;
};
constexpr ramp_step STOP_RAMP[] = {{12, 30}, {5, 25}, {3, 20}};

// The slots left to slot 0 in right rotation from a slot 0..95: 96 at slot 0 itself.
constexpr int slots_to_0(int slot) { return SLOTS - slot; }

// The energy the ramp asks for at a reported slot (any byte, 0..255) when the energy is as given:
// the lowest step whose window the slot is in, if the energy is above it. A reply out of range
// counts as nearer than every step, as the panel has always taken it.
constexpr std::uint8_t ramp_energy(int slot, std::uint8_t energy) {
    for (const ramp_step& step : STOP_RAMP)
        if (slots_to_0(slot) < step.nearer_than && energy > step.energy) energy = step.energy;
    return energy;
}

// ---- the way out behind a command cut short ----
// The MC takes a command's argument bytes by their position, whatever their values: a program
// that goes away between a command byte and its last argument would have its energy 0 taken as
// those arguments ('e' as the energy 101 %). Its way out completes the command first with
// arguments that change nothing, then sends energy 0.

// How far the last command on the line went out.
struct command_progress {
    std::uint8_t command = 0;        // the last command or request byte, 0 before any
    int arguments_sent = 0;          // how many of its argument bytes went out
    std::uint8_t direction = RIGHT;  // the direction in force: the last complete 'm', RIGHT before any
};

// The progress after one more byte went out.
constexpr command_progress progress_after(command_progress p, std::uint8_t byte) {
    if (p.arguments_sent < argument_count(p.command)) {
        ++p.arguments_sent;
        if (p.command == DIRECTION && p.arguments_sent == argument_count(DIRECTION)) p.direction = byte;
        return p;
    }
    return {byte, 0, p.direction};
}

// Whether a byte counts as out before it is written, as a command or request byte does, or once
// it was, as an argument byte does (see way_out_after).
constexpr bool out_before_it_is_written(const command_progress& p, std::uint8_t byte) {
    return progress_after(p, byte).arguments_sent == 0;
}

// The longest way out: the time of day's three argument bytes, then energy 0.
constexpr std::size_t LONGEST_WAY_OUT = 5;

struct way_out {
    std::uint8_t bytes[LONGEST_WAY_OUT] = {};
    std::size_t count = 0;
};

// What a way out sends behind a command that went out as far as progress says: the arguments it
// still takes (0 for the energy, the direction in force for 'm', zeros for the time of day), then
// energy 0. A command byte counts as out once it is about to be written, an argument byte once it
// was written: a way out that cuts the write sends one byte more than the command needed, never
// one less, and that byte is harmless on its own, for a 0 or zeros are no command and the
// direction in force is a request or no command.
constexpr way_out way_out_after(const command_progress& p) {
    way_out w;
    for (int i = p.arguments_sent; i < argument_count(p.command); ++i)
        w.bytes[w.count++] = p.command == DIRECTION ? p.direction : 0;
    w.bytes[w.count++] = ENERGY;
    w.bytes[w.count++] = 0;
    return w;
}

// The marks of a trace: events beside the line's bytes, each written as its name.
enum class mark {
    stop_arrived,    // the first slot 0 reported after the command s
    timeout,         // the PC gave up waiting for a reply
    emergency_stop,  // the operator stopped the motor at once
    panel_left,      // the MC's end saw the panel close the line; what it half sent is forgotten
    line_gone,       // the line went away under the program (a device unplugged)
    line_back,       // the line came back and the program goes on with it
    trace_full,      // the file fell behind the trace by all its buffer: the trace stops here
    end,             // the writer ended
    crash,           // the writer crashed
    station_paired,   // a second station paired with the code and drives beside the panel
    station_refused,  // the control port refused a request
    station_timeout,  // the station's beats stopped: the motor went off, its lease ended
    station_stopped,  // the station gave up its lease and switched the motor off
    station_left,     // the station's lease ended with the panel
};

constexpr mark MARKS[] = {mark::stop_arrived,    mark::timeout,         mark::emergency_stop,
                          mark::panel_left,      mark::line_gone,       mark::line_back,
                          mark::trace_full,      mark::end,             mark::crash,
                          mark::station_paired,  mark::station_refused, mark::station_timeout,
                          mark::station_stopped, mark::station_left};

constexpr std::string_view mark_name(mark m) {
    switch (m) {
    case mark::stop_arrived: return "stop_arrived";
    case mark::timeout: return "timeout";
    case mark::emergency_stop: return "emergency_stop";
    case mark::panel_left: return "panel_left";
    case mark::line_gone: return "line_gone";
    case mark::line_back: return "line_back";
    case mark::trace_full: return "trace_full";
    case mark::end: return "end";
    case mark::crash: return "crash";
    case mark::station_paired: return "station_paired";
    case mark::station_refused: return "station_refused";
    case mark::station_timeout: return "station_timeout";
    case mark::station_stopped: return "station_stopped";
    case mark::station_left: return "station_left";
    }
    return "";
}

constexpr std::optional<mark> mark_named(std::string_view name) {
    for (const mark m : MARKS)
        if (mark_name(m) == name) return m;
    return std::nullopt;
}

// Each mark has a name of its own, which a reader takes back for it.
constexpr bool names_are_distinct() {
    for (const mark m : MARKS)
        if (mark_name(m).empty() || mark_named(mark_name(m)) != m) return false;
    return true;
}
static_assert(names_are_distinct());

}  // namespace protocol
