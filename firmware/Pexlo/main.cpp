// Pexlo: blinks the RGB LED, 500 ms on and 500 ms off, in a colour chosen by the two buttons.
// PF1 red, PF2 blue, PF3 green (active high); buttons to ground on PF0 and PF4 with pull-ups,
// so a pressed button reads 0. No interrupt, no timer, no library call: delayMs is the only
// time base.
#include <stdint.h>

#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

extern "C" void delayMs(int32_t n);

namespace {
constexpr uint32_t kPortF = GPIO_PORTF_BASE;
constexpr uint32_t kLedPins = 0x0E;     // PF1-PF3
constexpr uint32_t kButtonPins = 0x11;  // PF0, PF4
constexpr uint32_t kRed = 0x02;
constexpr uint32_t kBlue = 0x04;
constexpr uint32_t kGreen = 0x08;
constexpr uint32_t kWhite = 0x0E;
}  // namespace

// Busy-waits about n milliseconds at 16 MHz; touches no hardware; n <= 0 returns at once.
//
// A millisecond is 3180 passes that do nothing, run ten at a time: each turn of the inner loop
// is 48 nops and the loop's own count-and-branch, 50 to 52 cycles, so 318 turns take about
// 16,000 cycles. Grouping the passes keeps the time within a few per cent both on the chip,
// where a taken branch costs 2 to 4 cycles, and on a core that counts one cycle per
// instruction: 15,900 cycles a millisecond counted per instruction, 16,536 with a taken branch
// of 3 cycles.
// The asm keeps the compiler from deleting the loop.
extern "C" void delayMs(int32_t n) {
    constexpr int32_t kPassesPerMs = 3180;
    constexpr int32_t kPassesPerTurn = 10;
    for (int32_t i = 0; i < n; i++) {
        for (int32_t j = 0; j < kPassesPerMs; j += kPassesPerTurn) {
            __asm volatile(".rept 48\n\tnop\n\t.endr");
        }
    }
}

int main(void) {
    reg_set_bits(SYSCTL_RCGC2, 0x20);            // clock for Port F
    reg_write(gpio(kPortF, GPIOLOCK), GPIO_LOCK_KEY);
    reg_write(gpio(kPortF, GPIOCR), 0x01);       // commit PF0
    reg_write(gpio(kPortF, GPIODIR), kLedPins);  // PF1-PF3 out, PF0/PF4 in
    reg_write(gpio(kPortF, GPIODEN), kLedPins | kButtonPins);
    reg_write(gpio(kPortF, GPIOPUR), kButtonPins);

    for (;;) {
        // Read at the start of the lit half, while the LED bits are 0: only the buttons vary.
        const uint32_t value = reg_read(gpio(kPortF, GPIODATA));
        if (value == 0x11) {
            reg_write(gpio(kPortF, GPIODATA), kRed);    // no button
        } else if (value == 0x01) {
            reg_write(gpio(kPortF, GPIODATA), kBlue);   // PF4 pressed
        } else if (value == 0x10) {
            reg_write(gpio(kPortF, GPIODATA), kGreen);  // PF0 pressed
        } else if (value == 0x00) {
            reg_write(gpio(kPortF, GPIODATA), kWhite);  // both pressed
        }
        delayMs(500);
        reg_write(gpio(kPortF, GPIODATA), 0);  // LED off
        delayMs(500);
    }
}
