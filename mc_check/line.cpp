#include "mc_check/line.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/base/lifecycle.h"
#include "platform/host/serial_line.h"

namespace mc_check {

namespace {

// The longest stretch a wait sleeps before it looks for a request to leave again: a signal that
// comes just before the wait begins ends it no later than that.
constexpr int LONGEST_SLEEP_MS = 50;

const auto start = std::chrono::steady_clock::now();

// The MC takes the next byte of a command 1 ms after the one before.
void pause_for_the_mc() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Whatever ends the check, the motor does not go on with the check's last command.
void switch_motor_off() { send_paced({'e', 0}); }

}  // namespace

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }

void open_line(const char* device) {
    static const std::uint8_t energy_zero[] = {'e', 0};
    serial_line_select(device);
    serial_line_check_device();
    serial_line_open();
    set_speed(DESIGN_BAUD);
    lifecycle_at_leave(leave_stage::program, switch_motor_off);
    serial_line_send_on_crash(energy_zero, sizeof energy_zero);
    // A stop (Ctrl-Z) switches the motor off first; lifecycle_stops() tells the checks that it happened.
    lifecycle_at_stop(switch_motor_off);
    lifecycle_handle_stops();
}

void set_speed(unsigned baud) { serial_line_configure({baud, 8, 'N', 1}); }

const char* latency_note() { return serial_line_latency_note(); }

void send_paced(std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        serial_line_write(byte);
        pause_for_the_mc();
    }
}

void send_request(std::uint8_t byte) { serial_line_write(byte); }

std::optional<timed_byte> next_byte(double wait_s) {
    const double until = now() + wait_s;
    for (;;) {
        lifecycle_stop_if_requested();
        const double left = until - now();
        const int sleep_ms = left > 0 ? std::min(LONGEST_SLEEP_MS, static_cast<int>(std::ceil(left * 1000))) : 0;
        if (serial_line_wait_readable(sleep_ms)) return timed_byte{serial_line_read(), now()};
        if (left <= 0 || leave_requested()) return std::nullopt;
    }
}

}  // namespace mc_check
