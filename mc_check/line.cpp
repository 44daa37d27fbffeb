// SPDX-License-Identifier: GPL-2.0-or-later
#include "mc_check/line.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <thread>

#include "mc_check/command_completion.h"
#include "platform/base/lifecycle.h"
#include "platform/host/serial_line.h"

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

// The command going out and how many of its bytes are out, for a way out that cuts it short.
// Plain sig_atomic_t values, as the crash handler reads them.
constexpr std::size_t LONGEST_COMMAND = 4;
volatile std::sig_atomic_t command_on_its_way[LONGEST_COMMAND] = {};
volatile std::sig_atomic_t command_length = 0;
volatile std::sig_atomic_t command_bytes_out = 0;
volatile std::sig_atomic_t present_direction = 'r';

std::size_t way_out(std::uint8_t* out) {
    std::uint8_t command[LONGEST_COMMAND] = {};
    const auto length = static_cast<std::size_t>(command_length);
    for (std::size_t i = 0; i < length; ++i) command[i] = static_cast<std::uint8_t>(command_on_its_way[i]);
    return way_out_bytes(command, length, static_cast<std::size_t>(command_bytes_out),
                         static_cast<std::uint8_t>(present_direction), out);
}

// Whatever ends the check, the motor does not go on with the check's last command.
void switch_motor_off() {
    std::uint8_t bytes[LONGEST_WAY_OUT];
    const std::size_t n = way_out(bytes);
    command_length = 0;
    for (std::size_t i = 0; i < n; ++i) {
        serial_line_write(bytes[i]);
        pause_for_the_mc();
    }
}

// Async-signal-safe: the line's own crash clean-up, which runs after this one, writes the bytes.
void prepare_crash_bytes() {
    std::uint8_t bytes[LONGEST_WAY_OUT];
    serial_line_send_on_crash(bytes, way_out(bytes));
}

void begin_command(std::initializer_list<std::uint8_t> bytes) {
    command_length = 0;
    command_bytes_out = 0;
    std::size_t i = 0;
    for (const std::uint8_t byte : bytes)
        if (i < LONGEST_COMMAND) command_on_its_way[i++] = byte;
    command_length = static_cast<std::sig_atomic_t>(i);
}

void command_byte_out() {
    command_bytes_out = command_bytes_out + 1;
    if (command_bytes_out == command_length && command_on_its_way[0] == 'm' && command_length == 2)
        present_direction = command_on_its_way[1];
}

// A byte of a command and the note that it went out, with the signals held back in between: a
// way out that came between the two would finish the command wrongly (one byte short, the MC
// would take its 'e' for an argument), or one byte too long (its energy 0 would be an argument).
void send_command_byte(std::uint8_t byte) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    serial_line_write(byte);
    command_byte_out();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
    set_speed(DESIGN_BAUD);
    lifecycle_at_leave(leave_stage::program, switch_motor_off, prepare_crash_bytes);
    prepare_crash_bytes();
    // A stop (Ctrl-Z) switches the motor off first; stops_so_far() tells the checks that it happened.
    lifecycle_at_stop(switch_motor_off);
    lifecycle_handle_stops();
    handle_going_on();
}

void set_speed(unsigned baud) { serial_line_configure({baud, 8, 'N', 1}); }

const char* latency_note() { return serial_line_latency_note(); }

void send_paced(std::initializer_list<std::uint8_t> bytes) {
    begin_command(bytes);
    for (const std::uint8_t byte : bytes) {
        send_command_byte(byte);
        pause_for_the_mc();
    }
}

void send_request(std::uint8_t byte) { serial_line_write(byte); }

void note_direction(std::uint8_t direction) { present_direction = direction; }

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
