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

// The runs in the order of the text. A last line without its line end, which the writer may
// still be writing, is left out. Throws std::runtime_error naming the line for one of no known
// form, and for events before any header.
std::vector<run> read_runs(std::istream& in, const std::string& name);
// The same from a file, plain or gzip-compressed (a compressed one cut short, as while it is
// written, ends at its last whole piece); throws std::runtime_error when it cannot be read.
std::vector<run> read_file(const std::string& path);

}  // namespace trace
