// The controller's start-up and main loop, and with them every module header of the controller,
// so that a test or tool that drives the whole controller needs one include.
//
// Everything has C linkage so that the symbol table of the image carries the plain names (the
// virtual board and its tests read and write these globals by name). Globals that an interrupt
// handler shares with the loop are volatile and only ever accessed whole.
#pragma once

#include <stdint.h>

#include "console_line.hpp"
#include "lcd_driver.hpp"
#include "machine_state.hpp"
#include "modem_link.hpp"
#include "run_control.hpp"
#include "run_interrupts.hpp"
#include "serial_output.hpp"
#include "seven_segment.hpp"
#include "status_frame.hpp"
#include "telemetry.hpp"

extern "C" {

// Channel globals that the start-up fills in (the link's body is str_fin, modem_link.hpp).
extern volatile char char_enter;  // the byte sent after every modem command, 0x0D
// "api_key=" and the 16-character channel write key with its terminator, exactly: it is written
// once at start-up and never grows.
extern char str1[25];

void controller_startup(void);
void main_pass(void);
// Between passes: WFI until an interrupt, unless work is left for the next pass.
void sleep_until_work(void);
// Pass step 11: a redraw after a button press.
void button_redraw_step(void);
void EnableInterrupts(void);
void delayMs(int n);

}  // extern "C"
