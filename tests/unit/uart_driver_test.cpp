// UART_driver against the register fake: result codes, the set-up sequence and its values, and
// the byte calls' flag handling.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "UART_driver.hpp"
#include "register_fake.hpp"
#include "tm4c123gh6pm_regs.hpp"

namespace {

using sudora::test::RegisterFake;
using namespace tm4c;

uint32_t ureg(int port, uint32_t offset) { return uart_base(static_cast<uint32_t>(port)) + offset; }

// Where each port's pins are, as the board's wiring gives them.
struct PortCase {
    int port;
    uint32_t gpio_base;
    uint32_t rcgc2_bit;
    uint32_t afsel_group;
    uint32_t pins;
    uint32_t pctl;
};

constexpr PortCase kPortCases[] = {
    {0, GPIO_PORTA_BASE, 0x01, 0x0F, 0x03, 0x00000011}, {1, GPIO_PORTB_BASE, 0x02, 0x0F, 0x03, 0x00000011},
    {2, GPIO_PORTD_BASE, 0x08, 0xF0, 0xC0, 0x11000000}, {3, GPIO_PORTC_BASE, 0x04, 0xF0, 0xC0, 0x11000000},
    {4, GPIO_PORTC_BASE, 0x04, 0xF0, 0x30, 0x00110000}, {5, GPIO_PORTE_BASE, 0x10, 0xF0, 0x30, 0x00110000},
    {6, GPIO_PORTD_BASE, 0x08, 0xF0, 0x30, 0x00110000}, {7, GPIO_PORTE_BASE, 0x10, 0x0F, 0x03, 0x00000011},
};

constexpr int kInvalidPorts[] = {8, -1, 100, INT_MIN, INT_MAX};

bool is_gpio_address(uint32_t a) {
    return (a >= GPIO_PORTA_BASE && a < GPIO_PORTD_BASE + 0x1000) ||
           (a >= GPIO_PORTE_BASE && a < GPIO_PORTF_BASE + 0x1000);
}
bool is_uart_address(uint32_t a) { return a >= uart_base(0) && a < uart_base(8); }

TEST(UartInit, InvalidPortReturns2AndTouchesNoRegister) {
    for (int port : kInvalidPorts) {
        RegisterFake fake;
        EXPECT_EQ(UART_init(port), 2) << port;
        EXPECT_TRUE(fake.log().empty()) << "port " << port << " made " << fake.log().size() << " accesses";
    }
}

// Every valid port: result 0, its gates, its pins on its GPIO port and nothing written on any
// other GPIO port or UART; then the UART registers with the line settings.
TEST(UartInit, EachPortSetsUpItsOwnPinsAndUart) {
    for (const PortCase& c : kPortCases) {
        SCOPED_TRACE(c.port);
        RegisterFake fake;
        // Bits of the other group of four and of the other pins must survive GPIOAFSEL's change.
        fake.preset(gpio(c.gpio_base, GPIOAFSEL), 0xFF & ~c.pins);
        fake.preset(SYSCTL_RCGC2, 0x20);
        fake.preset(SYSCTL_RCGCUART, 0x00);
        EXPECT_EQ(UART_init(c.port), 0);

        EXPECT_EQ(fake.value(SYSCTL_RCGCUART), 1u << c.port);
        EXPECT_EQ(fake.value(SYSCTL_RCGC2), 0x20 | c.rcgc2_bit);
        EXPECT_EQ(fake.value(gpio(c.gpio_base, GPIOAFSEL)), ((0xFF & ~c.afsel_group)) | c.pins);
        EXPECT_EQ(fake.value(gpio(c.gpio_base, GPIOPCTL)), c.pctl);
        EXPECT_EQ(fake.value(gpio(c.gpio_base, GPIODEN)), c.pins);
        EXPECT_EQ(fake.value(ureg(c.port, UARTIBRD)), 8u);
        EXPECT_EQ(fake.value(ureg(c.port, UARTFBRD)), 44u);
        EXPECT_EQ(fake.value(ureg(c.port, UARTLCRH)), 0x60u);
        EXPECT_EQ(fake.value(ureg(c.port, UARTCTL)), 0x301u);
        EXPECT_TRUE(fake.accesses_of(ureg(c.port, UARTCC)).empty()) << "the UART keeps the system clock";

        for (const auto& w : fake.writes()) {
            if (is_gpio_address(w.address)) {
                EXPECT_EQ(w.address & ~0xFFFu, c.gpio_base) << std::hex << "stray GPIO write at " << w.address;
            }
            if (is_uart_address(w.address)) {
                EXPECT_EQ(w.address & ~0xFFFu, uart_base(c.port)) << std::hex << "stray UART write at " << w.address;
            }
        }
        // Only UART2's pins (PD7) need the commit register unlocked.
        const bool unlocked = fake.first_write(gpio(c.gpio_base, GPIOLOCK)) != RegisterFake::npos;
        EXPECT_EQ(unlocked, c.port == 2);
        if (c.port == 2) {
            EXPECT_EQ(fake.value(gpio(c.gpio_base, GPIOLOCK)), GPIO_LOCK_KEY);
            EXPECT_EQ(fake.value(gpio(c.gpio_base, GPIOCR)), 0xC0u);
            EXPECT_LT(fake.first_write(gpio(c.gpio_base, GPIOLOCK)), fake.first_write(gpio(c.gpio_base, GPIOCR)));
            EXPECT_LT(fake.first_write(gpio(c.gpio_base, GPIOCR)), fake.first_write(gpio(c.gpio_base, GPIOAFSEL)));
        }
    }
}

// The UART is switched off only once the transmitter is idle, and the line control goes in
// after both divisor registers, with the UART off; it is switched on last.
TEST(UartInit, WaitsForIdleTransmitterThenProgramsTheLineWithTheUartOff) {
    RegisterFake fake;
    fake.preset(ureg(0, UARTCTL), 0x301 | 0xC00);  // running, with RTS and DTR set as well
    fake.script_reads(ureg(0, UARTFR), {UARTFR_BUSY, UARTFR_BUSY | UARTFR_TXFF, UARTFR_BUSY, 0});
    ASSERT_EQ(UART_init(0), 0);

    const auto fr_reads = fake.accesses_of(ureg(0, UARTFR));
    ASSERT_EQ(fr_reads.size(), 4u) << "BUSY is polled until it clears, then no more";
    const auto ctl_writes = fake.written_values(ureg(0, UARTCTL));
    ASSERT_EQ(ctl_writes.size(), 2u);
    EXPECT_EQ(ctl_writes[0], 0u) << "UARTEN, TXE, RXE, DTR and RTS cleared";
    EXPECT_EQ(ctl_writes[1], 0x301u);

    size_t last_fr_read = 0;
    for (size_t i = 0; i < fake.log().size(); ++i) {
        if (fake.log()[i].address == ureg(0, UARTFR)) last_fr_read = i;
    }
    const size_t off = fake.first_write(ureg(0, UARTCTL));
    const size_t on = fake.last_write(ureg(0, UARTCTL));
    EXPECT_LT(last_fr_read, off);
    EXPECT_LT(off, fake.first_write(ureg(0, UARTIBRD)));
    EXPECT_LT(fake.first_write(ureg(0, UARTIBRD)), fake.first_write(ureg(0, UARTLCRH)));
    EXPECT_LT(fake.first_write(ureg(0, UARTFBRD)), fake.first_write(ureg(0, UARTLCRH)));
    EXPECT_LT(fake.first_write(ureg(0, UARTLCRH)), on);
}

// UART_init(0) on a board fresh from reset: PA0/PA1 are the only digital pins of Port A.
TEST(UartInit, ConsolePortFromResetValues) {
    RegisterFake fake;
    ASSERT_EQ(UART_init(0), 0);
    EXPECT_EQ(fake.value(gpio(GPIO_PORTA_BASE, GPIOAFSEL)) & 0x0F, 0x3u);
    EXPECT_EQ(fake.value(gpio(GPIO_PORTA_BASE, GPIOPCTL)), 0x00000011u);
    EXPECT_EQ(fake.value(gpio(GPIO_PORTA_BASE, GPIODEN)), 0x03u);
}

// Two UARTs on one GPIO port: the one set up last owns the port's GPIODEN and GPIOPCTL.
TEST(UartInit, SecondUartOnTheSameGpioPortTakesDenAndPctl) {
    struct Pair {
        int first, second;
        uint32_t gpio_base;
        uint32_t den_after, pctl_after, afsel_after;
    };
    const Pair pairs[] = {
        {5, 7, GPIO_PORTE_BASE, 0x03, 0x00000011, 0x33}, {7, 5, GPIO_PORTE_BASE, 0x30, 0x00110000, 0x33},
        {2, 6, GPIO_PORTD_BASE, 0x30, 0x00110000, 0x30}, {6, 2, GPIO_PORTD_BASE, 0xC0, 0x11000000, 0xC0},
        {3, 4, GPIO_PORTC_BASE, 0x30, 0x00110000, 0x30}, {4, 3, GPIO_PORTC_BASE, 0xC0, 0x11000000, 0xC0},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(::testing::Message() << p.first << " then " << p.second);
        RegisterFake fake;
        ASSERT_EQ(UART_init(p.first), 0);
        ASSERT_EQ(UART_init(p.second), 0);
        EXPECT_EQ(fake.value(gpio(p.gpio_base, GPIODEN)), p.den_after);
        EXPECT_EQ(fake.value(gpio(p.gpio_base, GPIOPCTL)), p.pctl_after);
        EXPECT_EQ(fake.value(gpio(p.gpio_base, GPIOAFSEL)), p.afsel_after);
        EXPECT_EQ(fake.value(SYSCTL_RCGCUART), (1u << p.first) | (1u << p.second));
    }
}

TEST(UartInit, SecondCallLeavesTheRegistersOfOneCall) {
    for (const PortCase& c : kPortCases) {
        SCOPED_TRACE(c.port);
        std::map<uint32_t, uint32_t> once;
        {
            RegisterFake fake;
            fake.preset(gpio(c.gpio_base, GPIOAFSEL), 0x5A);
            ASSERT_EQ(UART_init(c.port), 0);
            once = fake.registers();
        }
        RegisterFake fake;
        fake.preset(gpio(c.gpio_base, GPIOAFSEL), 0x5A);
        ASSERT_EQ(UART_init(c.port), 0);
        ASSERT_EQ(UART_init(c.port), 0);
        EXPECT_EQ(fake.registers(), once);
    }
}

TEST(UartInterruptInit, BeforeUartInitReturns1AndWritesNothing) {
    for (int port : {0, 5, 3}) {
        RegisterFake fake;
        EXPECT_EQ(UART_interrupt_init(port), 1) << port;
        EXPECT_TRUE(fake.writes().empty()) << port;
    }
}

TEST(UartInterruptInit, ConsoleAndModemGetTheirPrioritiesAndEnables) {
    struct Case {
        int port;
        uint32_t pri_reg;
        uint32_t pri_after;  // from a register holding 0xFFFFFFFF: only bits 15:13 change
        uint32_t en_reg;
        uint32_t en_bit;
    };
    const Case cases[] = {
        {0, nvic_pri(1), 0xFFFFBFFF, NVIC_EN0, 0x20},        // interrupt 5 at priority 5
        {5, nvic_pri(15), 0xFFFF7FFF, NVIC_EN1, 0x20000000},  // interrupt 61 at priority 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        RegisterFake fake;
        ASSERT_EQ(UART_init(c.port), 0);
        fake.preset(c.pri_reg, 0xFFFFFFFF);
        fake.clear_log();
        ASSERT_EQ(UART_interrupt_init(c.port), 0);
        EXPECT_EQ(fake.value(ureg(c.port, UARTIM)), 0x10u);
        EXPECT_EQ(fake.value(c.pri_reg), c.pri_after);
        // The enable register is written with the single bit, never read back and merged.
        EXPECT_EQ(fake.written_values(c.en_reg), std::vector<uint32_t>{c.en_bit});
        EXPECT_TRUE(fake.accesses_of(c.en_reg).size() == 1);
        for (const auto& w : fake.writes()) {
            EXPECT_TRUE(w.address == ureg(c.port, UARTIM) || w.address == c.pri_reg || w.address == c.en_reg)
                << std::hex << "unexpected write at " << w.address;
        }
    }
}

// Ports without a receive handler: nothing is written anywhere (in particular not UART0's
// UARTIM), and an invalid number gives 2 without any access.
TEST(UartInterruptInit, OtherPortsWriteNothing) {
    for (int port : {1, 2, 3, 4, 6, 7}) {
        RegisterFake fake;
        ASSERT_EQ(UART_init(port), 0);
        fake.clear_log();
        EXPECT_EQ(UART_interrupt_init(port), 0) << port;
        EXPECT_TRUE(fake.writes().empty()) << port;
    }
    for (int port : kInvalidPorts) {
        RegisterFake fake;
        EXPECT_EQ(UART_interrupt_init(port), 2) << port;
        EXPECT_TRUE(fake.log().empty()) << port;
    }
}

TEST(UartInitStatus, FollowsTheClockGateBitOfThePort) {
    RegisterFake fake;
    fake.preset(SYSCTL_RCGCUART, 0x21);  // UART0 and UART5
    for (int port = 0; port < 8; ++port) {
        EXPECT_EQ(UART_init_status(port), (port == 0 || port == 5) ? 1 : 0) << port;
    }
    fake.clear_log();
    for (int port : kInvalidPorts) EXPECT_EQ(UART_init_status(port), 2) << port;
    EXPECT_TRUE(fake.log().empty()) << "an invalid port reads nothing";
}

// Result codes of the byte calls for ports that are invalid or not set up: nothing is sent,
// nothing is taken and the destination byte keeps its value.
TEST(UartByteCalls, InvalidOrNotSetUpPortsGiveTheirCodesAndTouchNoUart) {
    RegisterFake fake;
    fake.preset(SYSCTL_RCGCUART, 0x01);  // only UART0 set up
    const unsigned char out = 'x';
    for (int port : {3, 5, 7}) {
        unsigned char in = 0xA5;
        fake.clear_log();
        EXPECT_EQ(UART_write(port, &out), 1) << port;
        EXPECT_EQ(UART_read(port, &in), 1) << port;
        EXPECT_EQ(in, 0xA5);
        for (const auto& a : fake.log()) EXPECT_FALSE(is_uart_address(a.address)) << port;
    }
    for (int port : kInvalidPorts) {
        unsigned char in = 0xA5;
        fake.clear_log();
        EXPECT_EQ(UART_write(port, &out), 2) << port;
        EXPECT_EQ(UART_read(port, &in), 2) << port;
        EXPECT_EQ(UART_rx_status(port), 2) << port;
        EXPECT_EQ(in, 0xA5);
        EXPECT_TRUE(fake.log().empty()) << port;
    }
}

TEST(UartWrite, WaitsForTheHoldingRegisterThenOnlyWritesTheData) {
    RegisterFake fake;
    ASSERT_EQ(UART_init(3), 0);
    fake.script_reads(ureg(3, UARTFR), {UARTFR_TXFF | UARTFR_BUSY, UARTFR_TXFF | UARTFR_BUSY, UARTFR_BUSY});
    fake.clear_log();
    const unsigned char byte = 0xC3;
    EXPECT_EQ(UART_write(3, &byte), 0);

    const auto uart_accesses = [&] {
        std::vector<RegisterFake::Access> out;
        for (const auto& a : fake.log()) {
            if (is_uart_address(a.address)) out.push_back(a);
        }
        return out;
    }();
    const std::vector<RegisterFake::Access> expected = {
        {false, ureg(3, UARTFR), UARTFR_TXFF | UARTFR_BUSY},
        {false, ureg(3, UARTFR), UARTFR_TXFF | UARTFR_BUSY},
        {false, ureg(3, UARTFR), UARTFR_BUSY},  // BUSY alone does not hold the writer
        {true, ureg(3, UARTDR), 0xC3},
    };
    EXPECT_EQ(uart_accesses, expected) << "UARTDR is never read, so a received byte stays";
}

// A port with a one-byte receive holding register: reading UARTDR takes the byte out.
struct OneByteReceiver {
    RegisterFake& fake;
    int port;
    void arrive(uint32_t data) {
        fake.preset(ureg(port, UARTDR), data);
        fake.preset(ureg(port, UARTFR), fake.value(ureg(port, UARTFR)) & ~UARTFR_RXFE);
    }
    void attach() {
        fake.preset(ureg(port, UARTFR), UARTFR_RXFE);
        fake.on_read = [this](uint32_t address, uint32_t&) {
            if (address == ureg(port, UARTDR)) fake.preset(ureg(port, UARTFR), fake.value(ureg(port, UARTFR)) | UARTFR_RXFE);
        };
    }
};

TEST(UartRead, EmptyThenOneByteThenEmptyAgain) {
    RegisterFake fake;
    ASSERT_EQ(UART_init(5), 0);
    OneByteReceiver rx{fake, 5};
    rx.attach();

    unsigned char in = 0x5A;
    EXPECT_EQ(UART_rx_status(5), 0);
    EXPECT_EQ(UART_read(5, &in), 3);
    EXPECT_EQ(in, 0x5A) << "nothing received leaves the destination as it was";
    EXPECT_TRUE(fake.accesses_of(ureg(5, UARTDR)).empty()) << "an empty receiver is not read";

    rx.arrive(0x841);  // 'A' with the overrun bit set: the error bits are dropped
    EXPECT_EQ(UART_rx_status(5), 1);
    EXPECT_EQ(UART_read(5, &in), 0);
    EXPECT_EQ(in, 'A');
    EXPECT_EQ(UART_rx_status(5), 0);
    in = 0x11;
    EXPECT_EQ(UART_read(5, &in), 3);
    EXPECT_EQ(in, 0x11);
}

TEST(UartStatus, ReportsThePortItIsGiven) {
    RegisterFake fake;
    ASSERT_EQ(UART_init(0), 0);
    ASSERT_EQ(UART_init(5), 0);
    // UART0 idle with nothing received; UART5 sending with a byte waiting, transmitter switched off.
    fake.preset(ureg(0, UARTFR), UARTFR_RXFE);
    fake.preset(ureg(5, UARTFR), UARTFR_BUSY);
    fake.preset(ureg(5, UARTCTL), UARTCTL_UARTEN | UARTCTL_RXE);

    struct Case {
        int port;
        int ret, init, rx, tx, uart;
    };
    const Case cases[] = {
        {0, 0, 1, 0, 0, 1},
        {5, 0, 1, 1, 1, 0},
        {3, 0, 0, 0, 0, 0},  // not set up: its registers are not read
        {8, 2, 0, 0, 0, 0},
        {-1, 2, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        int init = -7, rx = -7, tx = -7, uart = -7;
        fake.clear_log();
        EXPECT_EQ(UART_status(c.port, &init, &rx, &tx, &uart), c.ret);
        EXPECT_EQ(init, c.init);
        EXPECT_EQ(rx, c.rx);
        EXPECT_EQ(tx, c.tx);
        EXPECT_EQ(uart, c.uart);
        if (c.init != 1) {
            for (const auto& a : fake.log()) EXPECT_FALSE(is_uart_address(a.address));
        }
    }
}

}  // namespace
