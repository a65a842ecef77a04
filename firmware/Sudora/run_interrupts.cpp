// The run-time handlers. All three run at priority 5 and never preempt one another.
#include "run_interrupts.hpp"

#include "actuators.hpp"
#include "button_debounce.hpp"
#include "interrupt_handlers.hpp"
#include "machine_state.hpp"
#include "modem_link.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;
using actuators::LED_BITS;
using actuators::LED_GREEN;
using actuators::portf_data;

extern "C" {
volatile int32_t sw_command;
volatile int32_t resume;
volatile int32_t change;
volatile int32_t blink;
}

extern "C" void Timer_main_handler(void) {
    reg_write(WTIMER0_BASE + GPTMICR, GPTMICR_TATOCINT);
    if (state.time != 0) {
        state.time = state.time - 1;
        return;
    }
    if (state.run_state == 1) {
        reg_write(WTIMER0_BASE + GPTMCTL, 0);
        state.wash_complete = 1;
        state.run_state = 0;
        state.door = 1;
    }
}

extern "C" void Switch_handler(void) {
    const uint32_t edges = reg_read(gpio(GPIO_PORTF_BASE, GPIOMIS)) & 0x11;
    reg_write(gpio(GPIO_PORTF_BASE, GPIOICR), 0x11);
    // A bounce of a contact is no press; both flags in one interrupt still change nothing.
    const uint32_t presses = button_presses(edges, modem_clock_now());
    const uint32_t pending = edges == 0x11 ? edges : presses;
    if (pending == 0x01) {
        const int32_t before = sw_command;
        if (before == 0) {
            sw_command = 1;
        } else if (before == 1) {
            sw_command = 0;
            resume = 1;
        }
        change = 1;
    } else if (pending == 0x10) {
        sw_command = 2;
        change = 1;
    }
    const uint32_t readback = reg_read(gpio(GPIO_PORTF_BASE, GPIOICR));
    (void)readback;
}

extern "C" void Timer_LED_handler(void) {
    if (blink == 1) {
        const uint32_t led = reg_read(portf_data()) & LED_BITS;
        if (led == 0) {
            reg_write(portf_data(), (reg_read(portf_data()) & ~LED_BITS) | LED_GREEN);
        } else if (led == LED_GREEN) {
            reg_clear_bits(portf_data(), LED_BITS);
        }
    }
    reg_write(TIMER3_BASE + GPTMICR, GPTMICR_TATOCINT);
}
