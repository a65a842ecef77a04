// The controller module: machine state, main loop and its steps, console interpreter, run
// control, status frames, LCD driver, seven-segment step and serial output; the modem link's
// interface is modem_link.hpp, included here.
//
// Everything here has C linkage so that the symbol table of the image carries the plain names
// (the virtual board and its tests read and write these globals by name). Globals that an
// interrupt handler shares with the loop are volatile and only ever accessed whole.
#pragma once

#include <stdint.h>

#include "modem_link.hpp"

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

// What the line section did with the console line of this pass.
enum line_outcome : int32_t { LINE_NONE = 0, LINE_ACCEPTED = 1, LINE_REJECTED = 2 };

inline constexpr int32_t LINE_CAPACITY = 29;  // characters of `str` before its terminator
inline constexpr int32_t ARG_CAPACITY = 5;    // characters of `sub_str` ("close")

extern "C" {

// ---- machine state and the module's globals ------------------------------------------------
extern volatile machine_state state;
extern volatile int32_t enter_pressed;
extern volatile int32_t digits_place;
extern volatile int32_t next_instr_rdy;
extern volatile int32_t sw_command;  // 0 nothing / resume, 1 pause requested or paused, 2 abort
extern volatile int32_t blink;
extern volatile int32_t resume;
extern volatile int32_t change;
extern volatile char str[30];
extern char LCD1[40];
extern char LCD2[40];
extern volatile char char_enter;
extern int32_t mode;  // the wash stage: 1 spin, 2 wash, 3 pre-wash
extern char str_fin[100];
extern volatile char field1;
extern volatile char field2;
extern volatile char field3;
extern volatile char field4[5];
extern char str1[100];

// ---- the loop's working values ---------------------------------------------------------------
extern int32_t timer_n;
extern int32_t error;
extern char sub_str[ARG_CAPACITY + 1];
extern int32_t len;
extern int32_t timer_min;
extern int32_t timer_sec;
extern int32_t timer;
extern int32_t d0, d1, d2, d3;

// ---- additions of this controller ------------------------------------------------------------
extern volatile int32_t line_overflow;     // the console line lost characters: rejected with 5
extern volatile uint32_t console_copies_dropped;  // modem bytes left out of the console copy

// ---- machine state and loop -----------------------------------------------------------------
void state_reset(volatile machine_state* s);
void controller_startup(void);
void main_pass(void);
int32_t line_section(void);
void completion_step(void);
void pause_check(void);
void resume_check(void);
void abort_check(void);
void scroll_step(void);
void split_time_step(void);
void wash_stage_step(void);
void seg7_step(void);
void render_step(void);
void button_redraw_step(void);
void telemetry_step(void);
void start_actions(void);
void EnableInterrupts(void);
void delayMs(int n);

// ---- LCD driver ------------------------------------------------------------------------------
void start_lcd_delay(int sel);
void LCD_init(void);
void Put_string(void);

// ---- serial output -------------------------------------------------------------------------
// Sends the next byte waiting for the console and for the modem, if their transmitters take it
// now; never waits. The main loop, the LCD waits and every put call it.
void console_drain(void);
// UART5_handler's copy of a modem byte for the console (dropped, and counted, when full).
void console_copy_modem_byte(unsigned char b);
// The modem link's bytes for the modem, in order (main loop only).
void modem_tx_put(unsigned char b);
bool modem_tx_idle(void);

// The four telemetry characters of the last whole pass (the time as four digits and a 0).
void telemetry_read(char* run, char* programme, char* stage, char* time);

}  // extern "C"

