/*
 * The timer interrupt only picks the next digit position, while the main loop splits the remaining
 * time and drives whichever position is current, so a late pass can skip one.
 */
#include "seven_segment.hpp"

#include "Peripheral_Init.hpp"
#include "interrupt_handlers.hpp"
#include "machine_state.hpp"
#include "loop_wake.hpp"
#include "tick_clock.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

extern "C" {
volatile int32_t digits_place;
int32_t timer_min;
int32_t timer_sec;
int32_t timer;
}

namespace {
// The time timer_min and timer_sec were last split from, once there is one.
int32_t split_time;
bool split_done;
}  // namespace

extern "C" void split_time_step(void) {
    const int32_t t = state.time;
    if (split_done && t == split_time) return;
    split_time = t;
    split_done = true;
    // With 754 s left this gives 12 and 34, so positions 0, 1 and 2 show 3, 2 and 1.
    timer_min = t / 60;
    timer_sec = t % 60;
}

extern "C" void Timer_7seg_handler(void) {
    const int32_t place = digits_place;
    // Cycles 0, 1, 2; a value out of range also falls back to 0.
    digits_place = place == 0 ? 1 : (place == 1 ? 2 : 0);
    tick_clock_advance();
    reg_write(TIMER1_BASE + GPTMICR, GPTMICR_TATOCINT);
    loop_wake();
}

extern "C" void seg7_step(void) {
    const int32_t place = digits_place;
    if (place == 0) {
        timer = timer_sec / 10;
        seg7Disp1(timer);
    } else if (place == 1) {
        timer = timer_min % 10;
        seg7Disp10(timer);
    } else if (place == 2) {
        timer = timer_min / 10;
        seg7Disp100(timer);
    }
}
