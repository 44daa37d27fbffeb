// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_simulator/options.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/command_line.h"
#include "platform/base/messages.h"
#include "protocol/protocol.h"

namespace mc {

namespace {

// Fills an options struct from the command line and prints the help. parse_options goes through
// argv once and offers each argument first to the options that take a value, then to the table of
// switches; one that neither takes is refused. A valued_option works on the loop's own index, so
// that an option and its value can be used up in one step. A bad value gets its message where it
// is found, and the callers only pass the false on. The upper limits of the delays are checked
// last, once the whole line has been read.
constexpr const char* USAGE =
    "usage: mc_simulator [options]\n"
    "A simulated MC with a model of the carousel. It speaks the MC's side of the\n"
    "serial protocol (%u baud, 8N1) on a new pseudo-terminal, or on a serial\n"
    "device, and prints the device's path as the first line of standard output.\n"
    "\n"
    "  --port DEVICE       use the serial device DEVICE instead of a pseudo-terminal\n"
    "  --baud N            run the MC's end of the line at N baud, a common speed\n"
    "                      (%s;\n"
    "                      default %u), as an MC set to another speed than the\n"
    "                      panel's; on a pseudo-terminal, while the other end is set\n"
    "                      to another speed, the replies arrive garbled as a UART at\n"
    "                      that speed would take them (the requests are still\n"
    "                      understood)\n"
    "  --link PATH         also make PATH a symbolic link to the device (removed at\n"
    "                      exit)\n"
    "  --log FILE          append every byte on the line to FILE in the trace format\n"
    "                      of leitpult --trace, one line each: microseconds since\n"
    "                      start, pc or mc (who sent it), the byte in hex and its\n"
    "                      meaning; events as 'mark' and 'note' lines. Each run's log\n"
    "                      starts with a header line with the start on\n"
    "                      CLOCK_MONOTONIC and the line's carry times each way, in ns\n"
    "  --no-line-timing    answer at once instead of taking the line's 10 bit times\n"
    "                      per byte\n"
    "  --silent-after N    send no more replies after N requests\n"
    "  --reply-delay MS    send each reply MS milliseconds late\n"
    "  --bad-slots         now and then answer 'w' with a slot of 96..255\n"
    "  --bad-direction     now and then answer 'l' with a byte other than 'r' and 'l'\n"
    "  --chatter           now and then send a byte nobody asked for\n"
    "  --hangup-after N    close the line after N requests, as an unplugged adapter\n"
    "                      would, and end\n"
    "  --seed N            seed of the faults' random numbers (default 1)\n"
    "  --replay TRACE      answer with the MC's side of a recorded run instead of the\n"
    "                      model: TRACE is a leitpult --trace or an mc_simulator\n"
    "                      --log (of several runs, the last with bytes on the line,\n"
    "                      as karussell-plot draws it). Each request gets\n"
    "                      what the MC answered to the same kind of request at the\n"
    "                      same time since the panel's first byte, as late as it was\n"
    "                      recorded or as soon as the line carries it; a request that\n"
    "                      got no reply is played as silence, to either kind, until\n"
    "                      the recording answers again. After the last recorded reply\n"
    "                      and the tolerance, the simulator falls silent, so the\n"
    "                      panel times out. Once the panel has left, the simulator\n"
    "                      ends with its verdict on the panel's commands: status 0\n"
    "                      when they match the recorded ones, 1 otherwise. A run\n"
    "                      without its end mark is played up to where it stops, with\n"
    "                      a warning. A trace that cannot be played, or a run longer\n"
    "                      than about 2 hours at the panel's pace, ends it with\n"
    "                      status 2\n"
    "  --replay-strict     play the recorded replies in their order, one per request;\n"
    "                      end with status 1 at the first request that differs from\n"
    "                      the recording\n"
    "  --replay-loop       after the end of the recording, start again from its\n"
    "                      beginning; serve one panel after another, each from the\n"
    "                      beginning with a verdict as it leaves, until stopped\n"
    "  --replay-tolerance MS\n"
    "                      how far a command's time may be from the recorded one\n"
    "                      (default 200)\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "While standard error is a terminal and the simulator runs in its foreground, a\n"
    "status line there shows the carousel: start it with 2>FILE when a panel shares\n"
    "the terminal. SIGINT, SIGTERM and SIGHUP end the simulator; it then prints the\n"
    "number of requests it answered.\n";

// An hour: far beyond any timeout of the panel, and safe from overflow in nanoseconds.
constexpr std::uint64_t MAX_DELAY_MS = 3'600'000;

// Accepts the full range of 64 bits, 0 included; an option with a narrower range has its limit
// checked by the caller afterwards.
bool number_argument(std::string_view option, std::string_view text, std::uint64_t* value) {
    if (read_whole_number(text, 0, UINT64_MAX, value)) return true;
    // A string_view need not end in a null byte, so each text is printed by its length. The
    // precision of %.*s must be an int, hence the casts from size_t.
    message("%.*s: not a number: '%.*s'", static_cast<int>(option.size()), option.data(), static_cast<int>(text.size()),
            text.data());
    return false;
}

// Writes *baud only for a speed of the protocol's list. Each failure gives one message: text that
// is no number has already had its own from number_argument.
bool line_speed(const char* text, unsigned* baud) {
    std::uint64_t value = 0;
    if (!number_argument("--baud", text, &value)) return false;
    // The range is tested before the cast: with a 32-bit unsigned, 4294976896 would be cut to 9600
    // and could pass for a speed the user never gave.
    if (value <= UINT_MAX && protocol::is_common_speed(static_cast<unsigned>(value))) {
        *baud = static_cast<unsigned>(value);
        return true;
    }
    message("--baud: not a speed of the list: %s", text);
    return false;
}

// The limit itself is still allowed. The message gives the unit as ms, so this suits only options
// in milliseconds.
bool at_most(const char* option, std::uint64_t value, std::uint64_t highest) {
    if (value <= highest) return true;
    message("%s: at most %llu ms", option, static_cast<unsigned long long>(highest));
    return false;
}

// An option that takes a value, at argv[*i]: false when argv[*i] is another option.
class valued_option {
public:
    // Keeps the pointer to the caller's loop index, so the object must not outlive that loop
    // variable.
    valued_option(int argc, char** argv, int* i) : argc_(argc), argv_(argv), i_(i) {}

