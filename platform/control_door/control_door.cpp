// SPDX-License-Identifier: GPL-2.0-or-later
// The control port's front-end: the pump, on the program's thread, takes what the server's thread
// left in the exchange (keys, a stop, a lease that lapsed, lines for standard error) and gives it
// to the program, and copies what the panel shows for /state. Its lines go to standard error
// without ever waiting for it, at most so many a second.
#include "platform/control_door/control_door.h"

#include "platform/base/lifecycle.h"
#include "platform/base/messages.h"
#include "platform/control_door/control_server.h"
#include "platform/control_door/log_lines.h"
#include "platform/core/frontend.h"
#include "platform/core/line_trace.h"
#include "platform/core/textscreen.h"
#include "platform/web_view/host_names.h"
#include "platform/web_view/listen_address.h"
#include "platform/web_view/panel_frames.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

struct control_door_state {
    listen_address address;
    host_names names;
    int listening_socket = -1;
    tls_identity identity;
    control_exchange exchange;
    std::optional<std::string> shown;  // the station the panel shows
    bool serving = false;
    bool open = false;
    bool ended = false;  // the panel's run is over
    std::optional<control_door::log_lines> lines;  // for standard error, from the start of serving
};

control_door_state door;

// getrandom blocks only before the kernel's pool is first seeded, long before a panel starts.
void kernel_random(std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t n = getrandom(bytes, count, 0);
        if (n > 0) {
            bytes += n;
            count -= std::size_t(n);
        }
    }
}

// The port's addresses as a station's browser takes them: for every network, the PC's host name
// first, then each of its addresses.
std::vector<std::string> addresses() {
    std::vector<std::string> urls;
    for (const std::string& url : listen_urls(door.address)) urls.push_back("https" + url.substr(url.find(':')));
    return urls;
}

std::string where() {
    const std::vector<std::string> urls = addresses();
    return urls.empty() ? "no address yet" : urls.front();
}

// Under the exchange's lock.
std::optional<std::string> code_line_if_new() {
    if (!door.exchange.door->code_renewed()) return std::nullopt;
    return "control at " + where() + " with the code " + door.exchange.door->code() + " (certificate " +
           door.identity.fingerprint + ", one station at a time)";
}

struct taken_from_server {
    std::vector<int> key_codes;
    bool motor_off = false;
    std::optional<std::string> station;
    std::deque<std::string> log;
    int log_dropped = 0;
    std::vector<protocol::mark> marks;
    std::optional<std::string> code_line;
};

taken_from_server take_from_server(const panel_reading& reading) {
    const std::lock_guard<std::mutex> hold(door.exchange.lock);
    control_exchange& x = door.exchange;
    if (x.door->check(control_door::clock::now()) == control_door::lease_end::timeout) {
        x.key_codes.clear();
        x.motor_off_due = true;
        control_log(x, door.shown.value_or("?"), "no beat for 0.5 s: the motor goes off and the lease ends");
        x.marks.push_back(protocol::mark::station_timeout);
    }
    const std::optional<std::string> code_line = code_line_if_new();
    x.shown = {reading.slot, reading.direction, reading.energy, reading.emergency_stop, "", door.ended};
    x.running = door.open;
    taken_from_server taken{std::move(x.key_codes), std::exchange(x.motor_off_due, false), x.door->station(),
                            std::move(x.log),       std::exchange(x.log_dropped, 0),       std::move(x.marks),
                            code_line};
    x.key_codes.clear();
    x.log.clear();
    x.marks.clear();
    return taken;
}

// ---- standard error, never waited for ----

// Standard error opened once more, non-blocking, so that a write takes what fits and never waits
// for a terminal or a pipe that stopped reading; the descriptor the program got (and shares with
// the shell) stays as it is. -2: not opened yet; -1: not to be had.
int errors_without_waiting = -2;

