// SPDX-License-Identifier: GPL-2.0-or-later
// The line console on descriptors 0 and 1, each with a buffer of its own.
#include "platform/console/console.h"

#include "platform/base/messages.h"
#include "platform/format/dos_format.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

constexpr std::size_t buffer_size = 65536;

std::string reserved_output_buffer() {
    std::string buffer;
    buffer.reserve(buffer_size);
    return buffer;
}

std::string output = reserved_output_buffer();

char input[buffer_size];
std::size_t input_begin = 0;
std::size_t input_end = 0;
// Stays set once a read met the end of input: on a terminal the end-of-input key after part of
// a line hands over that part first, and the program must end after acting on it instead of
// waiting for more.
bool input_ended = false;

[[noreturn]] void fail(const char* stream, int error) {
    if (error != EPIPE) {
        message("%s: %s", stream, std::strerror(error));
    }
    std::_Exit(1);
}

// Writes out what the buffer holds.
void flush_output() {
    std::size_t written = 0;
    while (written < output.size()) {
        const ssize_t n = write(STDOUT_FILENO, output.data() + written, output.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("standard output", errno);
        }
        written += static_cast<std::size_t>(n);
    }
    output.clear();
}

void flush_when_full() {
    if (output.size() >= buffer_size) {
        flush_output();
    }
}

// Refills the input buffer with whatever is available, after writing out all pending output
// because the read may wait. Returns false once the input has ended.
bool refill_input() {
    if (input_ended) {
        return false;
    }
    flush_output();
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, input, sizeof input);
        if (n > 0) {
            input_begin = 0;
            input_end = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            input_ended = true;
            return false;
        }
        if (errno != EINTR) {
            fail("standard input", errno);
        }
    }
}

// Writes out what is left when the program exits; defined after the buffer, so it is
// destroyed before the buffer is.
struct flush_at_exit {
    flush_at_exit() = default;
    flush_at_exit(const flush_at_exit&) = delete;
    flush_at_exit& operator=(const flush_at_exit&) = delete;
    ~flush_at_exit() { flush_output(); }
} const flusher;

}  // namespace

void console_start(const char* name) {
    messages_set_program_name(name);
    // A reader that went away then shows up as EPIPE from write, and the program ends with
    // status 1 like after any failed write instead of being killed by the signal.
    std::signal(SIGPIPE, SIG_IGN);
}

void console_put_char(char c) {
    output += c;
    flush_when_full();
}

void console_write(const char* text) {
    output += text;
    flush_when_full();
}

void console_write_number(long value, char type, int width) {
    dos_append_integer(output, value, type, width);
    flush_when_full();
}

bool console_read_line(char* line, std::size_t size) {
    std::size_t length = 0;
    bool read_any = false;
    while (length + 1 < size) {
        if (input_begin == input_end && !refill_input()) {
            break;
        }
        const char c = input[input_begin++];
        read_any = true;
        if (c == '\n') {
            break;
        }
        line[length++] = c;
    }
    line[length] = '\0';
    return read_any;
}
