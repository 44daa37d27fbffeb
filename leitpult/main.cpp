// SPDX-License-Identifier: GPL-2.0-or-later
// leitpult: the operator panel of the carousel, started from the command line.
//
//   leitpult [--port DEVICE | DEVICE] [--terminal | --headless] [--snapshot FILE] [--trace FILE]
//            [--pause-on-error]
//            [--serve [ADDRESS:]PORT [--serve-max N] [--serve-per-address N] [--serve-name NAME]...]
//            [--control [ADDRESS:]PORT [--tls-cert FILE --tls-key FILE]]
//            [--no-reconnect | --reconnect-wait SECONDS] [--help] [--version]
//   leitpult --list-ports

#include "leitpult/leitpult.h"

#include "platform/core/graphics.h"
#include "platform/core/line_trace.h"
#include "platform/base/command_line.h"
#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/control_door/control_door.h"
#include "platform/host/serial_line.h"
#include "platform/host/serial_ports.h"
#include "platform/host/terminal.h"
#include "platform/terminal_view/terminal_view.h"
#include "platform/web_view/web_view.h"
#include "platform/window/window.h"
#include "trace/file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr int DEFAULT_SERVE_MAX = 250;
constexpr int DEFAULT_SERVE_PER_ADDRESS = 32;
constexpr int LARGEST_SERVE_MAX = 10000;

struct options {
    const char* port = nullptr;
    bool headless = false;
    bool terminal = false;
    bool list_ports = false;
    const char* snapshot = nullptr;
    const char* trace = nullptr;
    bool pause_on_error = false;
    const char* serve = nullptr;
    int serve_max = DEFAULT_SERVE_MAX;
    int serve_per_address = DEFAULT_SERVE_PER_ADDRESS;
    std::vector<std::string> serve_names;
    const char* serve_detail = nullptr;  // the first option of the web view given, for the check
    const char* control = nullptr;
    const char* tls_certificate = nullptr;
    const char* tls_key = nullptr;
    unsigned reconnect_wait_s = 60;  // 0: --no-reconnect
    bool help = false;
    bool version = false;
};

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: leitpult [--port DEVICE | DEVICE] [--terminal | --headless]\n"
                 "                [--snapshot FILE] [--trace FILE] [--pause-on-error]\n"
                 "                [--serve [ADDRESS:]PORT [--serve-max N] [--serve-per-address N]\n"
                 "                 [--serve-name NAME]...]\n"
                 "                [--control [ADDRESS:]PORT [--tls-cert FILE --tls-key FILE]]\n"
                 "                [--no-reconnect | --reconnect-wait SECONDS] [--help] [--version]\n"
                 "       leitpult --list-ports\n"
                 "  --port DEVICE    serial device of the line to the MC (default %s\n"
                 "                   where it exists, else %s)\n"
                 "  --terminal       no window: the panel is shown in this terminal, keys come\n"
                 "                   from it\n"
                 "  --headless       no window: the panel is drawn in memory, keys come from\n"
                 "                   standard input\n"
                 "  --snapshot FILE  write the panel as a PNG to FILE when the main loop ends\n"
                 "  --trace FILE     record every byte on the line, both ways, with its time and\n"
                 "                   meaning, in FILE (karussell-plot draws it)\n"
                 "  --serve [ADDRESS:]PORT\n"
                 "                   show the panel, view only, to every browser that opens\n"
                 "                   http://ADDRESS:PORT/ (ADDRESS 127.0.0.1 unless given; 0.0.0.0\n"
                 "                   or [::] for every network), beside the window or the terminal\n"
                 "  --serve-max N    at most N browsers at once (default %d; fewer when the\n"
                 "                   descriptor limit, ulimit -n, has no room for them)\n"
                 "  --serve-per-address N\n"
                 "                   at most N connections from one address (default %d); raise\n"
                 "                   it where a hall's network shows every phone from one address\n"
                 "  --serve-name NAME\n"
                 "                   answer browsers that ask for the PC as NAME too (a name in\n"
                 "                   the hall's DNS); IP addresses, localhost and the PC's host\n"
                 "                   name are always answered, any other name gets 421; with\n"
                 "                   --serve, --control or both\n"
                 "  --control [ADDRESS:]PORT\n"
                 "                   let one second station at a time (a tablet, a script) drive\n"
                 "                   the panel over HTTPS at https://ADDRESS:PORT/, with the code\n"
                 "                   printed here; the motor goes off 0.5 s after its last beat\n"
                 "  --tls-cert FILE  the control port's certificate (PEM); without it the panel\n"
                 "                   makes its own once and keeps it in ~/.config/karussell/\n"
                 "  --tls-key FILE   the key of --tls-cert's certificate (PEM)\n"
                 "  --list-ports     print the serial ports that have hardware behind them, one\n"
                 "                   per line, and end\n"
                 "  --pause-on-error after a failure, wait for Enter before ending, so that a\n"
                 "                   terminal window opened for the panel shows why\n"
                 "  --reconnect-wait SECONDS\n"
                 "                   when the line goes away (the adapter pulled out), wait this\n"
                 "                   long for the same adapter to come back, also under another\n"
                 "                   name; the motor gets energy 0 first when it is back\n"
                 "                   (default 60); any other line cannot come back and ends\n"
                 "                   the panel at once\n"
                 "  --no-reconnect   end at once when the line goes away\n"
                 "  --help           show this text\n"
                 "  --version        show the version\n"
                 "keys, once the question at the start is answered with j:\n"
                 "  Cursor right, Cursor left\n"
                 "                   the motor's direction: right or left rotation; choose a\n"
                 "                   direction (Cursor right or left) first: until then the\n"
                 "                   energy keys do nothing\n"
                 "  Cursor up, Cursor down\n"
                 "                   more or less energy, in steps of 1 from 0 to 100 %%\n"
                 "  s                stop at slot 0: the energy is ramped down, and the MC stops\n"
                 "                   the motor when slot 0 passes the sensor\n"
                 "  n                emergency stop: energy 0 at once, and direction right where\n"
                 "                   it was left (the panel shows rechts); the motor keys stay\n"
                 "                   locked, q ends the panel\n"
                 "  q                quit: the motor is switched off, and the panel ends\n"
                 "  Ctrl-C           leave as the signal SIGINT does: energy 0, exit status 130\n",
                 SERIAL_LINE_CAROUSEL_DEVICE, SERIAL_LINE_FIRST_DEVICE, DEFAULT_SERVE_MAX, DEFAULT_SERVE_PER_ADDRESS);
}

