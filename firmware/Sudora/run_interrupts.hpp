// The run-time handlers: the wash countdown (WTIMER0), the push-buttons (Port F) and the run
// LED's blink (TIMER3), and the requests and flags they share with run control. They only count,
// set flags and toggle the LED; run control acts on what they leave.
#pragma once

#include <stdint.h>

extern "C" {

extern volatile int32_t sw_command;  // 0 nothing / resume, 1 pause requested or paused, 2 abort
extern volatile int32_t resume;      // a paused wash is to resume
extern volatile int32_t change;      // a button was pressed: redraw the LCD at the end of the pass
extern volatile int32_t blink;       // the green LED toggles while it is 1 (run control writes it)
// Debounced presses that changed no request: both buttons at once, and a press while an abort
// was already pending.
extern volatile uint32_t presses_unacted;
// An abort pressed while a pause or resume of the pause button's was still to be made: the loop
// makes that first and then takes the abort (sw_command 2) in the same pass.
extern volatile int32_t abort_waiting;

}  // extern "C"
