// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/question.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/base/lifecycle.h"

namespace mc_check {

namespace {

// The answer's letter, lower case, when the line holds one letter and nothing else, spaces
// aside; else 0.
char answer_in(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(*line)));
    if (letter == '\0') return 0;
    for (const char* rest = line + 1; *rest != '\0'; ++rest)
        if (!std::isspace(static_cast<unsigned char>(*rest))) return 0;
    return letter;
}

// The longest answer line kept; a longer one is no answer, whatever it ends with.
constexpr std::size_t LONGEST_ANSWER = 63;

struct answer_line {
    char text[LONGEST_ANSWER + 1] = {};
    bool too_long = false;
    bool ended = false;    // the input ended, or a request to leave cut the read short
    bool stopped = false;  // mc_check was stopped (Ctrl-Z) while it waited: the question is asked again
};

// One whole line from standard input, however long: its start is kept.
answer_line read_answer_line() {
    answer_line line;
    std::size_t length = 0;
    for (;;) {
        const int c = std::getchar();
        if (c == '\n') return line;
        // A stop cuts the read short as a request to leave does: the stop is made here, and the
        // question asked again once mc_check goes on.
        if (c == EOF && std::ferror(stdin) != 0 && errno == EINTR && !leave_requested()) {
            std::clearerr(stdin);
            lifecycle_stop_if_requested();
            line.stopped = true;
            return line;
        }
        if (c == EOF) {
            line.ended = length == 0 || std::ferror(stdin) != 0;
            return line;
        }
        if (length < LONGEST_ANSWER) {
            line.text[length++] = static_cast<char>(c);
        } else {
            line.too_long = true;
        }
    }
}

}  // namespace

bool motor_may_turn() {
    std::fputs("The motor checks turn the carousel left and right at 30 % energy and stop it at slot 0.\n", stderr);
    for (;;) {
        std::fputs("Is the carousel free to turn (j/n)? ", stderr);
        std::fflush(stderr);
        const answer_line line = read_answer_line();
        if (line.stopped) continue;
        if (line.ended || leave_requested()) {
            std::fputc('\n', stderr);  // what follows starts on a line of its own
            return false;
        }
        // A terminal shows the answer as it is typed; an answer from a pipe is shown here.
        if (!isatty(STDIN_FILENO)) std::fprintf(stderr, "%s%s\n", line.text, line.too_long ? "..." : "");
        const char answer = line.too_long ? 0 : answer_in(line.text);
        if (answer == 'j' || answer == 'n') return answer == 'j';
    }
}

}  // namespace mc_check
