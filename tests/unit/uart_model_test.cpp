/*
 * Checks the UART model through its registers: the set-up values fix the frame time, a byte
 * written to the data register reaches the connected callback when its frame ends, and a received
 * byte stays in the receiver until it is read. Simulated time moves when a test advances it, so
 * frame ends are checked to the cycle. The divisors need the line control write after them, and
 * the control register enables transmitter and receiver.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/uart.hpp"
#include "model_fixture.hpp"

namespace vboard {
namespace {

using testing::ModelFixture;

// The console's set-up: 8 + 44/64, 8N1, FIFOs off, UART, TX and RX on.
void set_up_115108(Uart& u) {
    // LCRH comes after the divisors because its write loads them. At 139 clocks a bit and ten
    // bits, a frame lasts 1390 cycles.
    u.write(Uart::IBRD, 8, 4);
    u.write(Uart::FBRD, 44, 4);
    u.write(Uart::LCRH, 0x60, 4);
    u.write(Uart::CTL, 0x301, 4);
}

struct UartTest : ModelFixture, ::testing::Test {
    // The UART asks for this through its callback, so a test can cut the clock midway.
    bool gate_on = true;
    Uart uart{0, clock, irq, &log, [this] { return gate_on; }};
    // Each byte with the cycle at which its frame ended, not the one at which it was written.
    std::vector<std::pair<Cycle, std::uint8_t>> sent;
    UartTest() {
        uart.connect([this](std::uint8_t b) { sent.emplace_back(clock.now(), b); });
    }
    std::uint32_t fr() { return uart.read(Uart::FR, 4); }
};

struct FrameCase {
    std::uint32_t ibrd, fbrd, lcrh, ctl;
    Cycle frame;
};

// A frame is its bits times 16 clocks, or 8 with HSE, times IBRD + FBRD/64: five data bits plus
// start and stop give 7 * 139 = 973. The 9600 baud frame comes to 16667.5 clocks and is rounded up
// to 16668.
TEST_F(UartTest, FrameTimeFollowsDivisorAndLineControl) {
    const FrameCase cases[] = {
        {8, 44, 0x60, 0x301, 1390},     // 115,108 baud 8N1: 139 clocks a bit
        {8, 44, 0x6A, 0x301, 1668},     // 8 data, parity, 2 stop: 12 bits
        {8, 44, 0x00, 0x301, 973},      // 5 data bits: 7 bits a frame
        {104, 11, 0x60, 0x301, 16668},  // 9600 baud, 166.67 clocks a bit
        {8, 44, 0x60, 0x321, 695},      // HSE: 8 clocks per divisor unit
    };
    for (const auto& c : cases) {
        Uart u{1, clock, irq};
        u.write(Uart::IBRD, c.ibrd, 4);
        u.write(Uart::FBRD, c.fbrd, 4);
        u.write(Uart::LCRH, c.lcrh, 4);
        u.write(Uart::CTL, c.ctl, 4);
        EXPECT_EQ(u.frame_cycles(), c.frame) << "IBRD " << c.ibrd << " LCRH " << c.lcrh;
    }
}

TEST_F(UartTest, DivisorTakesEffectOnlyWithTheLineControlWrite) {
    uart.write(Uart::IBRD, 8, 4);
    uart.write(Uart::FBRD, 44, 4);
    EXPECT_EQ(uart.frame_cycles(), 0u);
    uart.write(Uart::LCRH, 0x60, 4);
    EXPECT_EQ(uart.frame_cycles(), 1390u);
    uart.write(Uart::IBRD, 16, 4);
    EXPECT_EQ(uart.frame_cycles(), 1390u);
}

TEST_F(UartTest, TransmitterShiftsOneByteWhileOneWaits) {
    set_up_115108(uart);
    EXPECT_EQ(fr() & (Uart::FR_BUSY | Uart::FR_TXFF), 0u);

    uart.write(Uart::DR, 'A', 4);  // straight into the idle shift register
    EXPECT_EQ(fr() & (Uart::FR_BUSY | Uart::FR_TXFF), Uart::FR_BUSY);
    run_for(100);
    uart.write(Uart::DR, 'B', 4);  // waits in the holding register
    EXPECT_EQ(fr() & (Uart::FR_BUSY | Uart::FR_TXFF), Uart::FR_BUSY | Uart::FR_TXFF);

    // B has waited since cycle 100, yet its frame runs from 1390 to 2780, directly behind A. Each
    // end is checked one cycle early and on time.
    run_to(1389);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(fr() & Uart::FR_TXFF);
    run_to(1390);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(Cycle{1390}, std::uint8_t{'A'}));
    EXPECT_EQ(fr() & (Uart::FR_BUSY | Uart::FR_TXFF), Uart::FR_BUSY);  // B moved on, shifting

    run_to(2779);
    EXPECT_TRUE(fr() & Uart::FR_BUSY);
    run_to(2780);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], std::make_pair(Cycle{2780}, std::uint8_t{'B'}));
    EXPECT_EQ(fr() & (Uart::FR_BUSY | Uart::FR_TXFF), 0u);
    EXPECT_EQ(uart.tx_writes_lost(), 0u);
}

TEST_F(UartTest, WaitingByteFollowsTheStopBitEvenWhenTheEventRunsLate) {
    set_up_115108(uart);
    uart.write(Uart::DR, 'A', 4);
    uart.write(Uart::DR, 'B', 4);
    // A's end at 1390 is handled at 1397. B timed from 1390 ends at 2780 and is seen at 2783;
    // timed from 1397 it would end at 2787 and be seen at 2794, past the limit of 2791.
    while (sent.size() < 2) {  // the core reaches its next boundary 11 cycles at a time
        clock.set_now(clock.now() + 11);
        clock.run_due();
    }
    EXPECT_LT(sent[1].first, 2780u + 11);  // not 2780 plus the first frame's lateness
}

TEST_F(UartTest, WriteWhileHoldingRegisterFullIsLostAndCounted) {
    set_up_115108(uart);
    uart.write(Uart::DR, '1', 4);
    uart.write(Uart::DR, '2', 4);
    uart.write(Uart::DR, '3', 4);
    run_for(10'000);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].second, '2');
    EXPECT_EQ(uart.tx_writes_lost(), 1u);
}

TEST_F(UartTest, ByteWrittenWhileDisabledWaitsForTheTransmitter) {
    uart.write(Uart::IBRD, 8, 4);
    uart.write(Uart::FBRD, 44, 4);
    uart.write(Uart::LCRH, 0x60, 4);
    uart.write(Uart::DR, 'x', 4);
    run_for(5000);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(fr() & Uart::FR_BUSY);
    uart.write(Uart::CTL, 0x301, 4);
    run_for(1390);
    ASSERT_EQ(sent.size(), 1u);
    // The frame starts when the transmitter is enabled at 5000, not at the write.
    EXPECT_EQ(sent[0].first, 5000u + 1390u);
}

TEST_F(UartTest, ReceivedByteRaisesTheInterruptLineWhileUnmaskedAndUnread) {
    set_up_115108(uart);
    EXPECT_TRUE(fr() & Uart::FR_RXFE);
    uart.receive('s');
    EXPECT_FALSE(fr() & Uart::FR_RXFE);
    EXPECT_EQ(uart.read(Uart::RIS, 4) & Uart::INT_RX, Uart::INT_RX);
    EXPECT_FALSE(irq.level(5));  // masked

    uart.write(Uart::IM, 0x10, 4);  // a level: unmasking a pending byte raises the line at once
    EXPECT_TRUE(irq.level(5));
    EXPECT_EQ(uart.read(Uart::MIS, 4), Uart::INT_RX);

    EXPECT_EQ(uart.read(Uart::DR, 4), std::uint32_t{'s'});
    EXPECT_FALSE(irq.level(5));
    EXPECT_TRUE(fr() & Uart::FR_RXFE);

    uart.receive('t');
    EXPECT_TRUE(irq.level(5));
    // Clearing the interrupt and taking the byte are separate: reading DR does both, ICR just the
    // first.
    uart.write(Uart::ICR, Uart::INT_RX, 4);  // acknowledged without reading
    EXPECT_FALSE(irq.level(5));
    EXPECT_FALSE(fr() & Uart::FR_RXFE);  // the byte is still there for its reader
    EXPECT_EQ(uart.read(Uart::DR, 4), std::uint32_t{'t'});
}

// One loss shows in the counter, RSR, the raw interrupt and a log event. The byte already stored
// keeps a clean DR value; the mark goes to the next one stored.
TEST_F(UartTest, OverrunLosesTheLateByteFlagsAndCountsIt) {
    set_up_115108(uart);
    uart.receive('a');
    uart.receive('b');  // 'a' unread: 'b' is lost
    EXPECT_EQ(uart.overruns(), 1u);
    EXPECT_EQ(uart.read(Uart::RSR, 4) & Uart::RSR_OE, Uart::RSR_OE);
    EXPECT_EQ(uart.read(Uart::RIS, 4) & Uart::INT_OE, Uart::INT_OE);
    const auto events = log.of_type("uart_overrun");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields["uart"], 0);

    EXPECT_EQ(uart.read(Uart::DR, 4), std::uint32_t{'a'});  // the first byte is intact
    uart.receive('c');
    EXPECT_EQ(uart.read(Uart::DR, 4), Uart::DR_OE | 'c');   // the next stored byte carries OE
    uart.receive('d');
    EXPECT_EQ(uart.read(Uart::DR, 4), std::uint32_t{'d'});

    uart.write(Uart::RSR, 0, 4);  // UARTECR
    EXPECT_EQ(uart.read(Uart::RSR, 4), 0u);
}

TEST_F(UartTest, ReceiveIsIndependentOfTransmit) {
    set_up_115108(uart);
    // DR is one address with two directions behind it: writes go to the transmitter, so the read
    // at the end still finds i.
    uart.write(Uart::DR, 'o', 4);
    uart.receive('i');
    uart.write(Uart::DR, 'p', 4);
    run_for(5000);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(uart.read(Uart::DR, 4), std::uint32_t{'i'});
}

TEST_F(UartTest, NothingIsReceivedWhileOffOrGated) {
    uart.receive('x');  // not enabled yet
    set_up_115108(uart);
    gate_on = false;
    EXPECT_FALSE(uart.clocked());
    EXPECT_EQ(uart.frame_cycles(), 0u);
    uart.receive('y');
    // x fails on the disabled UART, y on the missing clock; neither turns up later when its
    // obstacle is gone.
    gate_on = true;
    EXPECT_EQ(uart.dropped_while_off(), 2u);
    EXPECT_TRUE(fr() & Uart::FR_RXFE);
}

TEST(UartNumbers, InterruptAndBaseOfEachPort) {
    // The interrupt numbers have gaps and need a table, while the bases are 0x1000 apart: UART 7
    // is at 0x40013000.
    const int irqs[8] = {5, 6, 33, 59, 60, 61, 62, 63};
    for (int n = 0; n < 8; ++n) {
        EXPECT_EQ(Uart::irq_of(n), irqs[n]);
        EXPECT_EQ(Uart::base_of(n), 0x4000C000u + 0x1000u * n);
    }
}

}  // namespace
}  // namespace vboard
