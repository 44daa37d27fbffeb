// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/base/command_line.h"

#include "platform/base/messages.h"

bool take_option_value(std::string_view name, int argc, char* argv[], int* i, const char** value) {
    const std::string_view arg = argv[*i];
    *value = nullptr;
    if (arg == name) {
        if (*i + 1 < argc) {
            *value = argv[++*i];
        }
    } else if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        *value = argv[*i] + name.size() + 1;
    } else {
        return false;
    }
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

void command_line_refuse(const char* argument) {
    if (is_option(argument)) {
        message("unknown option '%s'", argument);
    } else {
        command_line_refuse_extra(argument);
    }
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
