/*
 * Defines the shared washer state; the reset zeroes its fields but not timer_n, error or mode.
 */
#include "machine_state.hpp"

extern "C" {
volatile machine_state state;
int32_t timer_n;
int32_t error;
int32_t mode;
}

extern "C" void state_reset(volatile machine_state* s) {
    s->power = 0;
    s->door = 0;
    s->time = 0;
    s->mode = 0;
    s->detergent = 0;
    s->run_state = 0;
    s->wash_complete = 0;
}
