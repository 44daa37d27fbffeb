// SPDX-License-Identifier: GPL-2.0-or-later
// Reads a trace (see trace/format.h) back: the runs in it, each its header and its events.
#pragma once

#include "trace/format.h"

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace trace {

struct event {
    enum class kind { byte, mark, note } what = kind::byte;
    std::int64_t at_us = 0;
    // For a byte: who sent it, its value and its meaning as the writer gave it.
    source from = source::pc;
    std::uint8_t value = 0;
    role byte_role = role::unknown;
    char command = 0;
    // For a mark its name, for a note its text; for a byte the words of its meaning.
    std::string text;
};

struct run {
    header facts;
    std::vector<event> events;
};

// What a trace holds, handed on line by line as it is read, so that a trace too long to hold in
// memory can be gone through: each run's header, then its events, each with its line number.
class reading {
public:
    virtual ~reading() = default;
    virtual void take_header(const header& facts, std::int64_t line) = 0;
    virtual void take_event(const event& e, std::int64_t line) = 0;
    // A signal interrupted a read of the file (a pipe, which can wait): true to wait on. False ends the reading with
    // the error, as any read that fails; a reading of its own may throw instead.
    virtual bool waits_on_after_a_signal() { return false; }
};

// The lines of the text in their order, with read_runs' rules; an exception that take_header or
// take_event throws ends the reading.
void read_lines(std::istream& in, const std::string& name, reading& to);
// The same from a file, by read_file's rules.
void read_file_lines(const std::string& path, reading& to);

// The runs in the order of the text. A last line without its line end, which the writer may
// still be writing, is left out. Throws std::runtime_error naming the line, with its first 80
// characters and its control bytes escaped, for one of no known form or longer than any line of a
// trace, and for events before any header.
std::vector<run> read_runs(std::istream& in, const std::string& name);
// The same from a file, plain or gzip-compressed (a compressed one cut short, as while it is
// written, ends at its last whole piece); throws std::runtime_error when it cannot be read, and
// for a compressed one that is damaged, naming the line where the damage was found.
std::vector<run> read_file(const std::string& path);

}  // namespace trace
