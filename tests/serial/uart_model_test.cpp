// SPDX-License-Identifier: GPL-2.0-or-later
// The UART registers at 0x3F8 on the scripted test line: what reaches the line from the
// register writes, and what the status and receive registers read.
#include "platform/core/serial_port.h"
#include "tests/fakes/test_platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tp = test_platform;

namespace {

// Eight consecutive ports of one UART. The first two serve twice: with the top bit of LCR clear
// they are the data register and IER, with it set the low and high byte of the divisor.
constexpr unsigned rbr_thr_dll = 0x3F8;
constexpr unsigned ier_dlm = 0x3F9;
constexpr unsigned fcr = 0x3FA;
constexpr unsigned lcr = 0x3FB;
constexpr unsigned mcr = 0x3FC;
constexpr unsigned lsr = 0x3FD;
constexpr unsigned msr = 0x3FE;
constexpr unsigned scr = 0x3FF;

constexpr std::uint8_t dlab = 0x80;
constexpr std::uint8_t transmitter_empty = 0x60;
constexpr std::uint8_t data_ready = 0x01;

// Joins all four settings into one string such as "57600 8N1", so a single comparison covers them
// and a failure prints them readably.
std::string text(const protocol::line_settings& s) {
    return std::to_string(s.baud) + " " + std::to_string(s.data_bits) + s.parity + std::to_string(s.stop_bits);
}

// The panel's set-up: four 16-bit writes, each a byte to the port and a byte to the next one.
void program_57600_8n1() {
    // The low byte 0x83 goes to LCR: latch bit plus 8N1. The high byte 0 lands in MCR at 0x3FC,
    // and that is what lowers DTR and RTS.
    outport(lcr, 0x0083);
    // Divisor 2 gives 115200 / 2 = 57600. Its high byte 0 goes to 0x3F9 in the same write.
    outport(rbr_thr_dll, 0x0002);
    outport(ier_dlm, 0x0000);
    // With the latch bit cleared the divisor is complete, so the line can be configured here and
    // not before.
    outport(lcr, 0x0003);
}

// LCR is written as single bytes, so MCR keeps its value, unlike in the panel's set-up. The latch
// bit must be set before the divisor and cleared after it, or the divisor would go to the data
// register and IER.
void program_line(std::uint16_t divisor, std::uint8_t line_control) {
    outportb(lcr, dlab | line_control);
    outport(rbr_thr_dll, divisor);
    outportb(lcr, line_control);
}

class UartModel : public ::testing::Test {
protected:
    // The fake platform's state is shared by the whole test binary, so each test starts from a
    // reset.
    void SetUp() override { tp::reset(); }
};

TEST_F(UartModel, SetUpWritesConfigureTheLineOnceAt57600_8N1WithModemLinesOff) {
    outportb(mcr, 0x03);  // DTR and RTS raised before: the set-up must lower them
    program_57600_8n1();
    EXPECT_EQ(text(tp::configured_settings()), "57600 8N1");
    EXPECT_EQ(tp::configure_calls(), 1);
    EXPECT_FALSE(tp::dtr());
    EXPECT_FALSE(tp::rts());
    EXPECT_TRUE(tp::sent_bytes().empty());
    EXPECT_EQ(inportb(lcr), 0x03);
    EXPECT_EQ(inportb(mcr), 0x00);
}

struct format_case {
    std::uint16_t divisor;
    std::uint8_t line_control;
    const char* settings;
};
void PrintTo(const format_case& c, std::ostream* out) {
    *out << "divisor " << c.divisor << ", LCR " << int(c.line_control);
}

class LineFormats : public UartModel, public ::testing::WithParamInterface<format_case> {};

// Divisors of more than one byte pass through a partial value while they are written; only the
// finished value may reach the line.
TEST_P(LineFormats, DivisorAndLineControlGiveTheLineSettings) {
    program_line(GetParam().divisor, GetParam().line_control);
    EXPECT_EQ(text(tp::configured_settings()), GetParam().settings);
    EXPECT_EQ(tp::configure_calls(), 1);
}

// Each speed is 115200 / divisor. LCR 0x1A, for example, is binary 11010: low bits 10 mean 7 data
// bits, the next 0 one stop bit, then parity on and even, so 7E1. Bit 0x20 turns odd into mark
// (0x28) and even into space (0x3D). Divisors 384 and 2304 need both divisor bytes.
INSTANTIATE_TEST_SUITE_P(Table, LineFormats,
                         ::testing::Values(format_case{2, 0x03, "57600 8N1"}, format_case{1, 0x03, "115200 8N1"},
                                           format_case{12, 0x1A, "9600 7E1"}, format_case{384, 0x0F, "300 8O2"},
                                           format_case{96, 0x28, "1200 5M1"}, format_case{2304, 0x3D, "50 6S2"}));

TEST_F(UartModel, LineIsReconfiguredOnlyWhenItsSettingsChange) {
    program_57600_8n1();
    // Neither the same LCR value nor a whole repeated set-up may configure again, even though the
    // latter opens the divisor latch in between.
    outportb(lcr, 0x03);
    program_57600_8n1();
    EXPECT_EQ(tp::configure_calls(), 1);

    outportb(lcr, 0x07);
    EXPECT_EQ(text(tp::configured_settings()), "57600 8N2");
    // The change to two stop bits was the second configuration, this new speed is the third.
    program_line(12, 0x07);
    EXPECT_EQ(text(tp::configured_settings()), "9600 8N2");
    EXPECT_EQ(tp::configure_calls(), 3);
}

TEST_F(UartModel, DivisorLatchBitRoutesTheFirstTwoRegisters) {
    program_57600_8n1();
    outportb(lcr, dlab | 0x03);
    outportb(rbr_thr_dll, 0x0C);
    outportb(ier_dlm, 0x00);
    // While the latch is open, reads return the divisor bytes and must not take anything from the
    // receive buffer, which the read count of 0 shows.
    EXPECT_EQ(inportb(rbr_thr_dll), 0x0C);
    EXPECT_EQ(inportb(ier_dlm), 0x00);
    EXPECT_TRUE(tp::sent_bytes().empty());
    EXPECT_EQ(tp::reads_of_receive_buffer(), 0);

    outportb(lcr, 0x03);
    outportb(rbr_thr_dll, 'A');
    outportb(ier_dlm, 0x05);
    EXPECT_EQ(tp::sent_bytes(), std::vector<std::uint8_t>{'A'});
    EXPECT_EQ(inportb(ier_dlm), 0x05);
    EXPECT_EQ(text(tp::configured_settings()), "9600 8N1");

    // The data byte 'A' and the IER value 0x05 went through the same two ports, yet the divisor
    // must still be 0x000C.
    outportb(lcr, dlab | 0x03);
    EXPECT_EQ(inportb(rbr_thr_dll), 0x0C);
    EXPECT_EQ(inportb(ier_dlm), 0x00);
}

TEST_F(UartModel, TransmitWritesReachThePeerInOrder) {
    std::vector<std::uint8_t> peer_got;
    tp::set_peer([&](std::uint8_t byte) { peer_got.push_back(byte); });
    program_57600_8n1();
    // Values that a line in text mode would translate or swallow: NUL, line feed, carriage return,
    // XON (17), XOFF (19) and 255.
    const std::vector<std::uint8_t> bytes{'u', 0, 10, 13, 17, 19, 255};
    for (std::uint8_t byte : bytes) outportb(rbr_thr_dll, byte);
    EXPECT_EQ(peer_got, bytes);
    EXPECT_EQ(tp::sent_bytes(), bytes);
}

TEST_F(UartModel, LineStatusReportsWaitingBytesAndReceiveBufferDeliversThem) {
    program_57600_8n1();
    EXPECT_EQ(inportb(lsr), transmitter_empty);
    tp::peer_sends(0x42);
    tp::peer_sends(0xFF);
    EXPECT_EQ(inportb(lsr), transmitter_empty | data_ready);
    EXPECT_EQ(inport(lsr), transmitter_empty | data_ready);  // MSR in the high byte reads 0
    EXPECT_EQ(inportb(rbr_thr_dll), 0x42);
    // Only one of the two bytes has been taken, so data ready must stay set until the second read.
    EXPECT_EQ(inportb(lsr) & data_ready, data_ready);
    EXPECT_EQ(inportb(rbr_thr_dll), 0xFF);
    EXPECT_EQ(inportb(lsr), transmitter_empty);
    // Read once more with nothing waiting, the receive buffer still holds its last byte.
    EXPECT_EQ(inportb(rbr_thr_dll), 0xFF);
    EXPECT_EQ(tp::reads_of_receive_buffer(), 3);
}

TEST_F(UartModel, StatusReadWithNothingWaitingWaitsAFewMilliseconds) {
    program_57600_8n1();
    const unsigned long long before = tp::now_ms();
    EXPECT_EQ(inportb(lsr) & data_ready, 0);
    const unsigned long long waited = tp::now_ms() - before;
    EXPECT_GE(waited, 1u);
    EXPECT_LE(waited, 10u);  // a seconds count polled through it is seen at every tick

    tp::peer_sends(1);
    // With a byte waiting the status read must not wait at all: the clock has to show exactly the
    // same time afterwards.
    const unsigned long long with_byte = tp::now_ms();
    EXPECT_EQ(inportb(lsr) & data_ready, data_ready);
    EXPECT_EQ(tp::now_ms(), with_byte);
}

TEST_F(UartModel, ByteArrivingDuringTheStatusWaitIsReportedAtOnce) {
    program_57600_8n1();
    // The hook runs inside the wait of an idle status read. The byte it sends must show in the
    // result of that same read, not only in the next one.
    tp::set_idle_wait([](int) { tp::peer_sends(0x77); });
    EXPECT_EQ(inportb(lsr) & data_ready, data_ready);
    EXPECT_EQ(inportb(rbr_thr_dll), 0x77);
}

TEST_F(UartModel, ModemControlBitsDriveDtrAndRts) {
    struct modem_case {
        std::uint8_t mcr;
        bool dtr;
        bool rts;
    };
    // The cases share one line without a reset, so going from 0x01 to 0x02 also shows DTR falling.
    // The extra bit 0x08 in 0x0B must affect neither line.
    for (const modem_case c : {modem_case{0x01, true, false}, modem_case{0x02, false, true},
                               modem_case{0x0B, true, true}, modem_case{0x00, false, false}}) {
        outportb(mcr, c.mcr);
        EXPECT_EQ(tp::dtr(), c.dtr) << "MCR " << int(c.mcr);
        EXPECT_EQ(tp::rts(), c.rts) << "MCR " << int(c.mcr);
    }
}

TEST_F(UartModel, FirstAccessOfAnyKindOpensTheLine) {
    const std::vector<std::function<void()>> first_accesses{
        [] { outportb(fcr, 0); },  [] { outport(lcr, 0x0083); }, [] { (void)inportb(msr); },
        [] { (void)inport(lsr); }, [] { outportb(scr, 0x55); },  [] { (void)inportb(rbr_thr_dll); },
    };
    for (std::size_t i = 0; i < first_accesses.size(); ++i) {
        // Without this reset the first access would leave the line open and the later ones would
        // prove nothing.
        tp::reset();
        first_accesses[i]();
        EXPECT_TRUE(tp::line_opened()) << "access " << i;
    }
}

TEST_F(UartModel, PortsOutsideTheUartLeaveTheLineAlone) {
    outportb(0x2F8, 0x41);
    EXPECT_EQ(inportb(0x3F7), 0xFF);
    EXPECT_FALSE(tp::line_opened());
    EXPECT_TRUE(tp::sent_bytes().empty());
}

TEST_F(UartModel, ResetPutsTheRegistersBackToPowerOn) {
    program_57600_8n1();
    outportb(scr, 0x55);
    tp::reset();
    // This has to come before the register reads below, because any access to the UART opens the
    // line.
    EXPECT_FALSE(tp::line_opened());
    EXPECT_EQ(inportb(lcr), 0x00);
    EXPECT_EQ(inportb(scr), 0x00);
    program_57600_8n1();
    // A count of 1 shows that the reset also forgot the earlier settings; had they been kept, the
    // same set-up would count as no change.
    EXPECT_EQ(tp::configure_calls(), 1);
    EXPECT_EQ(text(tp::configured_settings()), "57600 8N1");
}

TEST_F(UartModel, DivisorZeroSetsNoSpeed) {
    program_line(0, 0x03);
    EXPECT_EQ(tp::configure_calls(), 0);
}

class UnsupportedDivisors : public UartModel, public ::testing::WithParamInterface<unsigned> {};

TEST_P(UnsupportedDivisors, EndTheProgramNamingPortAndDivisor) {
    const unsigned divisor = GetParam();
    outportb(lcr, dlab | 0x03);
    outport(rbr_thr_dll, std::uint16_t(divisor));
    // The divisor is judged only when the latch bit is cleared, so just this write runs as the
    // exiting statement. The space after the number keeps 7 from matching a longer number such as
    // 70.
    EXPECT_EXIT(outportb(lcr, 0x03), ::testing::ExitedWithCode(2),
                "serial port 0x3F8: divisor " + std::to_string(divisor) + " ");
}

// Dividing evenly is not enough: 115200 / 5 is exactly 23040 and still refused, while 7, 1000 and
// 65535 give no whole speed.
INSTANTIATE_TEST_SUITE_P(Table, UnsupportedDivisors, ::testing::Values(7u, 5u, 1000u, 65535u));

}  // namespace
