// SPDX-License-Identifier: GPL-2.0-or-later
// What every program's command line has: options with a value, the words for an argument it
// does not take, and the answers that end the program before it starts (a command line it cannot
// use, --help, --version). The words are those of GNU programs: one line that names what is
// wrong ("unknown option '--bogus'", "--port needs a value"), then "Try 'PROGRAM --help' for more
// information." and status 2.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// Takes "NAME VALUE" and "NAME=VALUE" at argv[*i], moving *i on past the value; false when the
// argument is not the option NAME. A missing or empty value is told and gives nullptr.
bool take_option_value(std::string_view name, int argc, char* argv[], int* i, const char** value);

// Tells an argument the program does not take: "unknown option '--bogus'" for one that starts
// with '-', "unexpected argument 'x'" for another, and "--chatter: takes no value" for
// "--chatter=1" where is_switch says that --chatter is an option without a value.
void command_line_refuse(const char* argument, bool (*is_switch)(std::string_view name) = nullptr);
// Tells an argument that would be one too many: "unexpected argument 'x'".
void command_line_refuse_extra(const char* argument);

// Reads a whole number from lowest to highest written in decimal digits alone ("12", not "+12",
// " 12", "12s" or "0x0c") into *value; false, with *value unchanged, for any other text. The
// caller tells what the number is for.
bool read_whole_number(std::string_view text, std::uint64_t lowest, std::uint64_t highest, std::uint64_t* value);

// Takes an argument that is no option as the one operand (a device, a file) into *operand; a
// second one is told and gives false, as does an argument that is an option.
bool take_operand(const char* argument, const char** operand);

// The exit status when the program ends here: "Try 'PROGRAM --help' for more information." and
// 2 for a command line it could not use (what was wrong with it has been told), the usage on
// standard output for --help, "PROGRAM VERSION" for --version, each with 0. std::nullopt when
// the program goes on.
std::optional<int> command_line_answer(bool understood, bool help, bool version, const char* program,
                                       const char* program_version, void (*print_usage)(std::FILE* out));

// How to tell the user to run another program of this system: its name where PATH finds it, or
// else the path of the one beside this program (as in a build folder), or else its name.
std::string sibling_program_command(const char* name);
