// SPDX-License-Identifier: GPL-2.0-or-later
// The test serial line: a scripted peer in place of the device. Everything the PC sends is
// logged together with the delays between the bytes; the peer's bytes wait in a queue until the
// PC reads them.
#include "platform/host/serial_line.h"
#include "tests/fakes/fake_parts.h"
#include "tests/fakes/test_platform.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

namespace {

// The guard keeps a wait of zero or less from moving the clock: cast to unsigned, -1 would become
// a jump of over four billion ms.
void advance_clock_by_wait(int max_wait_ms) {
    if (max_wait_ms > 0) test_platform::advance_ms(static_cast<unsigned>(max_wait_ms));
}

// The whole state of the line sits in one value, so that a reset is one assignment. A field added
// here needs its start value as an initializer, or the reset does not put it back reliably.
struct fake_line {
    bool open = false;
    protocol::line_settings settings{};
    int configure_calls = 0;
    bool dtr = false;
    bool rts = false;
    std::vector<test_platform::line_event> log;
    std::function<void(std::uint8_t)> peer;
    std::function<void(std::uint8_t)> sent_watch;
    std::function<void(int)> idle_wait = advance_clock_by_wait;
    std::deque<std::uint8_t> from_peer;
    // What a read gives when the queue is empty; 0 until the first byte was read.
    std::uint8_t last_byte_read = 0;
    int reads = 0;
    std::vector<std::uint8_t> crash_bytes;
    bool hung_up = false;
    unsigned return_wait_s = 60;
    std::function<serial_line_return(bool (*)())> on_return_wait;
    int return_waits = 0;
    int set_up_again = 0;
    std::string device = "/dev/ttyUSB0";
};

fake_line line;

}  // namespace

// Drops the handlers too, so a test sets its peer, watch and waits after the reset.
void test_platform_reset_line() { line = fake_line{}; }

// Logged even while the line is hung up, unlike a written byte.
void test_platform_log_delay(unsigned ms) {
    line.log.push_back({.kind = test_platform::line_event::delay, .byte = 0, .ms = ms});
}

void serial_line_select(const char* device) { line.device = device; }

void serial_line_open() { line.open = true; }

bool serial_line_is_open() { return line.open; }

void serial_line_configure(const protocol::line_settings& settings) {
    line.settings = settings;
    ++line.configure_calls;
}

void serial_line_set_modem_control(bool dtr, bool rts) {
    line.dtr = dtr;
    line.rts = rts;
}

// The order is log, watch, peer, so an answer the peer logs or queues comes after the byte that
// caused it.
void serial_line_write(std::uint8_t byte) {
    if (line.hung_up) return;
    line.log.push_back({.kind = test_platform::line_event::sent, .byte = byte, .ms = 0});
    // The watch may call hang_up(), which is why hung_up is tested a second time before the peer
    // is called. The log then reads sent, gone.
    if (line.sent_watch) line.sent_watch(byte);
    // A copy, so that a peer may replace itself while it answers.
    if (auto peer = line.peer; peer && !line.hung_up) peer(byte);
}

// A hung-up line lets the time pass without calling idle_wait, so a caller that counts its timeout
// by this clock still reaches it.
bool serial_line_wait_readable(int max_wait_ms) {
    if (line.hung_up) {
        test_platform::advance_ms(static_cast<unsigned>(std::max(max_wait_ms, 0)));
        return false;
    }
    if (!line.from_peer.empty()) return true;
    // Runs from a copy, so the handler may replace itself. It may also call peer_sends(), so the
    // queue is looked at again afterwards.
    if (auto idle_wait = line.idle_wait) idle_wait(max_wait_ms);
    return !line.from_peer.empty();
}

// Never waits: with an empty queue it repeats the last byte, and that read is counted as well.
std::uint8_t serial_line_read() {
    ++line.reads;
    if (!line.from_peer.empty()) {
        line.last_byte_read = line.from_peer.front();
        line.from_peer.pop_front();
    }
    return line.last_byte_read;
}

// Copies the bytes and replaces those of an earlier call.
void serial_line_send_on_crash(const std::uint8_t* bytes, std::size_t count) {
    line.crash_bytes.assign(bytes, bytes + count);
}

bool serial_line_hung_up() { return line.hung_up; }

void serial_line_set_return_wait(unsigned seconds) { line.return_wait_s = seconds; }

unsigned serial_line_return_wait() { return line.return_wait_s; }

// The call is counted before the wait time is looked at, so a wait time of 0 still adds one to
// return_waits, though the handler is not asked.
serial_line_return serial_line_wait_for_return(bool (*keep_waiting)()) {
    ++line.return_waits;
    if (line.return_wait_s == 0) return serial_line_return::not_waited;
    const serial_line_return result =
        line.on_return_wait ? line.on_return_wait(keep_waiting) : serial_line_return::not_back;
    // Bytes still queued, including those the handler queued during the wait, are lost on return;
    // settings, DTR and RTS keep their values.
    if (result == serial_line_return::back) {
        line.hung_up = false;
        line.from_peer.clear();
        ++line.set_up_again;
        line.log.push_back({.kind = test_platform::line_event::back, .byte = 0, .ms = 0});
    }
    return result;
}

// The pointer is good only until the device is selected anew or the line is reset.
const char* serial_line_first_device() { return line.device.c_str(); }

namespace test_platform {

std::vector<line_event> line_log() { return line.log; }

// Built from the log, so clear_line_log() empties this too.
std::vector<std::uint8_t> sent_bytes() {
    std::vector<std::uint8_t> bytes;
    for (const line_event& event : line.log)
        if (event.kind == line_event::sent) bytes.push_back(event.byte);
    return bytes;
}

void clear_line_log() { line.log.clear(); }

void peer_sends(std::uint8_t byte) { line.from_peer.push_back(byte); }

// An empty function takes the peer away; writes are then only logged and watched.
void set_peer(std::function<void(std::uint8_t)> on_byte) { line.peer = std::move(on_byte); }

// An empty function puts the default back: the clock moves on by the wait's time.
void set_idle_wait(std::function<void(int max_wait_ms)> on_idle) {
    line.idle_wait = on_idle ? std::move(on_idle) : advance_clock_by_wait;
}

int reads_of_receive_buffer() { return line.reads; }
bool line_opened() { return line.open; }
protocol::line_settings configured_settings() { return line.settings; }
int configure_calls() { return line.configure_calls; }
bool dtr() { return line.dtr; }
bool rts() { return line.rts; }
std::vector<std::uint8_t> bytes_sent_on_crash() { return line.crash_bytes; }

void hang_up() {
    line.hung_up = true;
    line.log.push_back({.kind = line_event::gone, .byte = 0, .ms = 0});
}

void set_sent_watch(std::function<void(std::uint8_t)> on_byte) { line.sent_watch = std::move(on_byte); }

void set_line_return(std::function<serial_line_return(bool (*keep_waiting)())> on_wait) {
    line.on_return_wait = std::move(on_wait);
}

int return_waits() { return line.return_waits; }
int line_set_up_again() { return line.set_up_again; }
unsigned return_wait_seconds() { return line.return_wait_s; }

}  // namespace test_platform
