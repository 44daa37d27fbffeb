// SPDX-License-Identifier: GPL-2.0-or-later
// The first UART's registers, modelled over the serial device behind them.
//
// Writes that set the line's speed, word format or modem lines are carried over to the device;
// bytes written to THR go out on it, and LSR/RBR report and deliver the bytes that came in.
// The registers belong to the open line: an access that finds the line closed starts from the
// registers' power-on state and opens it. Where the line's traffic is recorded, this is where
// its bytes pass: those written to THR, and those that RBR hands over fresh from the line.
#include "platform/core/serial_port.h"

#include "platform/base/messages.h"
#include "platform/core/line_trace.h"
#include "platform/host/serial_line.h"
#include "platform/host/tty.h"
#include "protocol/protocol.h"

namespace {

// Register offsets from the base port.
constexpr unsigned data_register = 0;     // RBR/THR, or DLL while DLAB is set
constexpr unsigned interrupt_enable = 1;  // IER, or DLM while DLAB is set
constexpr unsigned fifo_control = 2;      // FCR on write, IIR on read
constexpr unsigned line_control = 3;      // LCR
constexpr unsigned modem_control = 4;     // MCR
constexpr unsigned line_status = 5;       // LSR
constexpr unsigned modem_status = 6;      // MSR
constexpr unsigned scratch = 7;           // SCR
constexpr unsigned register_count = 8;

constexpr std::uint8_t divisor_latch_access = 0x80;  // LCR bit 7
constexpr std::uint8_t lsr_data_ready = 0x01;
constexpr std::uint8_t lsr_transmitter_empty = 0x60;  // THRE and TEMT: sending never waits
constexpr std::uint8_t iir_no_interrupt_pending = 0x01;
constexpr std::uint8_t mcr_dtr = 0x01;
constexpr std::uint8_t mcr_rts = 0x02;

// How long an LSR read may wait for a byte, so that a program polling for one sleeps instead of
// spinning; short enough that it sees every tick of a seconds count.
constexpr int status_wait_ms = 5;

struct uart_registers {
    std::uint8_t interrupt_enable = 0;
    std::uint8_t divisor_low = 0;
    std::uint8_t divisor_high = 0;
    std::uint8_t fifo_control = 0;
    std::uint8_t line_control = 0;
    std::uint8_t modem_control = 0;
    std::uint8_t scratch = 0;
};

uart_registers uart;
// What the device was last set to; baud 0 means nothing was applied since the line opened.
protocol::line_settings applied{};
// The hang-up is marked once, where the program first meets it.
bool line_gone_marked = false;

void mark_line_gone_once() {
    if (line_gone_marked || !serial_line_hung_up()) return;
    line_trace_mark(protocol::mark::line_gone);
    line_gone_marked = true;
}

void open_line_on_first_access() {
    if (serial_line_is_open()) return;
    uart = uart_registers{};
    applied = protocol::line_settings{};
    serial_line_open();
    line_trace_line_opened();
}

bool divisor_latch_selected() { return (uart.line_control & divisor_latch_access) != 0; }

unsigned divisor() { return unsigned(uart.divisor_high) << 8 | uart.divisor_low; }

char parity_of(std::uint8_t lcr) {
    const bool enabled = lcr & 0x08;
    const bool even = lcr & 0x10;
    const bool stick = lcr & 0x20;
    if (!enabled) return 'N';
    if (stick) return even ? 'S' : 'M';
    return even ? 'E' : 'O';
}

[[noreturn]] void fail_unsupported_divisor(unsigned div) {
    fatal(2, "serial port 0x%X: divisor %u gives %.1f baud, a speed the serial device cannot be set to", COM1_BASE, div,
          double(UART_BAUD_AT_DIVISOR_1) / div);
}

protocol::line_settings settings_from_registers() {
    const unsigned div = divisor();
    if (UART_BAUD_AT_DIVISOR_1 % div != 0 || !tty_speed_named(UART_BAUD_AT_DIVISOR_1 / div))
        fail_unsupported_divisor(div);
    const std::uint8_t lcr = uart.line_control;
    return protocol::line_settings{
        .baud = UART_BAUD_AT_DIVISOR_1 / div,
        .data_bits = 5u + (lcr & 0x03),
        .parity = parity_of(lcr),
        .stop_bits = (lcr & 0x04) ? 2u : 1u,
    };
}

// The divisor is two byte writes, and a change of word format may come before or after it, so
// the settings count as complete once the program switches the divisor latch off again; from
// then on they are carried over whenever they change. A divisor of 0 stops the clock: there is
// no speed to set.
void apply_line_settings_if_changed() {
    if (divisor_latch_selected() || divisor() == 0) return;
    const protocol::line_settings wanted = settings_from_registers();
    if (wanted == applied) return;
    serial_line_configure(wanted);
    applied = wanted;
}

// What goes out should the program crash, as the program chose it: its way out behind the line's
// last command, brought up to date as the command goes out.
crash_way_out_for program_way_out = nullptr;
protocol::command_progress progress{};

void give_the_line_its_crash_bytes() {
    if (program_way_out == nullptr) return;
    const protocol::way_out w = program_way_out(progress);
    serial_line_send_on_crash(w.bytes, w.count);
}

void note_byte(std::uint8_t value) {
    progress = protocol::progress_after(progress, value);
    give_the_line_its_crash_bytes();
}

// Bytes for a line known to be gone are dropped and are not in the record; the byte on which
// the line is found gone is, followed by the mark.
void send_byte(std::uint8_t value) {
    const bool dropped = serial_line_hung_up();
    // A crash while the byte is being written then finishes the command harmlessly either way.
    const bool noted_first = protocol::out_before_it_is_written(progress, value);
    if (noted_first) note_byte(value);
    serial_line_write(value);
    if (!noted_first) note_byte(value);
    if (!dropped) line_trace_sent(value);
    mark_line_gone_once();
}

// A read of RBR while no byte waits gives the last one again, which is no byte on the line.
std::uint8_t take_received_byte() {
    const bool fresh = line_trace_recording() && serial_line_wait_readable(0);
    const std::uint8_t byte = serial_line_read();
    if (fresh) line_trace_received(byte);
    return byte;
}

void write_modem_control(std::uint8_t value) {
    uart.modem_control = value;
    serial_line_set_modem_control(value & mcr_dtr, value & mcr_rts);
}

void write_register(unsigned offset, std::uint8_t value) {
    switch (offset) {
    case data_register:
        if (divisor_latch_selected())
            uart.divisor_low = value;
        else
            send_byte(value);
        break;
    case interrupt_enable:
        if (divisor_latch_selected())
            uart.divisor_high = value;
        else
            uart.interrupt_enable = value;
        break;
    case fifo_control: uart.fifo_control = value; break;
    case line_control:
        uart.line_control = value;
        apply_line_settings_if_changed();
        break;
    case modem_control: write_modem_control(value); break;
    case scratch: uart.scratch = value; break;
    default: break;  // LSR and MSR are read-only
    }
}

std::uint8_t read_line_status() {
    const bool data_ready = serial_line_wait_readable(status_wait_ms);
    mark_line_gone_once();
    line_trace_keep_up();
    return lsr_transmitter_empty | (data_ready ? lsr_data_ready : 0);
}

std::uint8_t read_register(unsigned offset) {
    switch (offset) {
    case data_register: return divisor_latch_selected() ? uart.divisor_low : take_received_byte();
    case interrupt_enable: return divisor_latch_selected() ? uart.divisor_high : uart.interrupt_enable;
    case fifo_control: return iir_no_interrupt_pending;
    case line_control: return uart.line_control;
    case modem_control: return uart.modem_control;
    case line_status: return read_line_status();
    case modem_status: return 0;   // no modem line is modelled
    default: return uart.scratch;  // the last of the eight, SCR
    }
}

// Ports outside the UART are not on this bus: writes vanish, reads give 0xFF like an open bus.
bool is_uart_port(unsigned port) { return port >= COM1_BASE && port < COM1_BASE + register_count; }

}  // namespace

