/*
 * Drives the simulated terminal and motor meter through the chip models, advancing time by hand so
 * that results compare in exact clock cycles. Typed text travels through the UART to its data
 * register and interrupt line, and bytes written there come back as collected text. Edges on the
 * drive pin, from the PWM model or from outside, become period, duty and log events. Bytes move
 * after the UART is set up.
 */
#include <gtest/gtest.h>

#include "chip/pwm.hpp"
#include "chip/uart.hpp"
#include "model_fixture.hpp"
#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"

namespace vboard {
namespace {

using testing::ModelFixture;

struct TerminalTest : ModelFixture, ::testing::Test {
    Uart uart{0, clock, irq, &log};
    OperatorTerminal terminal{uart, clock, &log};
    void set_up_uart() {
        uart.write(Uart::IBRD, 8, 4);
        uart.write(Uart::FBRD, 44, 4);
        uart.write(Uart::LCRH, 0x60, 4);
        uart.write(Uart::CTL, 0x301, 4);
        uart.write(Uart::IM, 0x10, 4);
    }
};

TEST_F(TerminalTest, TypedBytesArriveOneFrameApart) {
    set_up_uart();
    terminal.type("go\r");
    std::string got;
    std::vector<Cycle> at;
    // Stepping one cycle at a time makes the recorded times exact. Reading DR lowers the line, so
    // the next wait ends with the next byte.
    for (int i = 0; i < 3; ++i) {
        while (!irq.level(5)) run_for(1);
        at.push_back(clock.now());
        got += static_cast<char>(uart.read(Uart::DR, 4));
    }
    EXPECT_EQ(got, "go\r");
    EXPECT_EQ(at, (std::vector<Cycle>{1390, 2780, 4170}));
    EXPECT_EQ(uart.overruns(), 0u);
    EXPECT_EQ(log.of_type("console_rx").size(), 3u);
}

TEST_F(TerminalTest, BytesTypedBeforeTheUartIsSetUpWaitAndAreNotLost) {
    terminal.type("ab");
    run_for(50'000);
    EXPECT_EQ(terminal.pending(), 2u);
    set_up_uart();
    // Worst case: the terminal has just tried the unready port, so a full retry interval passes
    // before two frames of 1390 cycles.
    const Cycle limit = clock.now() + OperatorTerminal::kIdlePortRetry + 2 * 1390;
    std::string got;
    while (clock.now() < limit && got.size() < 2) {
        run_for(1);
        if (irq.level(5)) got += static_cast<char>(uart.read(Uart::DR, 4));
    }
    EXPECT_EQ(got, "ab");
    EXPECT_EQ(terminal.pending(), 0u);
    EXPECT_EQ(uart.overruns(), 0u);
}

TEST_F(TerminalTest, ReaderTooSlowSeesAnOverrun) {
    set_up_uart();
    terminal.type("xyz");
    // x lands at 1390 and stays unread, so y at 2780 and z at 4170 find the receiver full and are
    // lost.
    run_for(3 * 1390);
    EXPECT_EQ(uart.overruns(), 2u);
    EXPECT_EQ(uart.read(Uart::DR, 4), std::uint32_t{'x'});
}

TEST_F(TerminalTest, WhatTheFirmwareSendsIsCollected) {
    set_up_uart();
    for (char c : std::string("ok\r\n")) {
        while (uart.read(Uart::FR, 4) & Uart::FR_TXFF) run_for(1);
        uart.write(Uart::DR, static_cast<std::uint8_t>(c), 4);
    }
    run_for(10'000);
    EXPECT_EQ(terminal.received(), "ok\r\n");
    EXPECT_EQ(terminal.take_received(), "ok\r\n");
    EXPECT_EQ(terminal.take_received(), "");
    const auto tx = log.of_type("console_tx");
    ASSERT_EQ(tx.size(), 4u);
    EXPECT_EQ(tx[0].fields["char"], "o");
    EXPECT_EQ(tx[3].fields["byte"], 10);
}

struct MotorTest : ModelFixture, ::testing::Test {
    std::uint32_t rcc = (1u << 20) | (0x7u << 17);
    Pwm pwm{clock, {}, [this] { return rcc; }};
    MotorDrive motor{pins, clock, &log};
    MotorTest() {
        // PD0 in its alternate function: the pin follows M1PWM0.
        pwm.on_output([this](int n, bool level) {
            if (n == 0) pins.set_chip_drive(MotorDrive::kDrive, level ? Drive::High : Drive::Low);
        });
        // Counting down from 50 to 0 takes 51 counts of 64 clocks (4 us at 16 MHz), 204 us in all.
        // The output goes high at the load and low at the compare value 25, so it is high for 25
        // counts, 100 us.
        pwm.write(Pwm::GEN0 + Pwm::G_LOAD, 50, 4);
        pwm.write(Pwm::GEN0 + Pwm::G_CMPA, 25, 4);
        pwm.write(Pwm::GEN0 + Pwm::G_GENA, 0x8C, 4);
        pins.set_chip_drive(MotorDrive::kDirB, Drive::High);
        pins.set_chip_drive(MotorDrive::kDirA, Drive::Low);
    }
    void start() {
        pwm.write(Pwm::GEN0 + Pwm::G_CTL, 1, 4);
        pwm.write(Pwm::ENABLE, 1, 4);
    }
    void stop() {
        pwm.write(Pwm::GEN0 + Pwm::G_CTL, 0, 4);
        pwm.write(Pwm::ENABLE, 0, 4);
    }
};

TEST_F(MotorTest, MeasuresPeriodDutyAndDirection) {
    EXPECT_FALSE(motor.running());
    EXPECT_TRUE(motor.pa3());
    EXPECT_FALSE(motor.pa2());
    start();
    run_for(cycles_from_ms(2));
    ASSERT_TRUE(motor.running());
    EXPECT_EQ(motor.period_cycles(), cycles_from_us(204));
    EXPECT_EQ(motor.high_cycles(), cycles_from_us(100));
    EXPECT_NEAR(motor.frequency_hz(), 4901.96, 0.01);
    EXPECT_NEAR(motor.duty(), 25.0 / 51.0, 1e-9);

    const auto events = log.of_type("motor");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().fields["running"], true);
    EXPECT_EQ(events.back().fields["pa3"], true);
}

TEST_F(MotorTest, StopIsSeenAndARestartMeasuresAfresh) {
    start();
    run_for(cycles_from_ms(2));
    stop();
    // 2 ms without an edge is nearly ten periods, long enough for the meter to report the motor as
    // stopped.
    run_for(cycles_from_ms(2));
    EXPECT_FALSE(motor.running());
    EXPECT_EQ(motor.frequency_hz(), 0.0);
    EXPECT_EQ(log.of_type("motor").back().fields["running"], false);
    start();
    run_for(cycles_from_ms(1));
    EXPECT_TRUE(motor.running());
    EXPECT_EQ(motor.period_cycles(), cycles_from_us(204));
    std::size_t running_events = 0;
    for (const auto& e : log.of_type("motor")) running_events += e.fields["running"] == true;
    EXPECT_EQ(running_events, 2u) << "one event per start, none per period";
}

// The clock jumps past an edge's due time before the edge is run. Exact results therefore need
// edges timed by when they were due, not by when they were handled.
TEST_F(MotorTest, EdgesRunLateAtInstructionBoundariesStillMeasureExactly) {
    start();
    // Events reached 1 to 7 cycles late, as a core's instruction boundaries fall.
    for (Cycle step = 1; clock.now() < cycles_from_ms(20); step = step % 7 + 1) {
        clock.set_now(clock.now() + step);
        clock.run_due();
    }
    ASSERT_TRUE(motor.running());
    EXPECT_EQ(motor.period_cycles(), cycles_from_us(204));
    EXPECT_EQ(motor.high_cycles(), cycles_from_us(100));
    EXPECT_DOUBLE_EQ(motor.frequency_hz(), 16e6 / 3264);
    EXPECT_DOUBLE_EQ(motor.duty(), 25.0 / 51.0);
    EXPECT_DOUBLE_EQ(log.of_type("motor").back().fields["frequency_hz"].get<double>(), 16e6 / 3264);
}

// A drive signal whose edges wander by a few cycles (a part driving PD0 from outside, at edges
// it chose): the meter gives the window's mean, and a changed signal opens a new window.
TEST_F(MotorTest, FrequencyAndDutyComeFromTheWholeWindow) {
    Cycle t = 1000;
    // Jitter shifts the rise alone; the fall and the next period's start stay on the nominal grid,
    // so it shortens the high time and does not add up.
    auto period = [&](Cycle length, Cycle high, Cycle jitter) {
        run_to(t + jitter);
        pins.set_external_drive(MotorDrive::kDrive, Drive::High);
        run_to(t + high);
        pins.set_external_drive(MotorDrive::kDrive, Drive::Low);
        t += length;
    };
    // The second entry and the closing rise have no jitter, so the measured span is exactly nine
    // periods, while the entries between sum to the 8 cycles missing from the high time.
    const Cycle jitter[] = {0, 0, 2, 1, 0, 2, 2, 0, 1, 0};
    for (Cycle j : jitter) period(3264, 1600, j);
    period(3264, 1600, 0);  // the rising edge that closes the tenth period
    ASSERT_TRUE(motor.running());
    // The first period is not measured; nine from the second rise (at 1000 + 3264) to the last
    // (at 1000 + 10 * 3264), whatever the single periods in between were.
    EXPECT_DOUBLE_EQ(motor.frequency_hz(), 9 * 16e6 / (9 * 3264));
    EXPECT_NEAR(motor.duty(), (9 * 1600.0 - 8) / (9 * 3264), 1e-12);  // the rises' jitter, 8 cycles
    const std::size_t events = log.of_type("motor").size();

    // Twice the frequency: the window starts again with the new signal, and that is reported.
    for (int i = 0; i < 6; ++i) period(1632, 800, 0);
    // An old 3264-cycle period left in the window would pull the mean below 9803.9 Hz.
    EXPECT_DOUBLE_EQ(motor.frequency_hz(), 16e6 / 1632);
    EXPECT_DOUBLE_EQ(motor.duty(), 800.0 / 1632);
    ASSERT_GT(log.of_type("motor").size(), events);
    EXPECT_NEAR(log.of_type("motor").back().fields["frequency_hz"].get<double>(), 16e6 / 1632, 1e-9);
}

}  // namespace
}  // namespace vboard
