// karussell-plot: a picture of a run from its trace (leitpult --trace) or the simulated MC's
// log (mc_simulator --log), and the figures worked out for it as CSV.
//
//   karussell-plot TRACE [-o FILE.png|FILE.svg] [--csv FILE] [--help] [--version]

#include "karussell_plot/drawing.h"
#include "karussell_plot/figures.h"
#include "platform/base/command_line.h"
#include "platform/base/messages.h"
#include "trace/file.h"
#include "trace/reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

struct options {
    std::string trace;
    std::string picture;
    std::string csv;
    bool help = false;
    bool version = false;
};

void print_usage(std::FILE* out) {
    std::fputs(
        "usage: karussell-plot TRACE [-o FILE.png|FILE.svg] [--csv FILE]\n"
        "       karussell-plot --help | --version\n"
        "Draws the last run of TRACE (a trace of leitpult --trace or a log of\n"
        "mc_simulator --log) with gnuplot: the slot, the speed in revolutions per second,\n"
        "the commanded energy and the commanded and the reported direction over time,\n"
        "with marks where the stop at slot 0 was asked for, where the ramp's steps came,\n"
        "where the carousel arrived at slot 0 and where a timeout or the emergency stop\n"
        "happened.\n"
        "  -o FILE      the picture, PNG or SVG by the name's ending (default TRACE.png)\n"
        "  --csv FILE   also write the worked-out figures as CSV: time, slot, speed,\n"
        "               energy, directions and the events\n"
        "  --help       show this text\n"
        "  --version    show the version\n",
        out);
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// "-o FILE", "--output FILE", "--csv FILE" and their "=FILE" forms.
bool take_value(std::string_view arg, std::string_view name, int argc, char* argv[], int* i, std::string* value) {
    if (arg == name) {
        if (*i + 1 >= argc) return false;
        *value = argv[++*i];
        return !value->empty();
    }
    *value = std::string(arg.substr(name.size() + 1));
    return !value->empty();
}

bool is_option(std::string_view arg, std::string_view name) {
    return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=');
}

bool parse_options(int argc, char* argv[], options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--version") {
            o->version = true;
        } else if (is_option(arg, "-o") || is_option(arg, "--output")) {
            if (!take_value(arg, arg.substr(0, arg.find('=')), argc, argv, &i, &o->picture)) {
                message("%s needs a value", std::string(arg.substr(0, arg.find('='))).c_str());
                return false;
            }
        } else if (is_option(arg, "--csv")) {
            if (!take_value(arg, "--csv", argc, argv, &i, &o->csv)) {
                message("--csv needs a value");
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            message("unknown option '%s'", argv[i]);
            return false;
        } else if (o->trace.empty()) {
            o->trace = arg;
        } else {
            message("one trace at a time: '%s'", argv[i]);
            return false;
        }
    }
    if (o->trace.empty() && !o->help && !o->version) {
        message("which trace? name its file");
        return false;
    }
    return true;
}

std::optional<plot::picture_format> format_of(const std::string& path) {
    if (ends_with(path, ".png")) return plot::picture_format::png;
    if (ends_with(path, ".svg")) return plot::picture_format::svg;
    message("%s: the picture's name ends in .png or .svg", path.c_str());
    return std::nullopt;
}

// The last run that has bytes on the line: a log of several runs holds the latest last.
std::optional<trace::run> last_run(const std::string& path) {
    std::vector<trace::run> runs;
    try {
        runs = trace::read_file(path);
    } catch (const std::exception& e) {
        message("%s", e.what());
        return std::nullopt;
    }
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        for (const trace::event& e : run->events)
            if (e.what == trace::event::kind::byte) return std::move(*run);
    }
    message("%s: no bytes on the line in it", path.c_str());
    return std::nullopt;
}

bool write_csv(const std::string& path, const plot::figures& f) {
    const trace::opened_file file = trace::open_output_file(path, trace::open_mode::replace);
    if (file.fd < 0) {
        message("%s: %s", path.c_str(), file.reason.c_str());
        return false;
    }
    const std::string text = plot::csv_of(f);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool complete = written == text.size() && ::close(file.fd) == 0;
    if (!complete) message("%s: %s", path.c_str(), std::strerror(errno));
    return complete;
}

// A picture that did not come out leaves no file behind that was not there before.
bool write_picture(const std::string& path, plot::picture_format format, const plot::figures& f,
                   const std::string& title) {
    const trace::opened_file file = trace::open_output_file(path, trace::open_mode::replace);
    if (file.fd < 0) {
        message("%s: %s", path.c_str(), file.reason.c_str());
        return false;
    }
    const std::string failure = plot::draw(f, format, file.fd, title);
    ::close(file.fd);
    if (failure.empty()) return true;
    message("%s: %s", path.c_str(), failure.c_str());
    if (file.made) ::unlink(path.c_str());
    return false;
}

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

int main(int argc, char* argv[]) {
    messages_set_program_name("karussell-plot");
    options o;
    const bool understood = parse_options(argc, argv, &o);
    if (const auto status =
            command_line_answer(understood, o.help, o.version, "karussell-plot", KARUSSELL_VERSION, print_usage)) {
        return *status;
    }
    if (o.picture.empty()) o.picture = o.trace + ".png";
    const std::optional<plot::picture_format> format = format_of(o.picture);
    if (!format) return 2;
    const std::optional<trace::run> run = last_run(o.trace);
    if (!run) return 2;

    const plot::figures f = plot::figures_of(*run);
    if (!o.csv.empty() && !write_csv(o.csv, f)) return 1;
    return write_picture(o.picture, *format, f, base_name(o.trace)) ? 0 : 1;
}