bool read_serve_count(const char* option, const char* text, int* n) {
    std::uint64_t number = 0;
    if (read_whole_number(text, 1, LARGEST_SERVE_MAX, &number)) {
        *n = static_cast<int>(number);
        return true;
    }
    message("%s: '%s' is not a number from 1 to %d", option, text, LARGEST_SERVE_MAX);
    return false;
}

// A whole number of seconds from 1 to a day: 0 would be --no-reconnect.
bool take_seconds(const char* value, unsigned* seconds) {
    constexpr unsigned longest = 24 * 60 * 60;
    std::uint64_t number = 0;
    if (!read_whole_number(value, 1, longest, &number)) {
        message("--reconnect-wait '%s': not a number of seconds from 1 to %u", value, longest);
        return false;
    }
    *seconds = static_cast<unsigned>(number);
    return true;
}

bool parse_options(int argc, char* argv[], options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const char* value = nullptr;
        if (arg == "--headless") {
            o->headless = true;
        } else if (arg == "--terminal") {
            o->terminal = true;
        } else if (arg == "--list-ports") {
            o->list_ports = true;
        } else if (arg == "--pause-on-error") {
            o->pause_on_error = true;
        } else if (arg == "--no-reconnect") {
            o->reconnect_wait_s = 0;
        } else if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--version") {
            o->version = true;
        } else if (take_option_value("--port", argc, argv, &i, &value)) {
            if (value == nullptr) return false;
            o->port = value;
        } else if (take_option_value("--snapshot", argc, argv, &i, &value)) {
            if (value == nullptr) return false;
            o->snapshot = value;
        } else if (take_option_value("--trace", argc, argv, &i, &value)) {
            if (value == nullptr) return false;
            o->trace = value;
        } else if (take_option_value("--serve", argc, argv, &i, &value)) {
            if (value == nullptr) return false;
            o->serve = value;
        } else if (take_option_value("--serve-max", argc, argv, &i, &value)) {
            if (value == nullptr || !read_serve_count("--serve-max", value, &o->serve_max)) return false;
            if (o->serve_detail == nullptr) o->serve_detail = "--serve-max";
        } else if (take_option_value("--serve-per-address", argc, argv, &i, &value)) {
            if (value == nullptr || !read_serve_count("--serve-per-address", value, &o->serve_per_address)) {
                return false;
            }
            if (o->serve_detail == nullptr) o->serve_detail = "--serve-per-address";
        } else if (take_option_value("--serve-name", argc, argv, &i, &value)) {
            if (value == nullptr) return false;
            o->serve_names.emplace_back(value);
        } else if (take_option_value("--control", argc, argv, &i, &value)) {
            if (value == nullptr) return false;
            o->control = value;
        } else if (take_option_value("--tls-cert", argc, argv, &i, &value)) {
            if (value == nullptr) return false;
            o->tls_certificate = value;
        } else if (take_option_value("--tls-key", argc, argv, &i, &value)) {
            if (value == nullptr) return false;
            o->tls_key = value;
        } else if (take_option_value("--reconnect-wait", argc, argv, &i, &value)) {
            if (value == nullptr || !take_seconds(value, &o->reconnect_wait_s)) return false;
        } else if (!take_operand(argv[i], &o->port)) {
            return false;
        }
    }
    if (o->port == nullptr) o->port = serial_line_default_device();
    if (o->headless && o->terminal) {
        message("--terminal and --headless exclude each other");
        return false;
    }
    if (o->serve_detail != nullptr && o->serve == nullptr) {
        message("%s needs --serve", o->serve_detail);
        return false;
    }
    // Both ports answer under the names given.
    if (!o->serve_names.empty() && o->serve == nullptr && o->control == nullptr) {
        message("--serve-name needs --serve or --control");
        return false;
    }
    if ((o->tls_certificate != nullptr || o->tls_key != nullptr) && o->control == nullptr) {
        message("--tls-cert and --tls-key need --control");
        return false;
    }
    if ((o->tls_certificate == nullptr) != (o->tls_key == nullptr)) {
        message("--tls-cert and --tls-key go together");
        return false;
    }
    return true;
}

