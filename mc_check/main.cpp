// SPDX-License-Identifier: GPL-2.0-or-later
// mc_check: does the MC keep the protocol? Talks to the MC the way the panel does and prints, at
// the end, one line per promise of the protocol: PASS or FAIL, with the evidence.
//
//   mc_check [--port DEVICE | DEVICE] [--quick] [--help] [--version]

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "mc_check/conversation.h"
#include "mc_check/line.h"
#include "mc_check/motor_checks.h"
#include "mc_check/promises.h"
#include "mc_check/question.h"
#include "mc_check/request_checks.h"
#include "mc_check/speed_search.h"
#include "platform/base/command_line.h"
#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/host/serial_line.h"
#include "protocol/protocol.h"

namespace {

struct options {
    const char* port = nullptr;
    bool quick = false;
    bool help = false;
    bool version = false;
};

// The exit status: every promise kept, one broken (or the line gone, or a flood), or the check
// could not be finished because mc_check itself was stopped again and again. A status of 2 is a
// device or an option that cannot be used, 128 + N a signal that ended the check.
enum check_status { ALL_KEPT = 0, BROKEN = 1, INCOMPLETE = 3 };

void print_usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: mc_check [--port DEVICE | DEVICE] [--quick] [--help] [--version]\n"
                 "Checks that the MC keeps the protocol the panel relies on, and prints one line\n"
                 "per promise: PASS or FAIL with the evidence, or ---- when it was not checked.\n"
                 "Exits 0 when all pass, 1 when one fails, 3 when mc_check was stopped (Ctrl-Z)\n"
                 "so often that the motor checks could not be finished, 2 for an unusable\n"
                 "device, and 128 + N when signal N ended it (130 for Ctrl-C, after the\n"
                 "verdicts so far).\n"
                 "  --port DEVICE  serial device of the line to the MC (default %s\n"
                 "                 where it exists, else %s)\n"
                 "  --quick        check the replies, quiet line and time of day only, without\n"
                 "                 turning the motor; otherwise the check asks (j/n) before the\n"
                 "                 motor turns\n"
                 "  --help         show this text\n"
                 "  --version      show the version\n",
                 SERIAL_LINE_CAROUSEL_DEVICE, SERIAL_LINE_FIRST_DEVICE);
}

bool parse_options(int argc, char* argv[], options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const char* value = nullptr;
        if (arg == "--quick") {
            o->quick = true;
        } else if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--version") {
            o->version = true;
        } else if (take_option_value("--port", argc, argv, &i, &value)) {
            if (value == nullptr) return false;
            o->port = value;
        } else if (!take_operand(argv[i], &o->port)) {
            return false;
        }
    }
    if (o->port == nullptr) o->port = serial_line_default_device();
    return true;
}

// Replies came at the design's speed, and not garbage; else the speed the MC answers at is
// searched for.
bool understood(const mc_check::record& r) {
    return !r.exchanges.empty() && !mc_check::never_answered(r) && !mc_check::replies_look_garbled(r);
}

// The motor turns only for an MC that answers every request in time and sensibly, and only
// after a j; an n leaves the check as a quick one.
void check_motor_if_it_may_turn(mc_check::conversation& c, mc_check::record& r) {
    if (r.quick) {
        r.motor.not_run = "--quick";
    } else if (c.ended()) {
        r.motor.not_run = r.line_gone ? "the line went away" : "the MC floods the line";
    } else if (!mc_check::answers_in_time(r) || r.speed.run) {
        r.motor.not_run = "the MC does not answer every request in time and sensibly";
    } else if (!mc_check::motor_may_turn()) {
        r.quick = true;
        r.motor.not_run = "the answer was not j";
    } else {
        mc_check::check_motor(c, r);
    }
}

// The checks in their order: what the line still held from before, the requests in rounds and at
// the panel's pace, the search for the MC's speed when it is not understood, and the motor. A
// request to leave, a flood and the line's going away end them early.
void run_checks(mc_check::record& r) {
    mc_check::conversation c(r);
    c.take_stale_bytes();
    mc_check::check_requests(c, r.quick ? mc_check::ROUNDS_ALONE : mc_check::ROUNDS_BEFORE_THE_MOTOR);
    if (!c.ended() && c.answering() && understood(r))
        mc_check::check_at_the_panels_pace(c, r, r.quick ? mc_check::QUICK_LOAD : mc_check::FULL_LOAD);
    r.requests_done = !leave_requested();
    if (!c.ended() && !understood(r)) mc_check::search_speed(r);
    if (!leave_requested()) check_motor_if_it_may_turn(c, r);
    r.interrupted = leave_requested();
    r.duration = mc_check::now();
}

const char* verdict_word(const mc_check::verdict& v) {
    if (!v.checked) return "----";
    return v.kept ? "PASS" : "FAIL";
}

// One line per promise, then what the failures point to, and the exit status they make.
check_status report(const mc_check::record& r) {
    const std::vector<mc_check::verdict> verdicts = mc_check::judge(r);
    int kept = 0, unchecked = 0;
    for (const mc_check::verdict& v : verdicts) {
        std::printf("%d %s  %s\n", v.promise, verdict_word(v), v.text.c_str());
        kept += v.kept ? 1 : 0;
        unchecked += v.checked ? 0 : 1;
    }
    if (r.load.run)
        std::printf("at the panel's pace: %d requests in %.2f s, %.0f a second\n", r.load.requests, r.load.seconds,
                    r.load.seconds > 0 ? r.load.requests / r.load.seconds : 0.0);
    for (const std::string& line : mc_check::diagnose(r, verdicts)) std::printf("diagnosis: %s\n", line.c_str());
    const char* cut_short = r.line_gone    ? " until the line went away"
                            : r.flood.seen ? " until the MC flooded the line"
                                           : "";
    const std::string not_checked = unchecked > 0 ? ", " + std::to_string(unchecked) + " not checked" : "";
    std::printf("%d of %zu promises kept%s%s, in %.1f s\n", kept, verdicts.size(), not_checked.c_str(), cut_short,
                r.duration);
    std::fflush(stdout);
    if (kept + unchecked < static_cast<int>(verdicts.size()) || r.flood.seen || r.line_gone) return BROKEN;
    return unchecked > 0 ? INCOMPLETE : ALL_KEPT;
}

// Said once the check is done, and only when the user can do something about it.
void tell_what_would_quicken_the_replies(const char* port) {
    const char* note = mc_check::latency_note();
    if (*note != '\0') message("%s: %s", port, note);
}

}  // namespace

int main(int argc, char* argv[]) {
    open_missing_standard_streams();
    messages_set_program_name("mc_check");
    options o;
    const bool understood = parse_options(argc, argv, &o);
    if (const auto status =
            command_line_answer(understood, o.help, o.version, "mc_check", KARUSSELL_VERSION, print_usage)) {
        return *status;
    }
    lifecycle_install_signal_handlers();
    mc_check::open_line(o.port);
    std::printf("checking the MC on %s at %u baud %u%c%u\n", o.port, protocol::LINE.baud, protocol::LINE.data_bits,
                protocol::LINE.parity, protocol::LINE.stop_bits);
    std::fflush(stdout);

    mc_check::record r;
    r.quick = o.quick;
    run_checks(r);
    const check_status status = report(r);
    if (r.interrupted) {
        message("interrupted before the checks were done; energy 0 goes to the MC");
        return leave_status();
    }
    tell_what_would_quicken_the_replies(o.port);
    return status;
}
