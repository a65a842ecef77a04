// Run control. Only the main loop makes these transitions; the handlers of run_interrupts.hpp
// only leave the requests (sw_command, resume) and the completion flag.
#include "run_control.hpp"

#include "actuators.hpp"
#include "lcd_driver.hpp"
#include "machine_state.hpp"
#include "modem_link.hpp"
#include "run_interrupts.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;
using namespace actuators;

extern "C" void start_actions(void) {
    // A completed wash leaves the LED white; clear it so the run LED blinks green again.
    led_off();
    state.door = 2;
    state.run_state = 1;
    blink = 1;
    wash_timer(true);
    blink_timer(true);
    motor_on();
    upload_timer(true);
    init_gprs();
    Command_msg(recipient_command, "Wash Start");
}

extern "C" void completion_step(void) {
    if (state.wash_complete != 1) return;
    blink = 0;
    led_white();
    Put_string();
    state.wash_complete = 0;
    motor_off();
    upload_timer(false);
    close_gprs();
    Command_msg(recipient_command, "Wash Complete");
}

extern "C" void pause_check(void) {
    if (sw_command != 1 || state.run_state != 1) return;
    blink = 0;
    state.run_state = 2;
    wash_timer(false);
    blink_timer(false);
    motor_off();
    Command_msg(recipient_command, "Wash Pause");
}

extern "C" void resume_check(void) {
    if (sw_command != 0 || state.run_state == 1 || resume != 1 || state.time == 0 ||
        state.door != 2 || state.detergent != 1) {
        return;
    }
    blink = 1;
    state.run_state = 1;
    wash_timer(true);
    blink_timer(true);
    motor_on();
    {
            Command_msg(recipient_command, "Wash Resume");
    }
    resume = 0;
}

extern "C" void abort_check(void) {
    if (abort_waiting != 0) {
        abort_waiting = 0;
        sw_command = 2;
    }
    if (sw_command != 2) return;
    close_gprs();
    state_reset(&state);
    timer_n = -1;
    error = 0;
    sw_command = 0;
    wash_timer(false);
    blink_timer(false);
    led_off();
    motor_off();
    resume = 0;
    blink = 0;
    upload_timer(false);
    Command_msg(recipient_command, "Wash Aborted");
}

// The compare value is the same for every stage; it is written only if the register ever held
// another one.
extern "C" void wash_stage_step(void) {
    mode = wash_stage(state.time, timer_n);
    if (reg_read(PWM1_BASE + PWM0CMPA) != 25) reg_write(PWM1_BASE + PWM0CMPA, 25);
}
