// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/base/messages.h"

#include "platform/base/lifecycle.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Prints printf-style lines on standard error: message, message_continued and fatal unpack their
// arguments and share write_message, which puts the kept name in front when one is set.
const char* program_name = nullptr;

void write_message(const char* format, va_list args, bool named = true) {
    lifecycle_make_room_for_message();
    if (named && program_name != nullptr) std::fprintf(stderr, "%s: ", program_name);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

}  // namespace

// Keeps the pointer alone, so the text must outlive every later message.
void messages_set_program_name(const char* name) { program_name = name; }

const char* messages_program_name() { return program_name; }

void message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_message(format, args);
    va_end(args);
}

void message_continued(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_message(format, args, false);
    va_end(args);
}

void fatal(int exit_status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_message(format, args);
    va_end(args);
    // std::exit runs the atexit handlers, where the clean-up stages hang; std::_Exit would skip
    // them.
    std::exit(exit_status);
}
