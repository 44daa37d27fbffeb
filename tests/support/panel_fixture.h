// SPDX-License-Identifier: GPL-2.0-or-later
// What the panel's tests share: the program's state at start, a scripted MC on the test
// platform's line, and the text of the panel's cells.
//
// Some state lives as long as the program (the direction-key latch, the bar's last length) and
// only a new process starts it afresh: ctest runs every test, and every case of a parameterised
// test, in a process of its own.
#pragma once

#include "leitpult/leitpult.h"
#include "tests/fakes/test_platform.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Program-wide variables as at program start, the test platform reset, graphics started on a
// black screen.
void program_start_state();

// An MC on the test platform's line: takes commands by position (argument bytes included) and
// answers the requests 'w' and 'l' with its slot and direction.
struct scripted_mc {
    int slot = 0;
    std::uint8_t direction = 'r';
    // Called before each reply to 'w' with the number of the request, counting from 0; may
    // change slot and direction.
    std::function<void(int)> before_slot_reply;
    std::vector<std::vector<std::uint8_t>> commands;  // everything but the requests

    void attach();  // becomes the peer of the line

private:
    std::vector<std::uint8_t> pending_;
    int slot_requests_ = 0;
    void take(std::uint8_t byte);
};

// The text of count cells of the panel from (column, row).
std::string cells(int column, int row, int count);

// Bytes as a readable list for failure messages: 'e' 35 'm' 'r' ...
std::string describe(const std::vector<std::uint8_t>& bytes);
