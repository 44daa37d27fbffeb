// SPDX-License-Identifier: GPL-2.0-or-later
// The trace of the serial line between the panel (the PC) and the MC: one text line per event,
// the same for a trace the panel records (leitpult --trace) and a log the simulated MC keeps
// (mc_simulator --log), so that the same tools read both.
//
// A run starts with its header line, without a time (one line, here in two):
//
//   karussell-trace 2 writer leitpult clock_ns 3679277450091 carry_to_panel_ns 0 carry_from_panel_ns 0
//       wall_clock 2026-12-25T21:40:12.123Z
//
// the version of the format, the program that wrote it, the CLOCK_MONOTONIC time at which the
// line was opened (time 0 of the run), the time the line takes to carry a byte toward the
// panel and from it beyond the byte's own time (measured by the simulator on a pseudo-terminal;
// 0 otherwise), and the wall-clock time of time 0 in UTC, to the millisecond, always in this
// form (YYYY-MM-DDTHH:MM:SS.mmmZ, years 1970 to 9999). The wall clock is left out where the
// writer's clock shows no time in those years. Version 1, which traces before the wall clock
// have, is the same without it; the reader takes both. Every other line starts with the
// microseconds since time 0, then
//
//   1234 pc 77 request w slot            a byte the PC sent, in hex, and what it means
//   1300 mc 11 reply w slot 17           a byte the MC sent
//   1400 mark stop_arrived               an event beside the bytes
//   1500 note serving /dev/pts/3         a remark of the writer, free text
//
// A byte's meaning is its role, for all but unknown and unasked bytes the command letter, and
// then words for people: the command's name, an argument's name and value, a reply's value
// (a slot 0..95, "??" out of range; a direction r, l or "undefined").
//   command  u e m s     a command byte; u, e and m take argument bytes after it
//   argument u e m       an argument byte, by its position behind the command byte
//   request  w l         a request for the slot number or the sensed direction
//   reply    w l         the MC's byte after a request
//   unknown              a byte from the PC that is no command
//   unasked              a byte from the MC that no request waited for
// The marks are fixed words, the names of protocol::mark (protocol/protocol.h).
//
// A trace whose file name ends in ".gz" is written gzip-compressed; the reader takes both.
#pragma once

#include "protocol/protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trace {

constexpr int FORMAT_VERSION = 2;
// The first version, whose header has no wall clock.
constexpr int FIRST_FORMAT_VERSION = 1;
using protocol::SLOTS;

enum class source { pc, mc };
enum class role { command, argument, request, reply, unknown, unasked };

struct meaning {
    role what = role::unknown;
    char command = 0;             // the command, request or replied request; 0 for unknown, unasked
    int argument = 0;             // for an argument, its position behind the command byte from 0
    bool reaches_slot_0 = false;  // a reply of slot 0 that ends a stop at slot 0
};

// The protocol as its bytes pass: which command an argument byte belongs to, which request a
// reply answers, and whether a stop at slot 0 is on its way.
class decoder {
public:
    meaning take(source from, std::uint8_t byte);
    // The other end went away: a half-sent command and an awaited reply are forgotten.
    void start_afresh();

private:
    meaning from_pc(std::uint8_t byte);
    meaning from_mc(std::uint8_t byte);

    char command_ = 0;
    int arguments_taken_ = 0;
    int arguments_left_ = 0;
    char awaiting_ = 0;
    bool stop_on_its_way_ = false;
};

struct header {
    std::string writer;
    std::int64_t clock_ns = 0;
    std::int64_t carry_to_panel_ns = 0;
    std::int64_t carry_from_panel_ns = 0;
    // The wall-clock time of time 0 in milliseconds since 1970-01-01 UTC, where it is known.
    std::optional<std::int64_t> wall_clock_ms = std::nullopt;
};

// The lines, each with its line end, appended to out.
void append_header_line(std::string& out, const header& facts);
void append_byte_line(std::string& out, std::int64_t at_us, source from, std::uint8_t byte, const meaning& m);
void append_event_line(std::string& out, std::int64_t at_us, std::string_view kind, std::string_view text);
void append_mark_line(std::string& out, std::int64_t at_us, protocol::mark m);

// The header's wall clock: its text for milliseconds since 1970 (empty outside the years 1970
// to 9999), and the milliseconds back from a text of exactly that form.
std::string wall_clock_text(std::int64_t ms);
std::optional<std::int64_t> parse_wall_clock(std::string_view text);

std::string_view role_name(role r);
std::string_view source_name(source s);

}  // namespace trace
