// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/line.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <thread>

#include "platform/base/lifecycle.h"
#include "platform/host/serial_line.h"
#include "protocol/protocol.h"

namespace mc_check {

namespace {

// The longest stretch a wait sleeps before it looks for a request to leave again: a signal that
// comes just before the wait begins ends it no later than that.
constexpr int LONGEST_SLEEP_MS = 50;

std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

const std::int64_t start_ns = monotonic_ns();

// The check's clock leaves out the time mc_check was stopped (Ctrl-Z, kill -STOP): the MC had
// that time to answer, so it counts in no reply wait and in no rate. The handler of SIGCONT notes
// when the program went on; the stop began when the clock was last read before it, which the
// waits take at least every LONGEST_SLEEP_MS.
std::atomic<std::int64_t> went_on_at_ns{0};
std::atomic<int> went_on{0};
int stops_counted = 0;
std::int64_t last_seen_running_ns = start_ns;
std::int64_t stopped_ns = 0;
double last_time = 0;

void note_going_on(int) {
    went_on_at_ns = monotonic_ns();
    went_on.fetch_add(1);
}

// SA_RESTART: an answer being typed at the question is read on after the stop.
void handle_going_on() {
    struct sigaction action {};
    action.sa_handler = note_going_on;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &action, nullptr);
}

// The MC takes the next byte of a command 1 ms after the one before.
void pause_for_the_mc() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// How far the check's last command went out, and what a way out sends behind it. The crash path
// only writes the bytes handed to the line last, so they are handed anew with every step.
protocol::command_progress progress{};

void update_crash_bytes() {
    const protocol::way_out w = protocol::way_out_after(progress);
    serial_line_send_on_crash(w.bytes, w.count);
}

void note_byte(std::uint8_t byte) {
    progress = protocol::progress_after(progress, byte);
    update_crash_bytes();
}

// Whatever ends the check, the motor does not go on with the check's last command.
void switch_motor_off() {
    const protocol::way_out w = protocol::way_out_after(progress);
    for (std::size_t i = 0; i < w.count; ++i) {
        serial_line_write(w.bytes[i]);
        note_byte(w.bytes[i]);
        pause_for_the_mc();
    }
}

// A way out while the byte is being written (a crash right after the kernel took it, a signal)
// then finishes the command with harmless bytes either way, never with its energy 0 taken as an
// argument.
void send_byte(std::uint8_t byte) {
    const bool noted_first = protocol::out_before_it_is_written(progress, byte);
    if (noted_first) note_byte(byte);
    serial_line_write(byte);
    if (!noted_first) note_byte(byte);
}

}  // namespace

double now() {
    const int stops = went_on.load();
    const std::int64_t going_on_since = went_on_at_ns.load();
    const std::int64_t at = monotonic_ns();
    if (stops != stops_counted) {
        stopped_ns += std::max<std::int64_t>(0, going_on_since - last_seen_running_ns);
        stops_counted = stops;
    }
    last_seen_running_ns = at;
    // Never backwards, whatever order a stop's notes were read in.
    last_time = std::max(last_time, static_cast<double>(at - start_ns - stopped_ns) / 1e9);
    return last_time;
}

int stops_so_far() {
    now();
    return stops_counted;
}

void open_line(const char* device) {
    serial_line_select(device);
    serial_line_check_device();
    serial_line_open();
    set_speed(protocol::LINE.baud);
    lifecycle_at_leave(leave_stage::program, switch_motor_off);
    update_crash_bytes();
    // A stop (Ctrl-Z) switches the motor off first; stops_so_far() tells the checks that it happened.
    lifecycle_at_stop(switch_motor_off);
    lifecycle_handle_stops();
    handle_going_on();
}

void set_speed(unsigned baud) { serial_line_configure(protocol::line_at(baud)); }

const char* latency_note() { return serial_line_latency_note(); }

void send_paced(std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        send_byte(byte);
        pause_for_the_mc();
    }
}

void send_request(std::uint8_t byte) { send_byte(byte); }

void note_direction(std::uint8_t direction) {
    progress.direction = direction;
    update_crash_bytes();
}

bool line_gone() { return serial_line_hung_up(); }

std::optional<timed_byte> next_byte(double wait_s) {
    const double until = now() + wait_s;
    for (;;) {
        lifecycle_stop_if_requested();
        if (leave_requested()) return std::nullopt;
        const double left = until - now();
        const int sleep_ms = left > 0 ? std::min(LONGEST_SLEEP_MS, static_cast<int>(std::ceil(left * 1000))) : 0;
        if (serial_line_wait_readable(sleep_ms)) return timed_byte{serial_line_read(), now()};
        if (left <= 0 || serial_line_hung_up()) return std::nullopt;
    }
}

}  // namespace mc_check
