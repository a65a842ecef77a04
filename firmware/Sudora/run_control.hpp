// Run control: the transitions of a wash (start, pause, resume, abort, completion), each with
// its actuators, timers and text message, and the wash stage computed in every pass.
#pragma once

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
