// The controller's millisecond count: the digit timer (TIMER1, 1 ms) moves it on at every tick,
// so any module can measure time in milliseconds without a timer of its own and without polling
// one. It runs from the end of the LCD's initialisation on (the digit timer's first start) and
// wraps after 49 days; compare times by difference.
#pragma once

#include <stdint.h>

extern "C" {

extern volatile uint32_t tick_ms;  // milliseconds counted by the digit timer

// Called by the digit timer's handler once a tick.
inline void tick_clock_advance(void) { tick_ms = tick_ms + 1; }
inline uint32_t tick_clock_ms(void) { return tick_ms; }

}  // extern "C"
