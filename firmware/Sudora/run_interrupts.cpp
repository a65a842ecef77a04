// The run-time handlers. All three run at priority 5 and never preempt one another.
#include "run_interrupts.hpp"

#include "actuators.hpp"
#include "button_debounce.hpp"
#include "interrupt_handlers.hpp"
#include "machine_state.hpp"
#include "tick_clock.hpp"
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
volatile uint32_t presses_unacted;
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

// A press is what the debounce says it is: the first edge of a contact that had been open for a
// while. A bounce never acts, and never hides the other button's press that came with it in the
// same interrupt. Two real presses in one interrupt ("at once": both first edges flagged before
// the handler could read them, so within one interrupt latency of each other) keep the rule of
// the two flags: neither acts. Presses that act on nothing are counted in presses_unacted.
extern "C" void Switch_handler(void) {
    const uint32_t edges = reg_read(gpio(GPIO_PORTF_BASE, GPIOMIS)) & 0x11;
    reg_write(gpio(GPIO_PORTF_BASE, GPIOICR), 0x11);
    const uint32_t presses = button_presses(edges, tick_clock_ms());
    if (presses == 0x01) {
        const int32_t before = sw_command;
        if (before == 0) {
            sw_command = 1;
        } else if (before == 1) {
            sw_command = 0;
            resume = 1;
        } else {
            presses_unacted = presses_unacted + 1;  // the pending abort stays
        }
        change = 1;
    } else if (presses == 0x10) {
        const int32_t before = sw_command;
        // A repeated abort, or a pause of the running wash that the loop has not made yet, is
        // folded into this abort.
        if (before == 2 || (before == 1 && state.run_state == 1)) presses_unacted = presses_unacted + 1;
        sw_command = 2;
        change = 1;
    } else if (presses == 0x11) {
        presses_unacted = presses_unacted + 2;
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
