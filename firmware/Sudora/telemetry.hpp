// Telemetry: the four characters of the cloud upload (run state, programme, wash stage, the
// remaining seconds as four digits), brought up to date at the end of every pass.
#pragma once

#include <stdint.h>

extern "C" {

extern volatile char field1;    // '0' + state.run_state
extern volatile char field2;    // '0' + state.mode (the programme)
extern volatile char field3;    // '0' + mode (the wash stage)
extern volatile char field4[5]; // state.time as four digits and a terminator
extern int32_t d0, d1, d2, d3;  // the decimal digits of state.time

// Pass step 12.
void telemetry_step(void);
// The four telemetry characters of the last whole pass (the time as four digits and a 0).
void telemetry_read(char* run, char* programme, char* stage, char* time);

}  // extern "C"
