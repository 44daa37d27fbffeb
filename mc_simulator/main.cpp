// mc_simulator: a simulated MC with a model of the carousel, so that the panel can be run and
// tested without the hardware. It prints the device to connect the panel to as the first line of
// standard output, serves the line until SIGINT, SIGTERM or SIGHUP, and then reports on standard
// error how many requests it answered.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "mc_simulator/event_log.h"
#include "mc_simulator/fatal_error.h"
#include "mc_simulator/line/line.h"
#include "mc_simulator/options.h"
#include "mc_simulator/simulator.h"
#include "platform/base/lifecycle.h"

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
    sigset_t wait_mask;
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&wait_mask, sig);
    return wait_mask;
}

mc::simulator_settings settings_from(const mc::options& o) {
    mc::simulator_settings s;
    s.baud = o.baud;
    s.line_timing = o.line_timing;
    s.reply_delay_ns = static_cast<std::int64_t>(o.reply_delay_ms) * 1'000'000;
    s.faults = {o.silent_after, o.bad_slots, o.bad_direction};
    s.chatter = o.chatter;
    s.hangup_after = o.hangup_after;
    s.seed = o.seed;
    if (isatty(STDERR_FILENO)) s.status_fd = STDERR_FILENO;
    return s;
}

void announce(const std::string& device) {
    std::printf("%s\n", device.c_str());
    if (std::fflush(stdout) != 0)
        throw mc::fatal_error(mc::system_error_text("standard output", errno), mc::EXIT_LINE_FAILED);
}

void report(const mc::simulator& sim) {
    if (sim.hung_up())
        std::fprintf(stderr, "mc_simulator: line closed after %llu requests (--hangup-after)\n",
                     static_cast<unsigned long long>(sim.requests_received()));
    std::fprintf(stderr, "mc_simulator: %llu requests answered\n",
                 static_cast<unsigned long long>(sim.requests_answered()));
}

// A fatal error on standard error: each line names the program, but for the indented lines of a
// list.
void tell(const mc::fatal_error& e) {
    std::istringstream lines(e.what());
    std::string line;
    while (std::getline(lines, line)) {
        const bool listed = !line.empty() && line[0] == ' ';
        std::fprintf(stderr, "%s%s\n", listed ? "" : "mc_simulator: ", line.c_str());
    }
}

int serve(const mc::options& o, const sigset_t& wait_mask) {
    const auto line = o.port ? mc::mc_line::serial_device(*o.port, o.baud) : mc::mc_line::pseudo_terminal(o.baud);
    if (!line->latency_note().empty())
        std::fprintf(stderr, "mc_simulator: %s: %s\n", line->device().c_str(), line->latency_note().c_str());
    std::optional<mc::device_link> link;
    if (o.link) link.emplace(*o.link, line->device());
    std::unique_ptr<mc::event_log> log;
    if (o.log) log = std::make_unique<mc::event_log>(*o.log);
    announce(line->device());

    mc::simulator sim(*line, settings_from(o), log.get());
    try {
        sim.run(stop_requested, wait_mask);
    } catch (const mc::fatal_error& e) {
        tell(e);
        report(sim);
        return e.exit_status();
    }
    report(sim);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The line opened later must not become standard output, which gets the device's name.
    open_missing_standard_streams();
    mc::options o;
    try {
        o = mc::parse_options(argc, argv);
    } catch (const mc::usage_error& e) {
        std::fprintf(stderr, "mc_simulator: %s\nTry 'mc_simulator --help' for more information.\n", e.what());
        return mc::EXIT_UNUSABLE;
    }
    if (o.help) {
        std::fputs(mc::USAGE, stdout);
        return 0;
    }
    if (o.version) {
        std::printf("mc_simulator %s\n", KARUSSELL_VERSION);
        return 0;
    }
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
