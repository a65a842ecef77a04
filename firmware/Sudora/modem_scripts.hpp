// The modem link's operations as data: each a script of steps, in the order the modem gets them.
// One executor (modem_link.cpp) runs every script: it sends a step's request, waits for one of
// the answers that end the step well or abort it, or for the step's time-out, and then goes on
// to what follows. Lines the modem sends of its own accord are no answers to a step; the
// executor's handlers of unsolicited lines take them.
#pragma once

#include <stdint.h>

#include "modem_link.hpp"

namespace modem_scripts {

// What a step sends.
enum request_kind : uint8_t {
    SEND_LINE,  // `line` and a carriage return
    SEND_TEXT,  // the message's text and Ctrl-Z (after its prompt)
    SEND_BODY,  // the request body and a carriage return (after its data prompt)
    SEND_NONE,  // nothing: the step waits for its gate (the upload's moment to POST)
};

// Answers, as bits.
enum answer_bits : uint8_t {
    ANSWER_OK = 1,        // "OK"
    ANSWER_ERROR = 2,     // "ERROR", "+CME ERROR: n", "+CMS ERROR: n"
    ANSWER_PROMPT = 4,    // "> " at the start of a line
    ANSWER_DOWNLOAD = 8,  // "DOWNLOAD"
};

inline constexpr uint8_t THEN_END = 0xFF;  // the script is done

struct step {
    request_kind send;
    const char* line;     // SEND_LINE only
    uint8_t ends_well;    // answers that end the step well
    uint8_t aborts;       // answers that end the script as failed
    uint8_t tolerated;    // answers that abort but are let pass (the step counts as done)
    uint32_t timeout_ms;  // no answer in this time: the modem is judged lost, recovery follows
    uint8_t then;         // the next step when this one ends well (THEN_END: the script is done)
};

struct script {
    modem_activity_kind activity;
    const step* steps;
    uint8_t length;
};

// Answer times: what the modem's command manual gives as the longest, with a margin.
inline constexpr uint32_t T_SIMPLE = 5000;    // AT, ATE0/1, AT+CMGF, HTTP commands, body
inline constexpr uint32_t T_CFUN = 10000;     // AT+CFUN=1
inline constexpr uint32_t T_CGATT = 10000;    // AT+CGATT=1 / =0
inline constexpr uint32_t T_BEARER = 85000;   // AT+SAPBR=1,1: opening the bearer
inline constexpr uint32_t T_PROMPT = 5000;    // "> " after AT+CMGS, "DOWNLOAD" after AT+HTTPDATA
inline constexpr uint32_t T_MESSAGE = 60000;  // "+CMGS: n" and OK after a message text
inline constexpr uint32_t T_GATE = 30000;     // the POST's moment comes within a tick

constexpr uint8_t OK = ANSWER_OK;
constexpr uint8_t ERR = ANSWER_ERROR;

// A plain answer from a modem in command mode.
inline constexpr step PROBE_STEPS[] = {
    {SEND_LINE, "AT", OK | ERR, 0, 0, T_SIMPLE, THEN_END},  // any result: command mode
};

// Echo on, a plain answer, full function, text mode for messages.
inline constexpr step SETTINGS_STEPS[] = {
    {SEND_LINE, "ATE1", OK, ERR, 0, T_SIMPLE, 1},
    {SEND_LINE, "AT", OK, ERR, 0, T_SIMPLE, 2},
    {SEND_LINE, "AT+CFUN=1", OK, ERR, 0, T_CFUN, 3},
    {SEND_LINE, "AT+CMGF=1", OK, ERR, 0, T_SIMPLE, THEN_END},
};

// The GPRS attach, bearer profile 1 and the HTTP service on it. A set-up after a failed one
// starts at step 0 and first closes what the failed one may have left open (a second
// AT+SAPBR=1,1 or AT+HTTPINIT on an open bearer or service is refused); those two may be refused.
inline constexpr uint8_t BEARER_AFTER_FAILURE = 0;
inline constexpr uint8_t BEARER_FIRST = 2;
inline constexpr step BEARER_STEPS[] = {
    {SEND_LINE, "AT+HTTPTERM", OK, 0, ERR, T_SIMPLE, 1},
    {SEND_LINE, "AT+CGATT=0", OK, 0, ERR, T_CGATT, 2},
    {SEND_LINE, "ATE1", OK, ERR, 0, T_SIMPLE, 3},
    {SEND_LINE, "AT", OK, ERR, 0, T_SIMPLE, 4},
    {SEND_LINE, "AT+CGATT=1", OK, ERR, 0, T_CGATT, 5},
    {SEND_LINE, "AT+SAPBR=3,1,\"Contype\",\"GPRS\"", OK, ERR, 0, T_SIMPLE, 6},
    {SEND_LINE, apn_command, OK, ERR, 0, T_SIMPLE, 7},
    {SEND_LINE, "AT+SAPBR=1,1", OK, ERR, 0, T_BEARER, 8},
    {SEND_LINE, "AT+HTTPINIT", OK, ERR, 0, T_SIMPLE, 9},
    {SEND_LINE, "AT+HTTPPARA=\"CID\",1", OK, ERR, 0, T_SIMPLE, 10},
    {SEND_LINE, url_command, OK, ERR, 0, T_SIMPLE, 11},
    {SEND_LINE, "AT", OK, ERR, 0, T_SIMPLE, THEN_END},
};
inline constexpr uint8_t BEARER_HTTPINIT = 8;  // from its OK on, the HTTP session is this one

// One text message: the recipient, then after the prompt the text and Ctrl-Z.
inline constexpr uint8_t MESSAGE_TEXT = 1;
inline constexpr step MESSAGE_STEPS[] = {
    {SEND_LINE, recipient_command, ANSWER_PROMPT, ERR, 0, T_PROMPT, 1},
    {SEND_TEXT, nullptr, OK, ERR, 0, T_MESSAGE, THEN_END},
};

// One upload: echo off, the request data announced as 70 bytes within 2000 ms, the 63-character
// body (the modem takes it until its 2000 ms have passed, the carriage return included), then at
// the chain's action step echo on again and the POST.
inline constexpr uint8_t UPLOAD_BODY = 2;
inline constexpr uint8_t UPLOAD_GATE = 3;
inline constexpr uint8_t UPLOAD_POST = 5;
inline constexpr step UPLOAD_STEPS[] = {
    {SEND_LINE, "ATE0", OK, ERR, 0, T_SIMPLE, 1},
    {SEND_LINE, "AT+HTTPDATA=70,2000", ANSWER_DOWNLOAD, ERR, 0, T_PROMPT, 2},
    {SEND_BODY, nullptr, OK, ERR, 0, T_SIMPLE, 3},
    {SEND_NONE, nullptr, 0, 0, 0, T_GATE, 4},
    {SEND_LINE, "ATE1", OK, ERR, 0, T_SIMPLE, 5},
    {SEND_LINE, "AT+HTTPACTION=1", OK, ERR, 0, T_SIMPLE, THEN_END},
};

// The HTTP service ended and GPRS detached; either may be refused when nothing was open.
inline constexpr step TEARDOWN_STEPS[] = {
    {SEND_LINE, "AT+HTTPTERM", OK, 0, ERR, T_SIMPLE, 1},
    {SEND_LINE, "AT+CGATT=0", OK, 0, ERR, T_CGATT, THEN_END},
};

template <uint32_t N>
constexpr script make(modem_activity_kind a, const step (&s)[N]) {
    return script{a, s, static_cast<uint8_t>(N)};
}

inline constexpr script PROBE = make(ACTIVITY_PROBE, PROBE_STEPS);
inline constexpr script SETTINGS = make(ACTIVITY_SETTINGS, SETTINGS_STEPS);
inline constexpr script BEARER = make(ACTIVITY_BEARER, BEARER_STEPS);
inline constexpr script MESSAGE = make(ACTIVITY_MESSAGE, MESSAGE_STEPS);
inline constexpr script UPLOAD = make(ACTIVITY_UPLOAD, UPLOAD_STEPS);
inline constexpr script TEARDOWN = make(ACTIVITY_TEARDOWN, TEARDOWN_STEPS);

}  // namespace modem_scripts
