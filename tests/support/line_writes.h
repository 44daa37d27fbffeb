// SPDX-License-Identifier: GPL-2.0-or-later
// What a program under test wrote to its serial line, byte by byte, with the line's settings at
// the moment of each write: the record that line_writes (a library loaded into the program with
// LD_PRELOAD) makes. A stand-in at the line's far end sees a byte only some time after it went
// out, when the program may have changed the settings already; the record is made in the write.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace e2e {

// Names the device whose writes are recorded, and the file they go to.
constexpr const char* LINE_WRITES_DEVICE = "KARUSSELL_LINE_WRITES_DEVICE";
constexpr const char* LINE_WRITES_FILE = "KARUSSELL_LINE_WRITES_FILE";

struct line_write {
    std::uint32_t byte;
    std::uint32_t speed;  // the output speed, a termios B constant
    std::uint32_t cflag;  // the termios control flags: word size, parity, stop bits
};

inline std::vector<line_write> read_line_writes(const std::string& path) {
    std::vector<line_write> writes;
    std::ifstream in(path, std::ios::binary);
    line_write w{};
    while (in.read(reinterpret_cast<char*>(&w), sizeof w)) writes.push_back(w);
    return writes;
}

}  // namespace e2e
