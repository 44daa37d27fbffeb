// What every program's command line has: options with a value, and the answers that end the
// program before it starts (a command line it cannot use, --help, --version).
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

// Takes "NAME VALUE" and "NAME=VALUE" at argv[*i], moving *i on past the value; false when the
// argument is not the option NAME. A missing or empty value is told and gives nullptr.
bool take_option_value(std::string_view name, int argc, char* argv[], int* i, const char** value);

// The exit status when the program ends here: the usage on standard error and 2 for a command
// line it could not use, the usage on standard output for --help, "PROGRAM VERSION" for
// --version, each with 0. std::nullopt when the program goes on.
std::optional<int> command_line_answer(bool understood, bool help, bool version, const char* program,
                                       const char* program_version, void (*print_usage)(std::FILE* out));