    // The result says only whether the current argument was this option. Whether its value was
    // usable is told by understood(), which means something only after one of these methods has
    // returned true.
    bool path(const char* name, std::optional<std::string>* into) {
        if (!take_option_value(name, argc_, argv_, i_, &value_)) return false;
        // A null value_ means that there is nothing to use: the target keeps what it had and the
        // option counts as not understood.
        if (value_ != nullptr) *into = value_;
        understood_ = value_ != nullptr;
        return true;
    }
    bool number(const char* name, std::uint64_t* into) {
        if (!take_option_value(name, argc_, argv_, i_, &value_)) return false;
        // The null test must come first, since number_argument takes a string_view and making one
        // from a null pointer is undefined.
        understood_ = value_ != nullptr && number_argument(name, value_, into);
        return true;
    }
    // Keeps "not given" apart from 0: --silent-after 0 leaves an optional that holds 0, while a
    // value that cannot be read leaves it as it was.
    bool number(const char* name, std::optional<std::uint64_t>* into) {
        std::uint64_t value = 0;
        // The type of &value picks the overload for a plain number, which also sets understood_.
        if (!number(name, &value)) return false;
        if (understood_) *into = value;
        return true;
    }
    bool speed(const char* name, unsigned* into) {
        if (!take_option_value(name, argc_, argv_, i_, &value_)) return false;
        understood_ = value_ != nullptr && line_speed(value_, into);
        return true;
    }
    // Whether the value of the option taken last could be used.
    bool understood() const { return understood_; }

private:
    int argc_;
    char** argv_;
    int* i_;
    const char* value_ = nullptr;
    bool understood_ = true;
};

// The || stops at the first option that matches, so a value is taken once and understood() speaks
// of that option. True is returned for a bad value too, so the caller must ask understood() before
// going on.
bool take_value(valued_option& take, options* o) {
    return take.path("--port", &o->port) || take.path("--link", &o->link) || take.path("--log", &o->log) ||
           take.path("--replay", &o->replay) || take.speed("--baud", &o->baud) ||
           take.number("--silent-after", &o->silent_after) || take.number("--reply-delay", &o->reply_delay_ms) ||
           take.number("--hangup-after", &o->hangup_after) || take.number("--seed", &o->seed) ||
           take.number("--replay-tolerance", &o->replay_tolerance_ms);
}

// A switch without a value, tied to its flag by a pointer to member. The value to store is part of
// the row because --no-line-timing clears a flag that is true by default, while the others set
// theirs.
struct switch_option {
    const char* name;
    bool options::*flag;
    bool value;
};

// Both is_switch and take_switch read this table, so a new switch needs one row here, besides its
// lines in USAGE.
constexpr switch_option SWITCHES[] = {
    {"--no-line-timing", &options::line_timing, false},
    {"--bad-slots", &options::bad_slots, true},
    {"--bad-direction", &options::bad_direction, true},
    {"--chatter", &options::chatter, true},
    {"--replay-strict", &options::replay_strict, true},
    {"--replay-loop", &options::replay_loop, true},
    {"--help", &options::help, true},
    {"-h", &options::help, true},
    {"--version", &options::version, true},
};

bool is_switch(std::string_view name) {
    for (const switch_option& s : SWITCHES) {
        if (name == s.name) return true;
    }
    return false;
}

bool take_switch(std::string_view arg, options* o) {
    for (const switch_option& s : SWITCHES) {
        if (arg == s.name) {
            // The dot binds tighter than ->*, so this reaches the member of *o that s.flag points
            // to.
            o->*s.flag = s.value;
            return true;
        }
    }
    return false;
}

}  // namespace

// The common speeds, lowest first, as the help lists them.
std::string common_speeds_text() {
    // Sorts a copy, as the protocol's table keeps its own order.
    std::vector<unsigned> speeds(std::begin(protocol::COMMON_SPEEDS), std::end(protocol::COMMON_SPEEDS));
    std::sort(speeds.begin(), speeds.end());
    std::string text;
    for (const unsigned speed : speeds) text += (text.empty() ? "" : ", ") + std::to_string(speed);
    return text;
}

void print_usage(std::FILE* out) {
    // The arguments follow the order of the placeholders in USAGE: the protocol's speed, the list
    // of speeds, the default speed. A placeholder added there needs its argument here, and a plain
    // percent sign there must be doubled.
    std::fprintf(out, USAGE, protocol::LINE.baud, common_speeds_text().c_str(), protocol::LINE.baud);
}

// Options are stored as they are met, so after a false return o may be partly filled. A repeated
// option overrides the earlier one, and --help only sets its flag: a mistake elsewhere on the line
// still makes the result false.
bool parse_options(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Made anew for each argument, so that understood_ starts out true and no result of an
        // earlier option lingers.
        valued_option take(argc, argv, &i);
        if (take_value(take, o)) {
            if (!take.understood()) return false;
        } else if (!take_switch(arg, o)) {
            command_line_refuse(argv[i], is_switch);
            return false;
        }
    }
    // Checked after the loop, so only the last value given counts: --reply-delay 9999999 followed
    // by --reply-delay 5 is accepted.
    return at_most("--reply-delay", o->reply_delay_ms, MAX_DELAY_MS) &&
           at_most("--replay-tolerance", o->replay_tolerance_ms, MAX_DELAY_MS);
}

}  // namespace mc
