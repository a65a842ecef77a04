/*
 * Defines the one counter that the header's inline functions share.
 */
#include "tick_clock.hpp"

extern "C" {
volatile uint32_t tick_ms;
}
