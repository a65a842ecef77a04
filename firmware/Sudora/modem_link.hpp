// The modem link: everything the controller says to the GSM/GPRS modem on UART5.
//
// Each operation (the start-up settings, the bearer set-up, a text message, an upload, the
// teardown, the probe) is a script of steps in modem_scripts.hpp, run one at a time by one
// executor; one recovery path brings any modem state back to a known one. Nothing here waits:
// run control and the upload timers hand the link what they want, the main loop steps it, and
// UART5_handler reads the modem's output a line at a time.
//
// The link reaches the rest of the controller only through the five functions of its port
// below, which the controller provides, and reads none of the controller's globals.
#pragma once

#include <stdint.h>

// ---- the link's port: what it needs, provided by the controller ------------------------------
extern "C" {
uint32_t modem_port_ms(void);                  // a millisecond clock; only differences are used
void modem_port_put(unsigned char b);          // one byte for the modem, sent in order
bool modem_port_idle(void);                    // every byte put has gone to the modem
void modem_port_console(unsigned char b);      // a modem byte's copy for the console (UART5_handler)
// The four telemetry characters of the last whole pass (the time as four digits and a 0).
void modem_port_telemetry(char* run, char* programme, char* stage, char* time);
}

// The bearer and HTTP service the uploads need.
enum link_status : int32_t {
    LINK_DOWN = 0,    // not set up (before a wash, after its teardown, after a modem restart)
    LINK_UP = 1,      // every set-up command was answered OK
    LINK_FAILED = 2,  // a set-up command failed: set up again LINK_RETRY_MS later
};

// The operation under way (`modem_activity`).
enum modem_activity_kind : int32_t {
    ACTIVITY_NONE = 0,
    ACTIVITY_PROBE = 1,     // "AT" until a plain answer
    ACTIVITY_SETTINGS = 2,  // the start-up settings
    ACTIVITY_TEARDOWN = 3,  // HTTP service off, GPRS detached
    ACTIVITY_BEARER = 4,    // GPRS attach, bearer and HTTP service set-up
    ACTIVITY_MESSAGE = 5,   // one text message
    ACTIVITY_UPLOAD = 6,    // echo off, request data, body, POST
};

// What the link waits for (`link_waiting`).
enum link_wait_kind : int32_t {
    WAIT_NOTHING = 0,
    WAIT_ANSWER = 1,     // a final result code
    WAIT_PROMPT = 2,     // the text prompt "> "
    WAIT_DOWNLOAD = 3,   // the data prompt "DOWNLOAD"
    WAIT_POST_GATE = 4,  // the upload's action step and the cloud's spacing between POSTs
    WAIT_BOOT = 5,       // the modem's power-up report ("SMS Ready")
    WAIT_DATA_END = 6,   // a data entry nobody asked for runs out
    WAIT_ESCAPED = 7,    // a text entry nobody asked for was left with ESC
    WAIT_PROBE = 8,      // the next probe of a modem that gave no answer
    WAIT_TEXT_ECHO = 9,  // a message text's echo, before its Ctrl-Z goes
};

inline constexpr int32_t MESSAGE_BACKLOG = 8;        // messages waiting at most
inline constexpr int32_t MESSAGE_TRIES = 5;          // refusals before one is given up
inline constexpr uint32_t LINK_RETRY_MS = 10000;     // failed set-up to its repeat
inline constexpr uint32_t MESSAGE_RETRY_MS = 10000;  // refused message to its next try
inline constexpr uint32_t PROBE_INTERVAL_MS = 5000;  // a time-out to the probe; probe to probe
inline constexpr uint32_t POWER_UP_WAIT_MS = 15000;  // "RDY" to "SMS Ready" at most
inline constexpr uint32_t FIRST_REPORT_WAIT_MS = 3000;  // reset to the modem's first report
inline constexpr uint32_t POST_SPACING_MS = 16000;   // the cloud takes one update per 15 s
// From the end of any fault of the modem to the link back in command mode with its settings
// applied, the modem answering in its usual times: the longest wait a line sent into the fault
// may still have to run out (the bearer's 85 s), the probe's wait and the probe (5 s each), and
// the settings. Without such a line in flight it is the last three alone (bench/README.md).
inline constexpr uint32_t RECOVERY_BOUND_MS = 100000;

