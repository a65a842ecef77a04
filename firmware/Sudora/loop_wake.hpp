// How an interrupt handler tells the main loop that it brought work: the loop sleeps (WFI) when
// a pass finds nothing to do, and looks at this flag with interrupts masked just before it
// sleeps, so work brought by a handler that ran after the pass's own look is never slept over.
#pragma once

#include <stdint.h>

extern "C" {

extern volatile uint32_t loop_work;  // nonzero: a handler brought work since the pass began

// Called by a handler after it has left its flags and data for the loop.
inline void loop_wake(void) { loop_work = 1; }

}  // extern "C"
