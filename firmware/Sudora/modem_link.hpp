// The modem link: one exchange engine between the controller and the GSM/GPRS modem on UART5.
//
// Nothing here waits. Run control and the upload timers hand the engine what they want (a text
// message, the bearer up or down, an upload); the main loop steps the engine once a pass; the
// UART5 receive handler reads the modem's output a line at a time and hands the engine the
// answers it recognises. One command line, message text or request body is on its way at a
// time: the next goes out once the answer to the one before has come, or its bound has run out
// and the modem counts as silent.
#pragma once

#include <stdint.h>

// The bearer and HTTP service the uploads need.
enum link_status : int32_t {
    LINK_DOWN = 0,    // not set up (before a wash, after its teardown, after a modem restart)
    LINK_UP = 1,      // every set-up command was answered OK
    LINK_FAILED = 2,  // a set-up command failed: set up again LINK_RETRY_MS later
};

// What the engine is doing (`modem_activity`), for tests and tools.
enum modem_activity_kind : int32_t {
    ACTIVITY_NONE = 0,
    ACTIVITY_PROBE = 1,          // "AT" to a silent modem
    ACTIVITY_SETTINGS = 2,       // the start-up settings
    ACTIVITY_TEARDOWN = 3,       // HTTP service off, GPRS detached
    ACTIVITY_BEARER = 4,         // GPRS attach, bearer and HTTP service set-up
    ACTIVITY_MESSAGE = 5,        // one text message
    ACTIVITY_UPLOAD_DATA = 6,    // echo off, request data announced, body
    ACTIVITY_UPLOAD_ACTION = 7,  // echo on, POST
};

inline constexpr int32_t MESSAGE_BACKLOG = 8;       // messages waiting at most
inline constexpr int32_t MESSAGE_TRIES = 5;         // refusals (ERROR) before one is given up
inline constexpr uint32_t LINK_RETRY_MS = 10000;    // failed set-up to its repeat
inline constexpr uint32_t MESSAGE_RETRY_MS = 10000; // refused message to its next try
inline constexpr uint32_t PROBE_INTERVAL_MS = 5000; // silent modem: one "AT" this often

extern "C" {

// ---- state, readable by symbol -------------------------------------------------------------
extern volatile int32_t wait_for_command;  // 1 while a command line's answer is awaited
extern volatile int32_t wait_for_msg;      // 1 from the "> " prompt until the text has gone
extern volatile int32_t wait_for_dld;      // 2 from "DOWNLOAD" until the body has gone
extern volatile int32_t modem_silent;      // a bound ran out; cleared by a whole line from the modem
extern volatile int32_t modem_configured;  // the start-up settings were all answered OK
extern volatile int32_t link_state;        // a link_status value
extern volatile uint32_t link_failed_at;   // modem clock of the last failed set-up
extern volatile int32_t modem_activity;    // a modem_activity_kind value
extern volatile int32_t messages_waiting;  // messages not yet delivered
extern volatile uint32_t messages_sent;    // messages the modem confirmed
extern volatile uint32_t messages_dropped; // given up: backlog full, or refused MESSAGE_TRIES times
extern volatile uint32_t messages_unconfirmed;  // text handed over, its confirmation never came
extern volatile uint32_t uploads_posted;   // POSTs the modem accepted
extern volatile uint32_t uploads_skipped;  // ticks whose upload could not go out in their 30 s
extern volatile uint32_t modem_restarts;   // restarts recognised from the modem's power-up lines
extern volatile uint32_t modem_errors_seen;   // "ERROR" result codes received
extern volatile uint32_t modem_results_seen;  // final result codes received
extern volatile uint32_t echo_mismatches;     // command echoes that differed from the command
extern volatile uint32_t modem_lines_lost;    // answers the engine had no room for

// ---- entry points ------------------------------------------------------------------------------
// Start-up values; the engine sends the start-up settings at its first step.
void modem_link_reset(void);
// One step of the engine: takes the answers that came, ends a wait whose bound ran out, and
// puts the next line on its way when the modem is free. Called once a pass of the main loop.
void modem_link_step(void);
// A wash needs the bearer and HTTP service: set up as soon as the modem is free.
void init_gprs(void);
// The wash is over: end the HTTP service and detach from GPRS, after what was asked before.
void close_gprs(void);
// Queues a text message `msg` (a constant text) to the recipient of `cmd`.
void Command_msg(const char* cmd, const char* msg);

// The free-running clock that bounds every wait (WTIMER3, read only).
void modem_clock_init(void);
uint32_t modem_clock_now(void);

// Puts one command line (text and carriage return) on the modem's transmit ring.
void send_command(const char* cmd);
// Puts a message text and its Ctrl-Z on the modem's transmit ring.
void send_msg(const char* msg);

}  // extern "C"

// Recipient command and texts, shared with the tests.
extern const char recipient_command[];
extern const char url_command[];
extern const char apn_command[];
