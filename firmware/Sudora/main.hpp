// The controller module: machine state, main loop and its steps, console interpreter, run
// control, status frames, LCD driver, seven-segment step and the modem link.
//
// Everything here has C linkage so that the symbol table of the image carries the plain names
// (the virtual board and its tests read and write these globals by name). Globals that an
// interrupt handler shares with the loop are volatile and only ever accessed whole.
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

// What the line section did with the console line of this pass.
enum line_outcome : int32_t { LINE_NONE = 0, LINE_ACCEPTED = 1, LINE_REJECTED = 2 };

// Outcome of a bounded modem wait.
enum modem_wait : int32_t {
    MODEM_WAIT_DONE = 0,     // the awaited byte came
    MODEM_WAIT_ERROR = 1,    // the modem answered ERROR (+CME ERROR, +CMS ERROR)
    MODEM_WAIT_TIMEOUT = 2,  // the bound ran out; the flag is made ready for the next exchange
    MODEM_WAIT_SKIP = 3,     // an upload step gives up within its cap: skip its remaining steps
};

// The bearer and HTTP service the uploads need.
enum link_status : int32_t {
    LINK_DOWN = 0,    // not set up (before a wash, after its teardown)
    LINK_UP = 1,      // every set-up command was answered OK
    LINK_FAILED = 2,  // a set-up command failed: the loop repeats the set-up during the wash
};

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
extern volatile int32_t wait_for_command;
extern volatile int32_t wait_for_msg;
extern volatile int32_t wait_for_dld;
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
extern volatile uint32_t lcd_delay_uses;   // counts uses of the LCD delay timer
extern volatile int32_t modem_silent;      // a modem wait ran out; any modem byte clears it
extern volatile int32_t prompt_expected;   // a message command is waiting for its "> "
extern volatile int32_t modem_error;       // "ERROR" came since the last command went out
extern volatile int32_t upload_context;    // an upload handler is running its modem steps
extern volatile int32_t main_exchange;     // the main loop is inside a modem exchange (depth)
extern volatile int32_t answer_owner;      // 1 if the awaited answer belongs to an upload step
extern volatile uint32_t answer_sent_at;   // modem clock when that command went out
extern volatile uint32_t answer_bound;     // how long its answer may take, in clocks
extern volatile int32_t upload_body_sent;  // this chain's body reached the modem
extern volatile int32_t uploads_skipped;   // upload steps skipped to keep exchanges whole
extern volatile int32_t modem_configured;  // the start-up settings were all answered OK
extern volatile int32_t link_state;        // the bearer and HTTP set-up: a link_status value
extern volatile uint32_t link_failed_at;   // modem clock of the last failed set-up
extern volatile uint32_t console_copies_dropped;  // modem bytes left out of the console copy
extern volatile uint32_t modem_errors_seen;       // "ERROR"s received, counting up
extern volatile uint32_t modem_results_seen;      // result codes ("OK" and "ERROR"s) received
extern volatile uint32_t echo_mismatches;         // command echoes that differed from the command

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

// ---- modem link ------------------------------------------------------------------------------
void modem_clock_init(void);
uint32_t modem_clock_now(void);
void send_command(const char* cmd);
void send_command1(const char* cmd);
void Command(const char* cmd);
void Command2(const char* cmd);
void Command_dld(const char* cmd);
void Command_msg(const char* cmd, const char* msg);
void send_msg(const char* msg);
void init_gprs(void);
// Sends the start-up settings (echo on, full function, text mode); true if all were answered OK.
bool configure_modem(bool stop_at_failure);
void modem_link_step(void);
// Sends the next byte waiting for the console, and a pending ESC for the modem, if their
// transmitters take it now; never waits. The main loop and every wait of the controller call it.
void console_drain(void);

}  // extern "C"

// Recipient command and texts, shared with the tests.
extern const char recipient_command[];
extern const char url_command[];
extern const char apn_command[];
