// What the chip and part models cost in host time, per simulated second, without a CPU core:
// the motor's drive signal (PWM1 generator 0 through the pins into the motor meter), the LCD
// taking redraws, the seven-segment display watching a multiplexed loop, and the console frames
// through UART0. Prints one line per case; bench/README.md records the figures.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "chip/pwm.hpp"
#include "chip/uart.hpp"
#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/irq.hpp"
#include "core/pins.hpp"
#include "parts/hd44780_lcd.hpp"
#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"
#include "parts/seven_segment_display.hpp"

namespace {

using namespace vboard;

// Stands in for the interrupt controller: with no CPU core to interrupt, level changes raised by a
// model are dropped.
struct NullIrq final : IrqSink {
    void set_irq_level(int, bool) override {}
};

// The clock must stay the first member, because pins and log are built with a reference to it.
// Each case declares its Rig before its models, so the models are destroyed first.
struct Rig {
    Scheduler clock;
    Pins pins{clock};
    EventLog log{clock};
    NullIrq irq;
};

double wall_seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The cost is wall microseconds per simulated millisecond: 0.02 wall s for 20 simulated s is
// 20,000 us over 20,000 ms, or 1.00.
void report(const char* what, double sim_s, double wall_s, std::size_t events) {
    std::printf("%-44s %6.1f sim s  %8.4f wall s  %8.2f us/sim ms  %zu log events\n", what, sim_s, wall_s,
                wall_s * 1e6 / (sim_s * 1e3), events);
}

// Sets all eight pins one after another, bit 0 first, even those that keep their level, with no
// simulated time passing between them.
void drive_port_b(Pins& pins, std::uint8_t v) {
    for (std::uint8_t b = 0; b < 8; ++b) pins.set_chip_drive(PinId{Port::B, b}, (v >> b) & 1 ? Drive::High : Drive::Low);
}
// Here "high" means the upper half of the port: bits 4 to 7 of v go to the pins of the same
// number, and bits 0 to 3 are ignored.
void drive_port_a_high(Pins& pins, std::uint8_t v) {
    for (std::uint8_t b = 4; b < 8; ++b) pins.set_chip_drive(PinId{Port::A, b}, (v >> b) & 1 ? Drive::High : Drive::Low);
}

void motor_signal() {
    Rig r;
    Pwm pwm{r.clock, {}, [] { return (1u << 20) | (7u << 17); }};
    MotorDrive motor{r.pins, r.clock, &r.log};
    // Connected before the registers are written, so that no output change is missed. Only output
    // 0 reaches the motor's pin.
    pwm.on_output([&](int n, bool l) {
        if (n == 0) r.pins.set_chip_drive(MotorDrive::kDrive, l ? Drive::High : Drive::Low);
    });
    pwm.write(Pwm::GEN0 + Pwm::G_LOAD, 50, 4);
    // Half the load value of 50. The generator and then the output are enabled only after the
    // load, compare and action values are in place.
    pwm.write(Pwm::GEN0 + Pwm::G_CMPA, 25, 4);
    pwm.write(Pwm::GEN0 + Pwm::G_GENA, 0x8C, 4);
    pwm.write(Pwm::GEN0 + Pwm::G_CTL, 1, 4);
    pwm.write(Pwm::ENABLE, 1, 4);
    const double sim = 20;
    const double w = wall_seconds([&] { r.clock.advance_to(cycles_from_seconds(sim)); });
    report("motor drive: PWM 4.9 kHz -> pins -> meter", sim, w, r.log.events().size());
}

void lcd_redraws() {
    Rig r;
    Hd44780Lcd lcd{r.pins, r.clock, &r.log};
    const std::string l1 = "TMODE:______ DOOR:_____ DET:_ ", l2 = "STATUS:________ MODE:_______ ER:_";
    auto step = [&] { r.clock.advance_to(r.clock.now() + 6); };
    // At 16 cycles a microsecond this is about 40 us, enough for an HD44780 to carry out an
    // ordinary write.
    auto wait = [&] { r.clock.advance_to(r.clock.now() + 641); };
    // Sends a character: port A bit 6 stays high while bit 7 falls after port B is set, and an
    // HD44780 takes the byte on that falling edge.
    auto data = [&](char c) {
        drive_port_a_high(r.pins, 0xC0); step();
        drive_port_b(r.pins, static_cast<std::uint8_t>(c)); step();
        drive_port_a_high(r.pins, 0x40); step();
        wait();
        drive_port_a_high(r.pins, 0xC0); step();
    };
    // The same strobe with bit 6 low, which marks the byte as a command.
    auto framed = [&](std::uint8_t b) {
        drive_port_a_high(r.pins, 0x80); step();
        drive_port_b(r.pins, b); step();
        drive_port_a_high(r.pins, 0x00); step();
        wait();
        drive_port_a_high(r.pins, 0x80); step();
    };
    r.clock.advance_to(cycles_from_ms(20));
    framed(0x38);
    framed(0x0F);
    const int redraws = 2000;  // one a second for over half an hour of the controller's life
    const double w = wall_seconds([&] {
        // Redraws follow back to back, without an idle second between them. Each is 30 + 33
        // characters and 4 commands, so 67 writes of 665 cycles, about 2.8 ms simulated.
        for (int i = 0; i < redraws; ++i) {
            framed(0x80);
            for (char c : l1) data(c);
            framed(0xC0);
            for (char c : l2) data(c);
            framed(0x80);
            framed(0x18);
        }
    });
    std::printf("%-44s %6d redraws  %8.4f wall s  %8.2f us/redraw   %zu log events, %zu writes\n",
                "LCD: redraw + shift through the pins", redraws, w, w * 1e6 / redraws, r.log.events().size(),
                lcd.writes().size());
}

void seg7_multiplex() {
    Rig r;
    SevenSegmentDisplay seg7{r.pins, r.clock, &r.log};
    // Stored from the last digit backwards: entry 0 is the 3, entry 1 the 2 with bit 7 added for
    // its point.
    const std::uint8_t codes[3] = {0x4F, 0x5B | 0x80, 0x06};  // " 12.3"
    const double sim = 5;
    const Cycle end = cycles_from_seconds(sim);
    const double w = wall_seconds([&] {
        while (r.clock.now() < end) {  // a main-loop pass every 25 us
            // Each digit is held for 16,000 cycles (1 ms), or 40 passes that drive the same levels
            // again. At cycle 16,400 the place is 1, which selects port A bit 5.
            const int place = static_cast<int>((r.clock.now() / 16'000) % 3);
            drive_port_a_high(r.pins, static_cast<std::uint8_t>(0x10 << place));
            drive_port_b(r.pins, codes[place]);
            r.clock.advance_to(r.clock.now() + 400);
        }
    });
    report("seven-segment: 3-digit multiplex, 25 us passes", sim, w, r.log.events().size());
    std::printf("  reads \"%s\"\n", seg7.text().c_str());
}

void console_frames() {
    Rig r;
    Uart uart{0, r.clock, r.irq, &r.log};
    OperatorTerminal terminal{uart, r.clock, &r.log};
    uart.write(Uart::IBRD, 8, 4);
    uart.write(Uart::FBRD, 44, 4);
    uart.write(Uart::LCRH, 0x60, 4);
    uart.write(Uart::CTL, 0x301, 4);
    const int bytes = 100'000;
    // Queued before timing starts, so only the delivery is measured.
    for (int i = 0; i < bytes; ++i) terminal.type_byte(static_cast<std::uint8_t>('a' + i % 26));
    const double w = wall_seconds([&] {
        while (terminal.pending() > 0) {
            // One frame: 10 bits of 16 x (8 + 44/64) cycles is 1,390. The read after it takes the
            // received byte, as no firmware is there to empty the receiver before the next one.
            r.clock.advance_to(r.clock.now() + 1390);
            uart.read(Uart::DR, 4);
        }
    });
    std::printf("%-44s %6d bytes   %8.4f wall s  %8.2f us/byte      %zu log events\n",
                "console: typed bytes through UART0", bytes, w, w * 1e6 / bytes, r.log.events().size());
}

}  // namespace

int main() {
    motor_signal();
    lcd_redraws();
    seg7_multiplex();
    console_frames();
    return 0;
}
