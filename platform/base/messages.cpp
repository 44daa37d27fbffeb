#include "platform/base/messages.h"

#include "platform/base/lifecycle.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void write_message(const char* format, va_list args) {
    lifecycle_make_room_for_message();
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

}  // namespace

void message(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_message(format, args);
    va_end(args);
}

void fatal(int exit_status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_message(format, args);
    va_end(args);
    std::exit(exit_status);
}