void outportb(unsigned port, std::uint8_t value) {
    if (!is_uart_port(port)) return;
    open_line_on_first_access();
    write_register(port - COM1_BASE, value);
}

void outport(unsigned port, std::uint16_t value) {
    outportb(port, std::uint8_t(value & 0xFF));
    outportb(port + 1, std::uint8_t(value >> 8));
}

std::uint8_t inportb(unsigned port) {
    if (!is_uart_port(port)) return 0xFF;
    open_line_on_first_access();
    return read_register(port - COM1_BASE);
}

std::uint16_t inport(unsigned port) {
    const std::uint8_t low = inportb(port);
    const std::uint8_t high = inportb(port + 1);
    return std::uint16_t(high << 8 | low);
}

void uart_send_on_crash(crash_way_out_for way_out) {
    program_way_out = way_out;
    give_the_line_its_crash_bytes();
}

bool uart_line_gone() {
    mark_line_gone_once();
    return serial_line_hung_up();
}

bool uart_wait_for_line(const line_loss_hooks& hooks) {
    if (serial_line_return_wait() == 0) return false;
    hooks.gone();
    if (serial_line_wait_for_return(hooks.keep_waiting) != serial_line_return::back) return false;
    line_gone_marked = false;
    line_trace_mark(protocol::mark::line_back);
    hooks.back();
    return true;
}
