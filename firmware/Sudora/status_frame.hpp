// The two LCD status frames: their templates, and the render step that writes the machine state
// into their fields. The LCD driver (lcd_driver.hpp) sends them; nothing here touches hardware.
#pragma once

#include <stdint.h>

extern "C" {

extern char LCD1[40];  // first LCD line: programme, door, detergent
extern char LCD2[40];  // second LCD line: run state, wash stage, error digit

// Copies both templates, with their terminators, into the frames.
void frames_init(void);
// Writes the machine state into the frames' fields (pass step 10).
void render_step(void);

}  // extern "C"
