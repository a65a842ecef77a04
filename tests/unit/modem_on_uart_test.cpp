// The modem on the chip's real UART model: frames at the programmed rate, nothing lost when the
// chip reads each byte in time, and nothing received while the port is not set up.
#include <string>

#include <gtest/gtest.h>

#include "chip/uart.hpp"
#include "model_fixture.hpp"
#include "parts/modem.hpp"

namespace vboard::testing {
namespace {

struct ModemOnUart : ModelFixture, ::testing::Test {
    Uart uart{5, clock, irq, &log};
    CloudService cloud{clock, log, CloudConfig{"api.example.net", "ABCDEFGH12345678"}};
    Modem modem{clock, uart, log, &cloud};
    std::string got;          // what the "firmware" read from UARTDR
    std::vector<Cycle> when;  // and when

    void set_up_port() {
        uart.write(Uart::IBRD, 8, 4);
        uart.write(Uart::FBRD, 44, 4);
        uart.write(Uart::LCRH, 0x60, 4);
        uart.write(Uart::CTL, 0x301, 4);
    }
    // Reads the receive register every 200 clocks, well inside one frame, as the handler would.
    // Each read schedules the next, so one read at a time waits in the clock's queue.
    void poll_from(Cycle start, Cycle until) {
        if (start >= until) return;
        clock.schedule_at(start, [this, start, until] {
            if ((uart.read(Uart::FR, 4) & Uart::FR_RXFE) == 0) {
                got += static_cast<char>(uart.read(Uart::DR, 4) & 0xFF);
                when.push_back(clock.now());
            }
            poll_from(start + 200, until);
        });
    }
    // Writes a line to UARTDR whenever the holding register has room.
    void send_line(const std::string& s) {
        for (char c : s) {
            while (uart.read(Uart::FR, 4) & Uart::FR_TXFF) run_for(100);
            uart.write(Uart::DR, static_cast<std::uint8_t>(c), 4);
        }
    }
};

TEST_F(ModemOnUart, PowerUpMessagesBeforeThePortIsOnAreLostAndAnswersArriveFrameByFrame) {
    run_to(cycles_from_ms(120));  // "RDY" went out at 100 ms to a port not yet set up
    set_up_port();
    poll_from(clock.now(), clock.now() + cycles_from_seconds(3));
    send_line("AT+CMGF=1\r");
    run_for(cycles_from_seconds(3));

    EXPECT_GT(uart.dropped_while_off(), 0u);
    EXPECT_EQ(uart.overruns(), 0u);
    // The answer (at about 125 ms) comes before the SIM messages (150 ms).
    EXPECT_EQ(got, "AT+CMGF=1\r\r\nOK\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n");
    ASSERT_EQ(modem.commands().size(), 1u);
    EXPECT_EQ(modem.commands()[0].line, "AT+CMGF=1");
    EXPECT_TRUE(modem.state().text_mode);
    // Back-to-back bytes of one line come one frame of the programmed rate apart.
    ASSERT_GE(when.size(), 3u);
    EXPECT_NEAR(static_cast<double>(when[2] - when[1]), static_cast<double>(uart.frame_cycles()), 200.0);
}

}  // namespace
}  // namespace vboard::testing
