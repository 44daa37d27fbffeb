// SPDX-License-Identifier: GPL-2.0-or-later
// karussell-plot: a picture of a run from its trace (leitpult --trace) or the simulated MC's
// log (mc_simulator --log), and the figures worked out for it as CSV.
//
//   karussell-plot TRACE [-o FILE.png|FILE.svg] [--csv FILE] [--help] [--version]

#include "karussell_plot/drawing.h"
#include "karussell_plot/figures.h"
#include "karussell_plot/leftovers.h"
#include "karussell_plot/output_file.h"
#include "platform/base/command_line.h"
#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "trace/reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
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
        "Draws TRACE (a trace of leitpult --trace or a log of mc_simulator --log; of\n"
        "several runs, the last with bytes on the line) with gnuplot: the slot, the\n"
        "speed in revolutions per second, the commanded energy and the commanded and the\n"
        "reported direction over time, with marks where the stop at slot 0 was asked for,\n"
        "where the ramp's steps came, where the carousel arrived at slot 0 and where a\n"
        "timeout or the emergency stop happened.\n"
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

// "-o FILE", "--output FILE", "--csv FILE" or their "NAME=FILE" forms at argv[*i]: false when it
// is none of them; *has_value false when the file is missing (which is told).
bool take_file_option(int argc, char* argv[], int* i, options* o, bool* has_value) {
    const std::pair<std::string_view, std::string*> file_options[] = {
        {"-o", &o->picture}, {"--output", &o->picture}, {"--csv", &o->csv}};
    for (const auto& [name, file] : file_options) {
        const char* value = nullptr;
        if (!take_option_value(name, argc, argv, i, &value)) continue;
        if (value != nullptr) *file = value;
        *has_value = value != nullptr;
        return true;
    }
    return false;
}

bool parse_options(int argc, char* argv[], options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--version") {
            o->version = true;
        } else if (bool has_value = false; take_file_option(argc, argv, &i, o, &has_value)) {
            if (!has_value) return false;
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

// Thrown from the reading when a leave signal came.
struct asked_to_leave {};

// The figures of the last run that has bytes on the line, worked out as the trace is read: a log
// of several runs holds the latest last, and only one run's figures are kept besides the one
// being read.
class last_run_with_bytes : public trace::reading {
public:
    explicit last_run_with_bytes(std::string name) : name_(std::move(name)) {}

    void take_header(const trace::header& facts, std::int64_t) override {
        if (leave_requested()) throw asked_to_leave{};
        if (reading_.saw_bytes()) drawn_ = reading_.finish();
        reading_ = plot::figures_maker(facts);
    }
    void take_event(const trace::event& e, std::int64_t line) override {
        if (e.at_us < -plot::LATEST_TIME_US || e.at_us > plot::LATEST_TIME_US) {
            throw std::runtime_error(name_ + ": line " + std::to_string(line) + ": the time " +
                                     std::to_string(e.at_us) + " us is more than 30 days from the run's start");
        }
        if (leave_requested()) throw asked_to_leave{};
        reading_.take(e);
    }
    // A trace from a pipe can wait for its next line: a leave signal ends that wait too, any other does not.
    bool waits_on_after_a_signal() override {
        if (leave_requested()) throw asked_to_leave{};
        return true;
    }
    std::optional<plot::figures> figures() {
        if (reading_.saw_bytes()) return reading_.finish();
        return std::move(drawn_);
    }

private:
    std::string name_;
    plot::figures_maker reading_;
    std::optional<plot::figures> drawn_;
};

std::optional<plot::figures> figures_of_last_run(const std::string& path) {
    last_run_with_bytes last(path);
    try {
        trace::read_file_lines(path, last);
    } catch (const std::runtime_error& e) {
        message("%s", e.what());
        return std::nullopt;
    }
    std::optional<plot::figures> f = last.figures();
    if (!f) message("%s: no bytes on the line in it", path.c_str());
    return f;
}

bool write_csv(plot::output_file& csv, const std::string& path, const plot::figures& f) {
    const std::string text = plot::csv_of(f);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(csv.fd(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const std::string failure = written == text.size() ? csv.complete() : std::strerror(errno);
    if (!failure.empty()) message("%s: %s", path.c_str(), failure.c_str());
    return failure.empty();
}

bool write_picture(plot::output_file& picture, const std::string& path, plot::picture_format format,
                   const plot::figures& f, const std::string& title) {
    std::string failure = plot::draw(f, format, picture.fd(), title);
    if (failure.empty()) failure = picture.complete();
    if (failure.empty()) return true;
    if (!leave_requested()) message("%s: %s", path.c_str(), failure.c_str());
    return false;
}

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The outputs are made before the trace is read, so that one that cannot be made is told at once,
// as a bad argument is; none of them may take the place of the trace or of the other output.
bool make_outputs(const options& o, plot::output_file* picture, plot::output_file* csv) {
    std::vector<plot::kept_file> kept;
    if (plot::file_identity trace; plot::identity_of(o.trace, &trace)) kept.push_back({trace, o.trace});
    const auto make = [&kept](plot::output_file* out, const std::string& path) {
        const std::string failure = out->make(path, kept);
        if (!failure.empty()) message("%s: %s", path.c_str(), failure.c_str());
        return failure.empty();
    };
    if (!make(picture, o.picture)) return false;
    if (o.csv.empty()) return true;
    if (plot::file_identity existing; plot::identity_of(o.picture, &existing)) kept.push_back({existing, o.picture});
    if (!make(csv, o.csv)) return false;
    if (csv->destination() == picture->destination()) {
        message("%s: the same file as %s", o.csv.c_str(), o.picture.c_str());
        return false;
    }
    return true;
}

int plot_trace(const options& o) {
    const std::optional<plot::picture_format> format = format_of(o.picture);
    if (!format) return 2;
    plot::output_file picture, csv;
    if (!make_outputs(o, &picture, &csv)) return 2;
    std::optional<plot::figures> figures;
    try {
        figures = figures_of_last_run(o.trace);
    } catch (const asked_to_leave&) {
        return leave_status();
    }
    if (!figures) return 2;
    const plot::figures& f = *figures;
    if (f.rows.empty()) {
        message("%s: nothing to draw: the bytes on the line give neither a slot nor a command", o.trace.c_str());
        return 2;
    }
    if (!o.csv.empty() && !write_csv(csv, o.csv, f)) return 1;
    if (!write_picture(picture, o.picture, *format, f, base_name(o.trace)))
        return leave_requested() ? leave_status() : 1;
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    messages_set_program_name("karussell-plot");
    lifecycle_install_signal_handlers();
    plot::leftovers_clean_up_on_crash();
    options o;
    const bool understood = parse_options(argc, argv, &o);
    if (const auto status =
            command_line_answer(understood, o.help, o.version, "karussell-plot", KARUSSELL_VERSION, print_usage)) {
        return *status;
    }
    if (o.picture.empty()) o.picture = o.trace + ".png";
    try {
        return plot_trace(o);
    } catch (const std::bad_alloc&) {
        message("%s: out of memory", o.trace.c_str());
    } catch (const std::exception& e) {
        message("%s", e.what());
    }
    return 1;
}
