// Drives the LCD's and seven-segment display's shared pins (PB0-PB7, PA4-PA7) the way the
// firmware's register writes do, a few clocks apart, for part model tests.
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.hpp"
#include "core/pins.hpp"

namespace vboard::testing {

class SharedBusDriver {
public:
    // Clocks between two pin writes: about the instructions between two stores.
    static constexpr Cycle kStoreGap = 6;

    SharedBusDriver(Pins& pins, Scheduler& clock) : pins_(pins), clock_(clock) {}

    void port_b(std::uint8_t v) {
        for (std::uint8_t b = 0; b < 8; ++b)
            pins_.set_chip_drive(PinId{Port::B, b}, (v >> b) & 1 ? Drive::High : Drive::Low);
        step();
    }
    // Port A bits 7 to 4 (E, RS and the two lower digit selects), as the firmware's
    // read-modify-write leaves them.
    void port_a_high(std::uint8_t pattern) {
        for (std::uint8_t b = 4; b < 8; ++b)
            pins_.set_chip_drive(PinId{Port::A, b}, (pattern >> b) & 1 ? Drive::High : Drive::Low);
        step();
    }
    void wait_cycles(Cycle c) { clock_.advance_to(clock_.now() + c); }
    void wait_us(double us) { wait_cycles(cycles_from_us(us)); }

    // The driver's four write forms; `delay_us` is the wait after E goes low.
    static constexpr double kShort = 640.0 / 16 + 1.0 / 16;   // 641 clocks
    static constexpr double kLong = 26240.0 / 16 + 1.0 / 16;  // 26241 clocks
    void plain(std::uint8_t byte, double delay_us) {
        port_b(byte);
        port_a_high(0x00);
        wait_us(delay_us);
        port_a_high(0x80);
    }
    void framed(std::uint8_t byte) {
        port_a_high(0x80);
        port_b(byte);
        port_a_high(0x00);
        wait_us(kShort);
        port_a_high(0x80);
    }
    void shift_form(std::uint8_t byte) {
        port_a_high(0x80);
        port_b(byte);
        port_a_high(0x00);
        wait_us(kShort);
    }
    void data(std::uint8_t ch) {
        port_a_high(0xC0);
        port_b(ch);
        port_a_high(0x40);
        wait_us(kShort);
        port_a_high(0xC0);
    }
    // LCD_init's five instructions.
    void init_sequence() {
        plain(0x3C, kLong);
        plain(0x08, kShort);
        plain(0x01, kLong);
        plain(0x06, kShort);
        plain(0x0F, kShort);
    }
    // One redraw of the two frames.
    void redraw(const std::string& line1, const std::string& line2) {
        plain(0x80, kShort);
        for (char c : line1) data(static_cast<std::uint8_t>(c));
        framed(0xC0);
        for (char c : line2) data(static_cast<std::uint8_t>(c));
        framed(0x80);
    }

private:
    void step() { clock_.advance_to(clock_.now() + kStoreGap); }

    Pins& pins_;
    Scheduler& clock_;
};

inline const std::string kLcd1Template = "TMODE:______ DOOR:_____ DET:_ ";
inline const std::string kLcd2Template = "STATUS:________ MODE:_______ ER:_";

}  // namespace vboard::testing
