#include "mc_check/question.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/base/lifecycle.h"

namespace mc_check {

namespace {

// The answer's letter, lower case, when the line holds one letter and nothing else; else 0.
char answer_in(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(*line)));
    if (letter == '\0') return 0;
    for (const char* rest = line + 1; *rest != '\0'; ++rest)
        if (!std::isspace(static_cast<unsigned char>(*rest))) return 0;
    return letter;
}

}  // namespace

bool motor_may_turn() {
    std::fputs("The motor checks turn the carousel left and right at 30 % energy and stop it at slot 0.\n", stderr);
    for (;;) {
        std::fputs("Is the carousel free to turn (j/n)? ", stderr);
        std::fflush(stderr);
        char line[64];
        if (std::fgets(line, sizeof line, stdin) == nullptr || leave_requested()) {
            std::fputc('\n', stderr);  // what follows starts on a line of its own
            return false;
        }
        // A terminal shows the answer as it is typed; an answer from a pipe is shown here.
        if (!isatty(STDIN_FILENO)) {
            std::fputs(line, stderr);
            if (std::strchr(line, '\n') == nullptr) std::fputc('\n', stderr);
        }
        const char answer = answer_in(line);
        if (answer == 'j' || answer == 'n') return answer == 'j';
    }
}

}  // namespace mc_check
