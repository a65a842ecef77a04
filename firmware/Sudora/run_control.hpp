// Run control: the transitions of a wash (start, pause, resume, abort, completion), each with
// its actuators, timers and text message, and the wash stage computed in every pass.
#pragma once

#include <stdint.h>

// The wash stage from the remaining time T (seconds) and the programme's minutes M: 1 (spin)
// below 0.3 M minutes, 2 (wash) below 0.8 M minutes, 3 (pre-wash) from there up, at T 0 and with
// no programme. T exactly at the spin threshold counts as spin, so the spin lasts exactly 0.3 M
// minutes. In seconds the thresholds are 18 M and 48 M, whole numbers: no fractions, so no
// floating point. (Worked out in double precision as (M x 0.3) x 60 they come out exactly so for
// every M that timer_n can hold, -1, 5, 15 and 30; for some others, 3 for one, they do not.)
constexpr int32_t wash_stage(int32_t t, int32_t m) {
    const int32_t a = 18 * m;
    const int32_t b = 48 * m;
    if (t > 0 && t < a) return 1;
    if (t > a && t < b) return 2;
    if (t > 0 && t == a) return 1;
    return 3;
}

extern "C" {

// The start actions, once the "start" line's preconditions hold.
void start_actions(void);
// Pass steps 2 to 5: completion (when no line was taken), pause, resume and abort.
void completion_step(void);
void pause_check(void);
void resume_check(void);
void abort_check(void);
// Pass step 8: the wash stage into `mode`, and the motor's compare value.
void wash_stage_step(void);

}  // extern "C"
