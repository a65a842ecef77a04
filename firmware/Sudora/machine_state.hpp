// The washer's state and the working values that several of the controller's modules share: the
// error code of the last console line, the minutes of the chosen programme and the wash stage.
// Every other module of the controller reads them from here; this one depends on nothing.
//
// C linkage throughout, so that the image's symbol table carries the plain names (the virtual
// board and its tests read and write these by name).
#pragma once

#include <stdint.h>

// The washer's state; one instance, `state`.
struct machine_state {
    int32_t power;          // always 0
    int32_t door;           // 0 open, 1 closed, 2 locked
    int32_t time;           // remaining wash time in seconds
    int32_t mode;           // programme: 0 none, 1 = 5 min, 2 = 15 min, 3 = 30 min
    int32_t detergent;      // 1 once loaded
    int32_t run_state;      // 0 idle, 1 running, 2 paused
    int32_t wash_complete;  // 1 from the last countdown tick until the loop has handled it
};

extern "C" {

extern volatile machine_state state;
extern int32_t timer_n;  // minutes of the programme (5, 15, 30), -1 with none chosen
extern int32_t error;    // error code of the last console line, shown as the ER digit
extern int32_t mode;     // the wash stage: 1 spin, 2 wash, 3 pre-wash (0 before the first pass)

void state_reset(volatile machine_state* s);

}  // extern "C"
