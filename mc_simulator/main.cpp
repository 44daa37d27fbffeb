// SPDX-License-Identifier: GPL-2.0-or-later
// mc_simulator: a simulated MC with a model of the carousel, so that the panel can be run and
// tested without the hardware, or with a recorded run of the real one (--replay). It prints the
// device to connect the panel to as the first line of standard output, serves the line until
// SIGINT, SIGTERM or SIGHUP (a replay until its panel has left, unless it loops), and then
// reports on standard error how many requests it answered and, for a replay, how the panel's
// commands compare with the recorded ones.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "mc_simulator/event_log.h"
#include "mc_simulator/fatal_error.h"
#include "mc_simulator/line/line.h"
#include "mc_simulator/options.h"
#include "mc_simulator/replay/player.h"
#include "mc_simulator/replay/recording.h"
#include "mc_simulator/simulator.h"
#include "platform/base/command_line.h"
#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) { stop_requested = 1; }

// The stop signals are blocked except while the simulator waits, so that one cannot slip in
// between the test of the flag and the wait. Returns the mask to wait with.
sigset_t catch_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &action, nullptr);
        sigaddset(&stop_signals, sig);
    }
    // A reader of standard output that went away is no reason to stop serving the line.
    std::signal(SIGPIPE, SIG_IGN);
    // A log past the file size limit stops at its last whole line; the line is served on.
    std::signal(SIGXFSZ, SIG_IGN);
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&wait_mask, sig);
    return wait_mask;
}

mc::simulator_settings settings_from(const mc::options& o, mc::replay::player* replay) {
    mc::simulator_settings s;
    s.baud = o.baud;
    s.line_timing = o.line_timing;
    s.reply_delay_ns = static_cast<std::int64_t>(o.reply_delay_ms) * 1'000'000;
    s.faults = {o.silent_after, o.bad_slots, o.bad_direction};
    s.chatter = o.chatter;
    s.hangup_after = o.hangup_after;
    s.seed = o.seed;
    if (isatty(STDERR_FILENO)) s.status_fd = STDERR_FILENO;
    s.replay = replay;
    return s;
}

void announce(const std::string& device) {
    std::printf("%s\n", device.c_str());
    if (std::fflush(stdout) != 0)
        throw mc::fatal_error(mc::system_error_text("standard output", errno), mc::EXIT_LINE_FAILED);
}

// The last words: what was answered and, for a replay, how the commands of the panel played to
// compare with the recorded ones. False when they differ where that decides the exit status: a
// replay that ended with its panel, or a strict one.
bool report(const mc::simulator& sim, const mc::replay::player* replay) {
    if (sim.hung_up())
        message("line closed after %llu requests (--hangup-after)",
                static_cast<unsigned long long>(sim.requests_received()));
    message("%llu requests answered", static_cast<unsigned long long>(sim.requests_answered()));
    if (!replay || !replay->heard_panel()) return true;
    const mc::replay::player::comparison commands = replay->commands_compared();
    message("replay: %s", commands.text.c_str());
    return commands.agree || !(replay->strict() || sim.replay_ended());
}

// A fatal error on standard error, one message for each of its lines but the indented lines of a
// list, which go with the line before them.
void tell(const mc::fatal_error& e) {
    const std::string text = e.what();
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        while (end != std::string::npos && end + 1 < text.size() && text[end + 1] == ' ')
            end = text.find('\n', end + 1);
        if (end == std::string::npos) end = text.size();
        message("%s", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// The recording to play, read before the line is made: a trace that cannot be played ends the
// simulator before anyone connects to it.
std::optional<mc::replay::player> replay_of(const mc::options& o) {
    if (!o.replay) return std::nullopt;
    mc::replay::player_settings settings;
    settings.strict = o.replay_strict;
    settings.loop = o.replay_loop;
    settings.tolerance_ns = static_cast<std::int64_t>(o.replay_tolerance_ms) * 1'000'000;
    settings.byte_time_ns = o.line_timing ? mc::byte_time_ns(o.baud) : 0;
    try {
        mc::replay::recording recorded = mc::replay::read_recording(*o.replay);
        if (recorded.cut_off_after_line)
            message("%s: line %lld: the run stops here without its end mark (its writer was killed, or is still "
                    "writing it): it is played up to there",
                    o.replay->c_str(), static_cast<long long>(*recorded.cut_off_after_line));
        return mc::replay::player(std::move(recorded), settings);
    } catch (const mc::replay::bad_trace& e) {
        throw mc::fatal_error(e.what(), mc::EXIT_UNUSABLE);
    } catch (const std::bad_alloc&) {
        throw mc::fatal_error(*o.replay + ": too little memory to hold its run for the replay; replay a shorter run, "
                                          "such as a trace of its first part",
                              mc::EXIT_UNUSABLE);
    }
}

int serve(const mc::options& o, const sigset_t& wait_mask) {
    std::optional<mc::replay::player> replay = replay_of(o);
    const auto line = o.port ? mc::mc_line::serial_device(*o.port, o.baud) : mc::mc_line::pseudo_terminal(o.baud);
    if (!line->latency_note().empty()) message("%s: %s", line->device().c_str(), line->latency_note().c_str());
    std::optional<mc::device_link> link;
    if (o.link) link.emplace(*o.link, line->device());
    std::unique_ptr<mc::event_log> log;
    if (o.log) log = std::make_unique<mc::event_log>(*o.log);
    // The simulator's clock starts before the device is told, so that no panel can reach the
    // line before the log's time 0.
    mc::simulator sim(*line, settings_from(o, replay ? &*replay : nullptr), log.get());
    announce(line->device());
    try {
        sim.run(stop_requested, wait_mask);
    } catch (const mc::fatal_error& e) {
        tell(e);
        report(sim, replay ? &*replay : nullptr);
        return e.exit_status();
    }
    return report(sim, replay ? &*replay : nullptr) ? 0 : mc::EXIT_LINE_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    // The line opened later must not become standard output, which gets the device's name.
    open_missing_standard_streams();
    messages_set_program_name("mc_simulator");
    mc::options o;
    const bool understood = mc::parse_options(argc, argv, &o);
    if (const std::optional<int> status =
            command_line_answer(understood, o.help, o.version, "mc_simulator", KARUSSELL_VERSION, mc::print_usage))
        return *status;
    // The line's byte times are a few hundred microseconds: wake-ups must not come the default
    // 50 microseconds late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const sigset_t wait_mask = catch_stop_signals();
    try {
        return serve(o, wait_mask);
    } catch (const mc::fatal_error& e) {
        tell(e);
        return e.exit_status();
    }
}