// One port a line; a machine without any is no error, but is told, with the reason where sysfs,
// where the ports are found, is missing.
int list_serial_ports() {
    const std::vector<serial_port> ports = serial_ports_find();
    for (const serial_port& port : ports) std::printf("%s\n", serial_port_line(port).c_str());
    if (std::fflush(stdout) != 0) {
        message("standard output: %s", std::strerror(errno));
        return 2;
    }
    if (ports.empty()) message("%s", serial_ports_none_found().c_str());
    return 0;
}

// A terminal window opened for the panel (the menu's entry) closes with the program: after a
// failure it stays until Enter, so that the message can be read. Runs after every clean-up stage,
// with the terminal's own settings back.
void wait_for_enter_after_failure(int status, void*) {
    if (status == 0 || !isatty(STDIN_FILENO)) return;
    message_continued("Press Enter to close.");
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
}

// The snapshot is written at the very end; a path that cannot be written is better told now, in
// the safe form of the trace's own (no FIFO, device, folder or symbolic link). A file made for the
// check goes again, so that a run ending before its snapshot leaves none.
bool snapshot_file_writable(const char* path) {
    const trace::opened_file file = trace::open_output_file(path);
    if (file.fd < 0) {
        message("--snapshot %s: %s", path, file.reason.c_str());
        return false;
    }
    close(file.fd);
    if (file.made) {
        unlink(path);
    }
    return true;
}

bool window_can_open() {
    std::string why_not;
    if (window_available(&why_not)) {
        return true;
    }
    message("cannot open a window (%s); run with --terminal to show the panel in this terminal", why_not.c_str());
    return false;
}

bool terminal_view_can_show() {
    std::string why_not;
    if (terminal_view_available(&why_not)) {
        return true;
    }
    message("cannot show the panel in the terminal (%s)", why_not.c_str());
    return false;
}

bool web_view_can_serve(const options& o) {
    std::string why_not;
    if (web_view_listen({o.serve, o.serve_max, o.serve_per_address, o.serve_names}, &why_not)) {
        return true;
    }
    message("cannot serve the panel at --serve %s", why_not.c_str());
    return false;
}

bool control_door_can_serve(const options& o) {
    std::string why_not;
    if (control_door_listen({o.control, o.tls_certificate, o.tls_key, o.serve_names}, &why_not)) {
        return true;
    }
    message("cannot open the control port at --control %s", why_not.c_str());
    return false;
}

// Where the panel is shown: in a window, in this terminal, or nowhere but in memory, and in the
// browsers besides any of these. Each that is chosen is checked before the question and told
// now when it cannot show the panel; then all are installed.
struct front_end_choice {
    bool (*chosen)(const options&);
    bool (*can_show)(const options&);
    void (*install)(const options&);
};

