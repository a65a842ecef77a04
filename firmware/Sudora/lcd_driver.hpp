// Character LCD driver: data on PB0-PB7, RS on PA6, E on PA7 (shared with the seven-segment
// display's lines); the module is only written, every byte followed by a fixed wait on the LCD
// delay timer (TIMER0). The scroll timer (TIMER2) asks for a redraw and a shift once a second.
#pragma once

#include <stdint.h>

extern "C" {

extern volatile int32_t next_instr_rdy;  // a redraw and shift is due (set by the scroll timer)

// Waits the long delay (sel 1, 26240 + 1 clocks) or the short one (else, 640 + 1 clocks).
void start_lcd_delay(int sel);
void LCD_init(void);
// One redraw: both status frames to the LCD.
void Put_string(void);
// Pass step 6: when the scroll timer asked for it, a redraw and one shift left.
void scroll_step(void);

}  // extern "C"
