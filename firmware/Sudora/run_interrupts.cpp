// The run-time handlers. All three run at priority 5 and never preempt one another.
#include "run_interrupts.hpp"

#include "actuators.hpp"
#include "button_debounce.hpp"
#include "interrupt_handlers.hpp"
#include "loop_wake.hpp"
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
volatile int32_t abort_waiting;
}

extern "C" void Timer_main_handler(void) {
    reg_write(WTIMER0_BASE + GPTMICR, GPTMICR_TATOCINT);
    if (state.time != 0) {
        state.time = state.time - 1;
    } else if (state.run_state == 1) {
        reg_write(WTIMER0_BASE + GPTMCTL, 0);
        state.wash_complete = 1;
        state.run_state = 0;
        state.door = 1;
    }
    loop_wake();
}

namespace {

// A pause or resume asked for by the pause button that the loop will make in its next pass: an
// abort that comes before then waits for it, so that each press is a request of its own.
bool pause_button_request_due(int32_t command) {
    if (command == 1) return state.run_state == 1;
    return command == 0 && resume == 1 && state.run_state != 1 && state.time != 0 && state.door == 2 &&
           state.detergent == 1;
}

}  // namespace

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
        if (before == 2 || abort_waiting != 0) {
            presses_unacted = presses_unacted + 1;  // an abort is already on its way
        } else if (pause_button_request_due(before)) {
            abort_waiting = 1;  // the loop makes the pause or the resume first, then the abort
        } else {
            sw_command = 2;
        }
        change = 1;
    } else if (presses == 0x11) {
        presses_unacted = presses_unacted + 2;
    }
    const uint32_t readback = reg_read(gpio(GPIO_PORTF_BASE, GPIOICR));
    (void)readback;
    loop_wake();  // also for a bounce: the loop notes the contact as closed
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