extern "C" {

// ---- state, readable by symbol -------------------------------------------------------------
extern volatile int32_t wait_for_command;  // 1 while a command line's answer is awaited
extern volatile int32_t wait_for_msg;      // 1 from the "> " prompt until the text has gone
extern volatile int32_t wait_for_dld;      // 2 from "DOWNLOAD" until the body has gone
extern volatile int32_t modem_silent;      // the last probe or step got no answer in its time
extern volatile int32_t modem_configured;  // the start-up settings were all answered OK
extern volatile int32_t link_state;        // a link_status value
extern volatile int32_t modem_activity;    // a modem_activity_kind value
extern volatile int32_t link_step;         // step of the operation under way
extern volatile int32_t link_waiting;      // a link_wait_kind value
extern volatile int32_t messages_waiting;  // messages not yet delivered
extern volatile uint32_t messages_sent;    // messages the modem confirmed
extern volatile uint32_t messages_dropped;       // a full backlog's oldest, given way
extern volatile uint32_t messages_unconfirmed;   // text handed over, its fate unknown: not resent
extern volatile uint32_t messages_given_up;      // refused MESSAGE_TRIES times
extern volatile uint32_t uploads_posted;   // POSTs the modem accepted
extern volatile uint32_t uploads_skipped;  // ticks whose upload gave way to the next tick
extern volatile uint32_t uploads_refused;  // POSTs the modem or the service reported failed
extern volatile uint32_t link_recoveries;  // times the recovery path ran
extern volatile uint32_t modem_restarts;   // restarts recognised from the modem's power-up lines
extern volatile uint32_t modem_errors_seen;   // error result codes received
extern volatile uint32_t modem_results_seen;  // final result codes received
extern volatile uint32_t echo_mismatches;     // command echoes that differed from the command
extern volatile uint32_t modem_lines_lost;    // answers the link had no room for
extern char str_fin[100];                     // the request body while it is built and sent

// Nonzero when something modem_link_next_ms() depends on has changed since the loop last asked
// it: a modem byte, an upload tick, a request, a step. Raised by the link's handlers and entry
// points; the loop clears it just before it asks, so it need not ask again until this is raised
// or the due time it was told comes.
extern volatile uint32_t link_news;

// ---- entry points ------------------------------------------------------------------------------
// Start-up values; waits for the modem's power-up report, then probes and sends the settings.
// Called before UART5's receive interrupt is enabled.
void modem_link_reset(void);
// One step: takes the answers that came, ends a wait whose time ran out, and puts the next line
// on its way when the modem is free. Called once a pass of the main loop.
void modem_link_step(void);
// Milliseconds until the link needs a step if no modem byte, timer tick or request comes in the
// meantime: 0 means now, UINT32_MAX never.
uint32_t modem_link_next_ms(void);
// A wash needs the bearer and HTTP service: set up as soon as the modem is free.
void init_gprs(void);
// The wash is over: end the HTTP service and detach from GPRS, after what was asked before.
void close_gprs(void);
// Queues a text message `msg` (a constant text) to the recipient of `cmd`.
void Command_msg(const char* cmd, const char* msg);

// Puts one command line (text and carriage return) on its way to the modem.
void send_command(const char* cmd);
// Puts a message text and its Ctrl-Z on its way to the modem.
void send_msg(const char* msg);

}  // extern "C"

// Recipient command and texts, shared with the tests.
extern const char recipient_command[];
extern const char url_command[];
extern const char apn_command[];
