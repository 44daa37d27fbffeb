// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/base/command_line.h"

#include "platform/base/messages.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <unistd.h>

// Helps a program take its command line apart: options with values, operands and numbers in a
// range, with a message for what it refuses, and it finds the command for a companion program. The
// option and operand helpers only report to the caller, and command_line_answer then turns the
// outcome into an exit status or lets the program go on. A true from take_option_value means the
// argument was this option, not that it has a value: the caller must still check *value for null.
bool take_option_value(std::string_view name, int argc, char* argv[], int* i, const char** value) {
    const std::string_view arg = argv[*i];
    *value = nullptr;
    if (arg == name) {
        // Moving *i on to the value keeps the caller's loop from reading it again as an argument
        // of its own.
        if (*i + 1 < argc) {
            *value = argv[++*i];
        }
    } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        *value = argv[*i] + name.size() + 1;
    } else {
        return false;
    }
    // An empty value, as in "--name=", counts as missing.
    if (*value == nullptr || **value == '\0') {
        message("%.*s needs a value", static_cast<int>(name.size()), name.data());
        *value = nullptr;
    }
    return true;
}

namespace {

// "-" alone names standard input or output, as for other programs: no option.
bool is_option(const char* argument) { return argument[0] == '-' && argument[1] != '\0'; }

}  // namespace

void command_line_refuse(const char* argument, bool (*is_switch)(std::string_view name)) {
    const std::string_view given = argument;
    const std::string_view name = given.substr(0, given.find('='));
    // A lone "-" goes this way too, as when take_operand meets it after an operand was already
    // taken.
    if (!is_option(argument)) {
        command_line_refuse_extra(argument);
    } else if (name.size() < given.size() && is_switch != nullptr && is_switch(name)) {
        message("%.*s: takes no value", static_cast<int>(name.size()), name.data());
    } else {
        message("unknown option '%s'", argument);
    }
}

// Takes decimal digits only: from_chars skips no blanks and accepts no plus sign, and "12x" fails
// because end stops before the x. On failure *value keeps what it held.
bool read_whole_number(std::string_view text, std::uint64_t lowest, std::uint64_t highest, std::uint64_t* value) {
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || n < lowest || n > highest) {
        return false;
    }
    *value = n;
    return true;
}

void command_line_refuse_extra(const char* argument) { message("unexpected argument '%s'", argument); }

bool take_operand(const char* argument, const char** operand) {
    if (is_option(argument) || *operand != nullptr) {
        command_line_refuse(argument);
        return false;
    }
    *operand = argument;
    return true;
}

std::optional<int> command_line_answer(bool understood, bool help, bool version, const char* program,
                                       const char* program_version, void (*print_usage)(std::FILE* out)) {
    // Misuse is answered first, so a wrong argument beside a request for help still gives 2.
    if (!understood) {
        message_continued("Try '%s --help' for more information.", program);
        return 2;
    }
    if (help) {
        print_usage(stdout);
        return 0;
    }
    if (version) {
        std::printf("%s %s\n", program, program_version);
        return 0;
    }
    return std::nullopt;
}

namespace {

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    const std::string_view folders = path;
    // With "/usr/bin:/bin", start goes 0, 9, 14 and the loop ends past the size of 13.
    for (std::size_t start = 0; start <= folders.size();) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder(folders.substr(start, end - start));
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string own_folder() {
    char self[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "";
    const std::string path(self, static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/'));
}

}  // namespace

std::string sibling_program_command(const char* name) {
    if (on_path(name)) return name;
    const std::string folder = own_folder();
    const std::string beside = folder + "/" + name;
    if (!folder.empty() && access(beside.c_str(), X_OK) == 0) return beside;
    // The bare name comes back even when nothing was found, so a result does not prove that the
    // program exists.
    return name;
}
