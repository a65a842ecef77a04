// The seven-segment step of the main loop and the digit timer's handler: the remaining time as
// tens of minutes, minutes with the point, and tens of seconds, one position a millisecond. The
// drive functions themselves (seg7Disp1 and its sisters) are in Peripheral_Init.
#pragma once

#include <stdint.h>

extern "C" {

extern volatile int32_t digits_place;  // 0 position 1, 1 position 10, 2 position 100
extern int32_t timer_min;               // state.time / 60, every pass
extern int32_t timer_sec;               // state.time % 60, every pass
extern int32_t timer;                   // the digit shown in this pass

// Pass step 7: the remaining time in minutes and seconds.
void split_time_step(void);
// Pass step 9: drives the position that digits_place names.
void seg7_step(void);

}  // extern "C"
