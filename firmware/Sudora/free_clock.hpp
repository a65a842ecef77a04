// The free-running clock of the controller (WTIMER3, read only): button debounce and the modem
// link's time both come from it.
#pragma once

#include <stdint.h>

extern "C" {
void free_clock_init(void);
// Clocks of 16 MHz since the clock started, modulo 2^32 (wraps after 268 s; every span measured
// on it is shorter, and each is measured as a difference).
uint32_t free_clock_now(void);
// Whole milliseconds since the clock started. It never wraps within a wash (49 days); main loop
// only, since it keeps the clocks left over from one call to the next.
uint32_t free_clock_ms(void);
}
