/*
 * Holds the flag that handlers raise and each pass clears.
 */
#include "loop_wake.hpp"

extern "C" {
volatile uint32_t loop_work;
}