const front_end_choice front_ends[] = {
    {[](const options& o) { return !o.terminal && !o.headless; }, [](const options&) { return window_can_open(); },
     [](const options&) { window_install(); }},
    {[](const options& o) { return o.terminal; }, [](const options&) { return terminal_view_can_show(); },
     [](const options&) { terminal_view_install(); }},
    {[](const options& o) { return o.serve != nullptr; }, web_view_can_serve,
     [](const options&) { web_view_install(); }},
    {[](const options& o) { return o.control != nullptr; }, control_door_can_serve,
     [](const options&) { control_door_install(); }},
};

bool front_ends_can_show(const options& o) {
    for (const front_end_choice& f : front_ends) {
        if (f.chosen(o) && !f.can_show(o)) return false;
    }
    return true;
}

void install_front_ends(const options& o) {
    for (const front_end_choice& f : front_ends) {
        if (f.chosen(o)) f.install(o);
    }
}

// Said once the panel is done, and only when the user can do something about it.
void tell_what_would_quicken_the_replies(const char* port) {
    const char* note = serial_line_latency_note();
    if (*note != '\0') message("%s: %s", port, note);
}

// A simulated MC that was started for this panel alone (scripts/run starts one and names its
// device here) ends with the panel: checking it afterwards is no advice, and its own silence is
// told by whoever started it.
bool mc_is_a_simulator_gone_with_the_panel(const char* port) {
    const char* simulated = std::getenv("KARUSSELL_SIMULATED_MC");
    return simulated != nullptr && std::strcmp(simulated, port) == 0;
}

// After the panel's own message "FEHLER: DER MC ANTWORTET NICHT !!!", what happened to the line.
void tell_why_the_mc_did_not_answer(const char* port) {
    if (timeout_error != 'j') return;
    const char* device = serial_line_first_device();
    if (!serial_line_hung_up()) {
        if (mc_is_a_simulator_gone_with_the_panel(port)) {
            message("%s: no reply from the simulated MC for 3 s", device);
        } else {
            message("%s: no reply from the MC for 3 s; check that it runs and is connected, and whether it keeps "
                    "the protocol with: %s --port %s",
                    device, sibling_program_command("mc_check").c_str(), port);
        }
    } else if (serial_line_return_wait() == 0) {
        message("the line %s hung up (adapter unplugged?)", device);
    } else {
        message("the line %s went away (adapter unplugged?) and did not come back within %u s", device,
                serial_line_return_wait());
    }
}

// A timeout outranks a quiet way out (the input ended, the window closed) in the same turn; a
// snapshot that failed turns success into failure.
int exit_status() {
    int status = timeout_error == 'j' ? 1 : 0;
    if (leave_requested() && (status == 0 || leave_status() != 0)) {
        status = leave_status();
    }
    if (status == 0 && graphics_snapshot_failed()) {
        status = 2;
    }
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    open_missing_standard_streams();
    messages_set_program_name("leitpult");
    options o;
    const bool understood = parse_options(argc, argv, &o);
    // Registered before any clean-up stage, so that it runs after all of them.
    if (o.pause_on_error) on_exit(wait_for_enter_after_failure, nullptr);
    if (const auto status =
            command_line_answer(understood, o.help, o.version, "leitpult", KARUSSELL_VERSION, print_usage)) {
        return *status;
    }
    if (o.list_ports) {
        return list_serial_ports();
    }
    if (o.snapshot != nullptr && !snapshot_file_writable(o.snapshot)) {
        return 2;
    }
    if (o.trace != nullptr && !line_trace_to(o.trace, "leitpult")) {
        return 2;
    }
    if (o.snapshot != nullptr && line_trace_is_file(o.snapshot)) {
        message("%s: the file of both --trace and --snapshot; give each a file of its own", o.snapshot);
        return 2;
    }
    // Told now rather than after the question; the line itself is opened only after a 'j'.
    serial_line_select(o.port);
    serial_line_set_return_wait(o.reconnect_wait_s);
    serial_line_check_device();
    if (!front_ends_can_show(o)) {
        return 2;
    }

    if (o.snapshot != nullptr) {
        graphics_set_snapshot_file(o.snapshot);
    }
    install_front_ends(o);
    lifecycle_install_signal_handlers();
    lifecycle_handle_stops();
    terminal_start();

    programmablauf();
    tell_why_the_mc_did_not_answer(o.port);
    tell_what_would_quicken_the_replies(o.port);
    return exit_status();
}
