#include "mc_simulator/options.h"

#include <charconv>
#include <string_view>

namespace mc {

const char* const USAGE =
    "usage: mc_simulator [options]\n"
    "A simulated MC with a model of the carousel. It speaks the MC's side of the serial protocol\n"
    "(57600 baud, 8N1) on a new pseudo-terminal, or on a serial device, and prints the device's\n"
    "path as the first line of standard output.\n"
    "\n"
    "  --port DEVICE       use the serial device DEVICE instead of a pseudo-terminal\n"
    "  --baud N            run the MC's end of the line at N baud (1200, 2400, 4800, 9600, 19200,\n"
    "                      38400, 57600 or 115200; default 57600), as an MC set to another speed\n"
    "                      than the panel's; on a pseudo-terminal, while the other end is set to\n"
    "                      another speed, the replies arrive garbled as a UART at that speed\n"
    "                      would take them (the requests are still understood)\n"
    "  --link PATH         also make PATH a symbolic link to the device (removed at exit)\n"
    "  --log FILE          append every byte on the line to FILE in the trace format of\n"
    "                      leitpult --trace, one line each: microseconds since start, pc or mc\n"
    "                      (who sent it), the byte in hex and its meaning; events as 'mark' and\n"
    "                      'note' lines. Each run's log starts with a header line with the start\n"
    "                      on CLOCK_MONOTONIC and the line's carry times each way, in ns\n"
    "  --no-line-timing    answer at once instead of taking the line's 10 bit times per byte\n"
    "  --silent-after N    send no more replies after N requests\n"
    "  --reply-delay MS    send each reply MS milliseconds late\n"
    "  --bad-slots         now and then answer 'w' with a slot of 96..255\n"
    "  --bad-direction     now and then answer 'l' with a byte other than 'r' and 'l'\n"
    "  --chatter           now and then send a byte nobody asked for\n"
    "  --hangup-after N    close the line after N requests, as an unplugged adapter would, and\n"
    "                      end\n"
    "  --seed N            seed of the faults' random numbers (default 1)\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "On a terminal, a status line on standard error shows the carousel. SIGINT, SIGTERM and SIGHUP\n"
    "end the simulator; it then prints the number of requests it answered.\n";

namespace {

// The speeds an MC's UART is commonly set to.
constexpr unsigned LINE_SPEEDS[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

unsigned line_speed(std::uint64_t baud) {
    for (const unsigned speed : LINE_SPEEDS)
        if (speed == baud) return speed;
    throw usage_error("--baud: not a speed of the list: " + std::to_string(baud));
}

// An hour: far beyond any timeout of the panel, and safe from overflow in nanoseconds.
constexpr std::uint64_t MAX_REPLY_DELAY_MS = 3'600'000;

std::uint64_t number_argument(std::string_view option, std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        throw usage_error(std::string(option) + ": not a number: '" + std::string(text) + "'");
    return value;
}

// The parts of one argument: "--name=value" gives both, "--name" the name alone.
struct option_word {
    std::string_view name;
    std::optional<std::string_view> value;
};

option_word split(std::string_view argument) {
    const auto equals = argument.find('=');
    if (argument.starts_with("--") && equals != std::string_view::npos)
        return {argument.substr(0, equals), argument.substr(equals + 1)};
    return {argument, std::nullopt};
}

class argument_reader {
public:
    argument_reader(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool done() const { return next_ >= argc_; }
    option_word take() {
        word_ = split(argv_[next_++]);
        return word_;
    }

    std::string value() {
        if (word_.value) return std::string(*word_.value);
        if (done()) throw usage_error(std::string(word_.name) + " needs a value");
        return argv_[next_++];
    }
    std::uint64_t number() {
        const std::string text = value();
        return number_argument(word_.name, text);
    }
    void no_value() const {
        if (word_.value) throw usage_error(std::string(word_.name) + ": takes no value");
    }

private:
    int argc_;
    char** argv_;
    int next_ = 1;
    option_word word_;
};

}  // namespace

options parse_options(int argc, char** argv) {
    options o;
    argument_reader args(argc, argv);
    while (!args.done()) {
        const std::string_view name = args.take().name;
        if (name == "--port")
            o.port = args.value();
        else if (name == "--link")
            o.link = args.value();
        else if (name == "--log")
            o.log = args.value();
        else if (name == "--baud")
            o.baud = line_speed(args.number());
        else if (name == "--silent-after")
            o.silent_after = args.number();
        else if (name == "--reply-delay")
            o.reply_delay_ms = args.number();
        else if (name == "--hangup-after")
            o.hangup_after = args.number();
        else if (name == "--seed")
            o.seed = args.number();
        else {
            args.no_value();
            if (name == "--no-line-timing")
                o.line_timing = false;
            else if (name == "--bad-slots")
                o.bad_slots = true;
            else if (name == "--bad-direction")
                o.bad_direction = true;
            else if (name == "--chatter")
                o.chatter = true;
            else if (name == "--help" || name == "-h")
                o.help = true;
            else if (name == "--version")
                o.version = true;
            else if (name.starts_with("-"))
                throw usage_error("unknown option '" + std::string(name) + "'");
            else
                throw usage_error("unexpected argument '" + std::string(name) + "'");
        }
    }
    if (o.reply_delay_ms > MAX_REPLY_DELAY_MS)
        throw usage_error("--reply-delay: at most " + std::to_string(MAX_REPLY_DELAY_MS) + " ms");
    for (const auto* path : {&o.port, &o.link, &o.log})
        if (*path && (*path)->empty()) throw usage_error("an empty path is no device or file");
    return o;
}

}  // namespace mc