int open_errors_without_waiting() {
    return open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// A file takes what is written at once, at its own offset, which a second opening would not share;
// a socket is told not to wait; anything else (a terminal, a pipe) is written through its second
// opening, or where there is none through the program's own descriptor made non-blocking for the
// one write.
ssize_t write_errors_without_waiting(const char* bytes, std::size_t count) {
    struct stat errors {};
    if (fstat(STDERR_FILENO, &errors) != 0) return -1;
    if (S_ISREG(errors.st_mode)) return write(STDERR_FILENO, bytes, count);
    if (S_ISSOCK(errors.st_mode)) return send(STDERR_FILENO, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (errors_without_waiting == -2) errors_without_waiting = open_errors_without_waiting();
    if (errors_without_waiting >= 0) return write(errors_without_waiting, bytes, count);
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    const ssize_t written = write(STDERR_FILENO, bytes, count);
    fcntl(STDERR_FILENO, F_SETFL, flags);
    return written;
}

// What standard error takes now; the rest waits for the next pump. What is due for a reader that
// has gone is dropped.
void write_due_lines(control_door::log_lines::clock::time_point now) {
    const std::string& due = door.lines->due(now);
    if (due.empty()) return;
    lifecycle_make_room_for_message();
    const ssize_t written = write_errors_without_waiting(due.data(), due.size());
    if (written > 0) door.lines->written(std::size_t(written));
    if (written < 0 && errno == EPIPE) door.lines->written(due.size());
}

// At the end the lines still due get a short while, as a reader that is slow but reads takes them
// in that time, and one that stopped reading holds the way out no longer.
void write_the_last_lines() {
    constexpr auto longest = std::chrono::milliseconds(200);
    door.lines->sum_up();
    const auto given_up = control_door::log_lines::clock::now() + longest;
    for (;;) {
        const auto now = control_door::log_lines::clock::now();
        write_due_lines(now);
        if (door.lines->due(now).empty() || now >= given_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void tell(const taken_from_server& taken) {
    for (const protocol::mark m : taken.marks) line_trace_mark(m);
    const auto now = control_door::log_lines::clock::now();
    for (const std::string& line : taken.log) door.lines->add(line, now);
    door.lines->left_out(taken.log_dropped);
    if (taken.code_line) door.lines->add(*taken.code_line, now, true);  // after why there is a new one
    write_due_lines(now);
}

void pump(bool) {
    const station_hooks* hooks = frontend_station_hooks();
    if (hooks == nullptr) return;
    const taken_from_server taken = take_from_server(hooks->reading());
    tell(taken);
    if (taken.motor_off) hooks->motor_off();
    if (taken.station != door.shown) {
        door.shown = taken.station;
        frontend_set_driving_station(door.shown.value_or(""));
        hooks->station_shown(door.shown ? door.shown->c_str() : nullptr);
    }
    for (const int code : taken.key_codes) keyboard_put(code);
}

void open_door() {
    door.open = true;
    frontend_pump_start(pump, pump_role::adds_keys);
}

// The panel's run is over, the motor's last command sent: a station that drives loses its lease,
// which the trace still records, and /state says that the panel has ended.
void end_the_run() {
    door.ended = true;
    frontend_set_driving_station("");
    {
        const std::lock_guard<std::mutex> hold(door.exchange.lock);
        door.exchange.key_codes.clear();
        if (door.exchange.door->end_lease(control_door::lease_end::panel_ended, control_door::clock::now())) {
            control_log(door.exchange, door.shown.value_or("?"), "the panel ended: the lease ends");
            door.exchange.marks.push_back(protocol::mark::station_left);
        }
    }
    tell(take_from_server({-1, 0, 0, false}));
    write_the_last_lines();
}

// No key is taken once the panel's screen is closed.
void close_door() {
    if (!door.open) return;
    frontend_pump_stop(pump);
    door.open = false;
    end_the_run();
}

// At every way out, after the motor's last command and the line: the lease ends where the run
// did not end through closegraph, then the port closes.
void stop_serving() {
    if (!door.serving) return;
    if (door.open) {
        close_door();
    } else if (!door.ended) {
        end_the_run();
    }
    control_server_stop();
    door.serving = false;
}

void nothing_before_a_message() {}

const presenter door_presenter{open_door, close_door};

// What the certificate the panel makes names: the PC's names and every address it has now.
std::vector<std::string> certificate_addresses() {
    std::vector<std::string> all = addresses_of_this_pc(true);
    for (const char* loopback : {"127.0.0.1", "::1"})
        if (std::find(all.begin(), all.end(), loopback) == all.end()) all.push_back(loopback);
    return all;
}

}  // namespace

bool control_door_listen(const control_door_options& options, std::string* why_not) {
    std::string reason;
    door.names = host_names_of_this_pc(options.names);
    if (!parse_listen_address(options.address, &door.address, &reason)) {
        *why_not = std::string(options.address) + ": " + reason;
        return false;
    }
    const bool identity_read =
        options.certificate_file != nullptr
            ? tls_identity_read(options.certificate_file, options.key_file, &door.identity, &reason)
            : tls_identity_kept(tls_identity_folder(), door.names.names, certificate_addresses(), &door.identity,
                                &reason);
    if (!identity_read) {
        *why_not = reason;
        return false;
    }
    door.listening_socket = open_listening_socket(door.address, stream_send_buffer_bytes, &reason);
    if (door.listening_socket < 0) {
        *why_not = std::string(options.address) + ": " + reason;
        return false;
    }
    return true;
}

void control_door_install() {
    const char* name = messages_program_name();
    door.lines.emplace(name != nullptr ? std::string(name) + ": " : std::string());
    panel_frames_start(control_server_connections);  // the page shows the frames too
    door.exchange.door.emplace(kernel_random, control_door::clock::now());
    const sigset_t blocked = signals_for_the_program_only();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    std::string why_not;
    const bool started =
        control_server_start(door.listening_socket, door.identity, door.names, &door.exchange, &why_not);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) {
        message("cannot serve the control port: %s", why_not.c_str());
        close(door.listening_socket);
        return;
    }
    door.serving = true;
    lifecycle_at_leave(leave_stage::graphics_screen, stop_serving, nullptr, nothing_before_a_message);
    graphics_add_presenter(&door_presenter);
    tell(take_from_server({-1, 0, 0, false}));
    const std::vector<std::string> urls = addresses();
    for (std::size_t i = 1; i < urls.size(); ++i) message("control also at %s", urls[i].c_str());
}
