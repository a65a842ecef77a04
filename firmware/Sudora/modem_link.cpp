// The modem link: the script executor, its recovery path, the message backlog, the upload's
// gate, the modem's receive handler and the upload timers.
//
// Contexts: the executor runs only in the main loop (modem_link_step). UART5_handler (priority 3)
// reads the modem's output a line at a time and hands the executor what it recognised through a
// small ring (one writer, one reader). The upload timers' handlers (priority 5) only set request
// flags, so no handler of the link holds the other interrupts for more than a few dozen cycles.
// Only the main loop puts bytes for the modem, through the link's port.
#include "modem_link.hpp"

#include "interrupt_handlers.hpp"
#include "modem_scripts.hpp"
#include "sudora_settings.h"
#include "text_helpers.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;
using namespace modem_scripts;

extern "C" {
volatile int32_t wait_for_command;
volatile int32_t wait_for_msg;
volatile int32_t wait_for_dld;
volatile int32_t modem_silent;
volatile int32_t modem_configured;
volatile int32_t link_state;
volatile int32_t modem_activity;
volatile int32_t link_step;
volatile int32_t link_waiting;
volatile int32_t messages_waiting;
volatile uint32_t messages_sent;
volatile uint32_t messages_dropped;
volatile uint32_t messages_unconfirmed;
volatile uint32_t messages_given_up;
volatile uint32_t uploads_posted;
volatile uint32_t uploads_skipped;
volatile uint32_t uploads_refused;
volatile uint32_t link_recoveries;
volatile uint32_t modem_restarts;
volatile uint32_t modem_errors_seen;
volatile uint32_t modem_results_seen;
volatile uint32_t echo_mismatches;
volatile uint32_t modem_lines_lost;
volatile uint32_t link_news;
char str_fin[100];
}

const char recipient_command[] = "AT+CMGS=\"" SUDORA_SMS_RECIPIENT "\"";
const char url_command[] = "AT+HTTPPARA=\"URL\",\"" SUDORA_UPDATE_HOST "/update\"";
const char apn_command[] = "AT+SAPBR=3,1,\"APN\",\"" SUDORA_APN "\"";
static_assert(sizeof(url_command) <= 200, "the URL command must fit the command copy");

namespace {

using text::append;
using text::length_of;

// A data entry the link did not ask for lasts the modem's 2000 ms limit at most.
constexpr uint32_t DATA_ENTRY_HOLD_MS = 2100;
// After an ESC the modem may still send the end of what it was doing.
constexpr uint32_t ESCAPE_SETTLE_MS = 500;
// A line whose bytes stopped coming this long ago is not arriving any more (garbage without a
// line end must not hold the link up).
constexpr uint32_t LINE_GAP_MS = 3;

bool elapsed(uint32_t now, uint32_t since, uint32_t span) { return now - since >= span; }

// =============================================================================================
// The modem's output, a line at a time (UART5_handler only).

enum received_kind : uint8_t {
    RX_OK = 1,
    RX_ERROR,
    RX_PROMPT,
    RX_DOWNLOAD,
    RX_RDY,          // the modem (re)started
    RX_SMS_READY,    // the last line of its power-up report
    RX_CMGS,         // "+CMGS: n": the message has gone
    RX_HTTPACTION,   // "+HTTPACTION: 1,status,length"; the status rides along
    RX_NOT_PROMPT,   // the line of the "> " just before goes on: it was no prompt
};

struct received_ring {
    uint16_t entries[16];    // kind in bits 3:0, a value (the HTTP status) above
    volatile uint32_t head;  // UART5_handler
    volatile uint32_t tail;  // the executor
};
received_ring received;
constexpr uint32_t RING = sizeof(received.entries) / sizeof(received.entries[0]);

void post(received_kind k, uint32_t value = 0) {
    const uint32_t h = received.head;
    if (h - received.tail >= RING) {
        modem_lines_lost = modem_lines_lost + 1;
        return;
    }
    received.entries[h % RING] = static_cast<uint16_t>(k | (value << 4));
    received.head = h + 1;
}

bool line_is(const char* line, int32_t n, const char* word) {
    int32_t i = 0;
    for (; i < n; ++i) {
        if (word[i] == 0 || line[i] != word[i]) return false;
    }
    return word[i] == 0;
}
bool line_starts(const char* line, int32_t n, const char* prefix) {
    int32_t i = 0;
    for (; prefix[i] != 0; ++i) {
        if (i >= n || line[i] != prefix[i]) return false;
    }
    return true;
}

constexpr int32_t LINE_KEEP = 24;  // enough of a line to tell what it is
char rx_line[LINE_KEEP];
volatile int32_t rx_length;       // characters of the line so far (may exceed LINE_KEEP)
volatile uint32_t rx_bytes;       // bytes received: the executor notes when they last moved
volatile uint32_t lines_seen;     // whole lines received: the modem is alive
int32_t text_line_next;           // the line after "+CMT:" is a message's text, never an answer

// "+HTTPACTION: 1,601,0": the three digits of the status after the method and its comma.
uint32_t http_status(const char* line, int32_t n) {
    constexpr int32_t AT = 15;
    if (n < AT + 3) return 0;
    uint32_t status = 0;
    for (int32_t i = AT; i < AT + 3; ++i) {
        const uint32_t d = static_cast<uint32_t>(line[i] - '0');
        if (d > 9) return 0;
        status = status * 10 + d;
    }
    return status;
}

void line_ended(bool at_cr) {
    const int32_t whole = rx_length;
    const int32_t n = whole < LINE_KEEP ? whole : LINE_KEEP;
    rx_length = 0;
    if (text_line_next != 0) {
        // The message's text ends at the first carriage return after its header's line end,
        // even when it is empty; the line feeds around it end nothing.
        if (!at_cr) return;
        text_line_next = 0;
        lines_seen = lines_seen + 1;
        return;
    }
    if (whole == 0) return;  // the empty line between CR and LF, or before an answer
    lines_seen = lines_seen + 1;
    // By its first character first: the handler runs at the highest priority, once a byte.
    switch (rx_line[0]) {
    case 'O':
        if (whole == 2 && rx_line[1] == 'K') {
            modem_results_seen = modem_results_seen + 1;
            post(RX_OK);
        }
        break;
    case 'E':
        if (whole == 5 && line_is(rx_line, n, "ERROR")) {
            modem_results_seen = modem_results_seen + 1;
            modem_errors_seen = modem_errors_seen + 1;
            post(RX_ERROR);
        }
        break;
    case '+':
        if (n < 6) break;
        if (rx_line[1] == 'C' && rx_line[2] == 'M') {
            const char kind = rx_line[3];
            if ((kind == 'E' || kind == 'S') && line_starts(rx_line + 4, n - 4, " ERROR")) {
                modem_results_seen = modem_results_seen + 1;  // +CME ERROR, +CMS ERROR
                modem_errors_seen = modem_errors_seen + 1;
                post(RX_ERROR);
            } else if (kind == 'T' && rx_line[4] == ':') {
                text_line_next = 1;  // +CMT: a message's header; its text is the next line
            } else if (kind == 'G' && rx_line[4] == 'S' && rx_line[5] == ':') {
                post(RX_CMGS);
            }
        } else if (rx_line[1] == 'H' && rx_line[5] == 'A' && n > 11 && rx_line[10] == 'N' && rx_line[11] == ':') {
            // "+HTTPACTION:" (told by a few of its letters: this runs at the highest priority)
            post(RX_HTTPACTION, http_status(rx_line, n));
        }
        break;
    case 'D':
        if (whole == 8 && line_is(rx_line, n, "DOWNLOAD")) post(RX_DOWNLOAD);
        break;
    case 'R':
        if (whole == 3 && line_is(rx_line, n, "RDY")) post(RX_RDY);
        break;
    case 'S':
        if (whole == 9 && line_is(rx_line, n, "SMS Ready")) post(RX_SMS_READY);
        break;
    default: break;
    }
    // Anything else (echoes, RING, +CMTI, "Call Ready", +CPIN) answers nothing a step waits for.
}

// The text prompt is "> " at the start of a line, with nothing more of that line after it: the
// modem then waits for the text. An unsolicited line may begin with "> " too, but it goes on at
// once ("> 2"). So the handler posts the prompt when its blank comes, and withdraws it if the
// next byte continues the line; the executor takes a prompt only once that is settled: a line
// end came after it (a line of the modem's own may follow a prompt at once), or nothing came for
// PROMPT_QUIET_MS.
volatile int32_t prompt_open;    // the last byte received was a prompt's blank
volatile uint32_t prompt_bytes;  // rx_bytes at that blank
volatile uint32_t prompt_ms;     // and the link's clock then
constexpr uint32_t PROMPT_QUIET_MS = 2;  // at least one whole millisecond: a dozen byte times

// A modem sends each line in one go. A line whose bytes stopped coming this long ago is over: what
// comes after such a pause starts a line of its own, so that half a line left by a fault (a lost
// line end) does not swallow the start of the next answer.
constexpr uint32_t LINE_STALE_MS = 100;
uint32_t rx_last_ms;

void take_modem_byte(unsigned char b, uint32_t at_ms) {
    if (prompt_open != 0) {
        prompt_open = 0;
        if (b != '\r' && b != '\n') {
            post(RX_NOT_PROMPT);
            rx_length = 2;  // the line goes on after its "> " (still in rx_line): never an answer
        }
    }
    if (rx_length != 0 && at_ms - rx_last_ms >= LINE_STALE_MS) rx_length = 0;
    rx_last_ms = at_ms;
    if (b == '\r' || b == '\n') {
        line_ended(b == '\r');
        return;
    }
    const int32_t at = rx_length;
    if (at < LINE_KEEP) rx_line[at] = static_cast<char>(b);
    // Perhaps the text prompt: see prompt_open.
    if (at == 1 && b == ' ' && rx_line[0] == '>' && text_line_next == 0) {
        rx_length = 0;
        lines_seen = lines_seen + 1;
        prompt_bytes = rx_bytes;
        prompt_ms = at_ms;
        prompt_open = 1;
        post(RX_PROMPT);
        return;
    }
    rx_length = at + 1;
}

// ---- the command line last sent, and its echo -------------------------------------------------
char command_copy[200];  // static: the stack has 512 bytes for the loop and every handler
// Checks the modem's echo of the last command line against what was sent: a byte damaged on the
// way to the modem shows there (the modem may well answer OK to a damaged URL or number).
// Matching starts at the echo's "AT"; bytes before it are passed over.
// A message text is checked the same way, before its Ctrl-Z goes: a text or number damaged on
// the way is left with ESC instead of being sent.
volatile int32_t echo_armed;
volatile int32_t echo_of_text;   // the copy is a message text (no carriage return follows it)
volatile int32_t echo_complete;  // the whole text came back unchanged
volatile int32_t echo_matched;
// A line that comes while a command line's echo is still awaited is compared with that command,
// allowing up to two bytes lost: if it ends about as long as the command and nearly the same, it
// was the echo damaged in its first two bytes (an "At+CMGS=..." is still carried out, and a lost
// "A" may come with a lost digit). Answers and unsolicited lines come out nothing like the command.
int32_t echo_length;     // of the command line in command_copy
int32_t pre_echo_bytes;  // of the line under way while the echo is not yet recognised
int32_t pre_echo_like;   // how many of them the command has in their place, or one further on

void start_echo(int32_t length) {
    echo_length = length;
    echo_matched = 0;
    pre_echo_bytes = 0;
    pre_echo_like = 0;
}

bool was_damaged_echo() {
    constexpr int32_t SHORTEST_CHECKED = 6;  // "AT" and "ATE1" have no number or address to damage
    return echo_length >= SHORTEST_CHECKED && pre_echo_bytes >= echo_length - 3 && pre_echo_bytes <= echo_length + 1 &&
           pre_echo_like >= pre_echo_bytes - 2;
}

void note_before_echo(unsigned char b) {
    if (b == '\r' || b == '\n') {
        if (b == '\r' && was_damaged_echo()) {
            echo_mismatches = echo_mismatches + 1;
            echo_armed = 0;
        }
        pre_echo_bytes = 0;
        pre_echo_like = 0;
        return;
    }
    const int32_t at = pre_echo_bytes;
    // (echo_length is at most the copy's size less one: at + 2 stays inside it or on its end.)
    if (at < echo_length) {
        for (int32_t lost = 0; lost <= 2 && at + lost <= echo_length; ++lost) {
            if (b == static_cast<unsigned char>(command_copy[at + lost])) {
                pre_echo_like = pre_echo_like + 1;
                break;
            }
        }
    }
    pre_echo_bytes = at + 1;
}

void check_echo(unsigned char b) {
    if (echo_armed == 0) return;
    if (echo_of_text == 0 && echo_matched < 2) {
        note_before_echo(b);
        if (echo_armed == 0) return;
    }
    const unsigned char expected = static_cast<unsigned char>(command_copy[echo_matched]);
    if (expected == 0) {  // the whole line came back: its carriage return ends it
        if (b != '\r') echo_mismatches = echo_mismatches + 1;
        echo_armed = 0;
    } else if (b == expected) {
        echo_matched = echo_matched + 1;
        if (echo_of_text != 0 && command_copy[echo_matched] == 0) {
            echo_complete = 1;
            echo_armed = 0;
        }
    } else if (echo_of_text != 0 && echo_matched == 0 && (b == '\r' || b == '\n')) {
        // A text's echo follows its prompt at once: only line ends may come before it.
    } else if (echo_of_text == 0 && echo_matched < 2) {
        // Not the echo of the command line yet (what comes before it is passed over).
        echo_matched = b == static_cast<unsigned char>(command_copy[0]) ? 1 : 0;
    } else {
        echo_mismatches = echo_mismatches + 1;
        echo_armed = 0;
    }
}

// ---- console copy with the channel key masked -------------------------------------------------
constexpr char KEY_TAG[] = "api_key=";
constexpr int32_t WRITE_KEY_LENGTH = sizeof(SUDORA_WRITE_KEY) - 1;
int32_t key_tag_matched;
int32_t key_chars_to_mask;

unsigned char masked(unsigned char b) {
    if (key_chars_to_mask > 0) {
        --key_chars_to_mask;
        return '*';
    }
    if (b == static_cast<unsigned char>(KEY_TAG[key_tag_matched])) {
        ++key_tag_matched;
        if (KEY_TAG[key_tag_matched] == 0) {
            key_tag_matched = 0;
            key_chars_to_mask = WRITE_KEY_LENGTH;
        }
    } else {
        key_tag_matched = b == static_cast<unsigned char>(KEY_TAG[0]) ? 1 : 0;
    }
    return b;
}

// =============================================================================================
// The transmit side (main loop only).

constexpr unsigned char CARRIAGE_RETURN = 0x0D;
constexpr unsigned char CTRL_Z = 0x1A;
constexpr unsigned char ESCAPE = 0x1B;

void put_text(const char* s, int32_t n) {
    for (int32_t i = 0; i < n; ++i) modem_port_put(static_cast<unsigned char>(s[i]));
}

uint32_t mismatches_at_send;
uint32_t sends;  // lines, texts, bodies and escapes put on their way so far

void send_line_copy() {
    sends = sends + 1;
    echo_of_text = 0;
    const int32_t length = length_of(command_copy, sizeof(command_copy) - 1);
    start_echo(length);
    mismatches_at_send = echo_mismatches;
    echo_armed = 1;
    put_text(command_copy, length);
    modem_port_put(CARRIAGE_RETURN);
    wait_for_command = 1;
}

// ---- the request body --------------------------------------------------------------------------
constexpr char BODY_PREFIX[] = "api_key=" SUDORA_WRITE_KEY;
static_assert(sizeof(BODY_PREFIX) == 25, "the body prefix is api_key= and a 16-character key");

// The body of this moment: the key and the four telemetry characters of the last whole pass.
void build_body() {
    char run, programme, stage;
    char time[5];
    modem_port_telemetry(&run, &programme, &stage, time);
    const char f1[2] = {run, 0};
    const char f2[2] = {programme, 0};
    const char f3[2] = {stage, 0};
    str_fin[0] = 0;
    append(str_fin, sizeof(str_fin), BODY_PREFIX, sizeof(BODY_PREFIX));
    append(str_fin, sizeof(str_fin), "&field1=", 8);
    append(str_fin, sizeof(str_fin), f1, 1);
    append(str_fin, sizeof(str_fin), "&field2=", 8);
    append(str_fin, sizeof(str_fin), f2, 1);
    append(str_fin, sizeof(str_fin), "&field3=", 8);
    append(str_fin, sizeof(str_fin), f3, 1);
    append(str_fin, sizeof(str_fin), "&field4=", 8);
    append(str_fin, sizeof(str_fin), time, 4);
}

// =============================================================================================
// The link's state (main loop only, but for the flags the timers set).

// Set by the upload timers' handlers, taken by the executor.
volatile int32_t wash_on;     // between init_gprs and close_gprs: the wash uploads
volatile int32_t upload_due;  // a tick asked for an upload
volatile int32_t action_due;  // the chain's action step has come: the POST may go

// The recovery path's phases; a script runs only in RECOVERY_NONE or as the probe.
enum recovery_phase : uint8_t {
    RECOVERY_NONE,
    RECOVERY_BOOT,     // the modem's power-up report is awaited
    RECOVERY_DATA,     // a data entry runs out
    RECOVERY_ESCAPED,  // a text entry was left with ESC
    RECOVERY_PROBE,    // probes until a plain answer
};
recovery_phase recovery;
uint32_t recovery_since;
uint32_t recovery_wait;
int32_t first_report_pending;  // no power-up report and no answer since reset
// A message's prompt was given up on, and `sends` was this then: if the prompt comes before
// anything else has gone to the modem, it is that message's, and its text goes.
int32_t late_prompt_possible;
uint32_t sends_at_prompt_timeout;
int32_t late_result_pending;  // a late "+CMGS: n" came: the OK right after it is its own
uint32_t late_result_at;
constexpr uint32_t LATE_RESULT_OK_MS = 1000;  // "+CMGS: n" to its OK, at most
int32_t text_sent;            // the message's Ctrl-Z has gone: from then on it is never resent
int32_t echo_left_off;        // the modem answered "ATE0", and no "ATE1" since
// An "RDY" that came while a line was in flight. A modem that really restarted forgot that line
// and answers nothing until its power-up report; one that sent a stray "RDY" still carries the
// line out. So nothing goes until the line has been answered (no restart: the settings go again
// after the operation, to be sure) or its own time has run out (a restart: the recovery path).
int32_t restart_pending;
uint32_t restart_at;
int32_t report_after_rdy;     // the power-up report's "SMS Ready" followed that "RDY"
// Lines given up on whose answers may still come (less the stray result codes that came since):
// a probe's first answer may be one of them, with the probe itself still buffered in the modem.
// The probe then counts as answered only once no further result code has come for
// PROBE_QUIET_MS (a buffered probe answers well within it).
int32_t answers_owed;
int32_t probe_quiet;          // the probe has had an answer; waiting for the line to stay quiet
uint32_t probe_quiet_since;
constexpr uint32_t PROBE_QUIET_MS = T_SIMPLE;

// The executor.
const script* running;
uint8_t at_step;
uint32_t step_since;
uint32_t now_ms;
uint32_t rx_bytes_seen;
uint32_t rx_moved_at;
uint32_t lines_seen_before;

// What waits for its time.
int32_t settings_retry;     // the settings were refused: again LINK_RETRY_MS after settings_refused_at
uint32_t settings_refused_at;
uint32_t bearer_failed_at;  // LINK_FAILED: set up again LINK_RETRY_MS after this

// HTTP sessions: a body is posted only in the session it went out in.
uint32_t http_session;      // advanced by every HTTPINIT answered OK, restart and teardown
uint32_t body_session;
int32_t posted_once;
uint32_t last_post_at;      // the last POST's OK, or its report
int32_t report_pending;     // the last POST's report has not come: the service may not have it yet
constexpr uint32_t REPORT_WAIT_MS = 60000;  // a POST's report comes within this, or is taken as lost
// The data's answer comes at the end of the modem's 2000 ms data time; one much sooner is not the
// answer to the data command the link sent.
constexpr uint32_t DATA_ANSWER_EARLIEST_MS = 1500;

// Jobs that keep the order of the events that asked for them: messages and teardowns.
enum job_kind : uint8_t { JOB_MESSAGE, JOB_TEARDOWN };
struct job {
    job_kind kind;
    uint8_t tries;      // refusals so far
    uint8_t confirmed;  // "+CMGS: n" came for this message
    uint8_t held;       // it waits MESSAGE_RETRY_MS from held_since before its next try
    const char* text;
    uint32_t held_since;
};
constexpr int32_t JOB_CAPACITY = 2 * MESSAGE_BACKLOG;  // a teardown is never queued twice in a row
job jobs[JOB_CAPACITY];
int32_t job_count;

void pop_job(int32_t at) {
    if (jobs[at].kind == JOB_MESSAGE) messages_waiting = messages_waiting - 1;
    for (int32_t i = at + 1; i < job_count; ++i) jobs[i - 1] = jobs[i];
    job_count = job_count - 1;
}

bool teardown_queued() {
    for (int32_t i = 0; i < job_count; ++i)
        if (jobs[i].kind == JOB_TEARDOWN) return true;
    return false;
}

bool running_is(const script& s) { return running == &s; }

// A line, text or body has gone and its answer is awaited (the upload's gate sends nothing).
bool line_in_flight() { return running != nullptr && link_waiting != WAIT_POST_GATE; }

void set_waiting(link_wait_kind w) { link_waiting = w; }

// =============================================================================================
// The recovery path: leave a text or data entry, probe until a plain answer, apply the settings
// again, set the bearer up again, go on.

void end_script();
void script_lost();

void enter_recovery(recovery_phase phase, uint32_t wait) {
    if (recovery == RECOVERY_NONE) link_recoveries = link_recoveries + 1;
    if (running != nullptr && !running_is(PROBE)) script_lost();
    if (running_is(PROBE)) end_script();
    recovery = phase;
    recovery_since = now_ms;
    recovery_wait = wait;
    modem_configured = 0;
    settings_retry = 0;
    // A body from before is posted nowhere. (The bearer stays as it is: a restart that the link
    // did not see shows as a refused HTTP command, which sets it up again.)
    http_session = http_session + 1;
    set_waiting(phase == RECOVERY_BOOT    ? WAIT_BOOT
                : phase == RECOVERY_DATA  ? WAIT_DATA_END
                : phase == RECOVERY_ESCAPED ? WAIT_ESCAPED
                                            : WAIT_PROBE);
}

void leave_text_entry() {
    // A prompt proves the modem is in text entry: only there is an ESC sent. A modem answers the
    // ESC with a result code at once; one that took it as the Ctrl-Z (a bit damaged on its way)
    // is sending that text and answers only then, within the message's bound. So nothing goes
    // before that answer or that bound (left_entry_answered ends the wait).
    sends = sends + 1;
    modem_port_put(ESCAPE);
    wait_for_msg = 0;
    enter_recovery(RECOVERY_ESCAPED, T_MESSAGE);
}

// A result code, or a restart, after an ESC: the modem is not sending a message. The probe goes
// once the ESC's settling time is over, at once if it already is. The same after a data entry
// given up on: the modem answers its data only after the entry's time, and is busy until then.
void left_entry_answered() {
    if (recovery == RECOVERY_ESCAPED) recovery_wait = ESCAPE_SETTLE_MS;
    if (recovery == RECOVERY_DATA) recovery_wait = DATA_ENTRY_HOLD_MS;
}

void restart_seen(uint32_t report_wait) {
    if (first_report_pending != 0) {
        first_report_pending = 0;  // the modem's own start at power-up
    } else {
        modem_restarts = modem_restarts + 1;
    }
    restart_pending = 0;
    enter_recovery(RECOVERY_BOOT, report_wait);
    probe_quiet = 0;
    link_state = LINK_DOWN;  // the bearer and the HTTP service closed
}

// The line that was in flight when an "RDY" came has run out its time (or the entry it left was
// closed): the modem did restart. It is probed once its power-up report is complete.
void pending_restart_taken() {
    // With its whole power-up report it was a restart for sure: the modem owes no answer. An
    // "RDY" alone may have been stray, and the line's answer only late.
    if (report_after_rdy != 0) answers_owed = 0;
    const uint32_t since = now_ms - restart_at;
    const uint32_t left = report_after_rdy != 0 || since >= POWER_UP_WAIT_MS ? 0 : POWER_UP_WAIT_MS - since;
    restart_seen(left);
}

// =============================================================================================
// The executor.

void send_step();

void start(const script& s, uint8_t first) {
    running = &s;
    at_step = first;
    modem_activity = s.activity;
    send_step();
}

void end_script() {
    running = nullptr;
    probe_quiet = 0;
    modem_activity = ACTIVITY_NONE;
    link_step = 0;
    set_waiting(WAIT_NOTHING);
    wait_for_command = 0;
    wait_for_msg = 0;
    wait_for_dld = 0;
    echo_armed = 0;
}

// ---- what each operation does at its end ----------------------------------------------------------
enum ending : uint8_t { ENDED_WELL, ENDED_FAILED, ENDED_LOST };

void message_refused(job& m) {
    m.tries = static_cast<uint8_t>(m.tries + 1);
    if (m.tries >= MESSAGE_TRIES) {
        messages_given_up = messages_given_up + 1;
        pop_job(0);
        return;
    }
    m.held = 1;
    m.held_since = now_ms;
}

void message_ended(ending e, uint8_t step_at) {
    job& m = jobs[0];
    if (step_at < MESSAGE_TEXT || text_sent == 0) {
        // The text has not gone: the message goes again later, whole.
        if (e == ENDED_FAILED) {
            message_refused(m);
            // A refusal may mean the modem lost text mode (a restart not seen): settings first.
            if (modem_configured != 0) modem_configured = 0;
        } else {
            // No prompt: tried again later, so the other traffic gets its turn meanwhile (a
            // modem that never prompts keeps its messages in the bounded backlog).
            m.held = 1;
            m.held_since = now_ms;
        }
        return;
    }
    // The text has gone: from here on it is never sent again, unless the modem refused it. Only
    // its "+CMGS: n" confirms it: a bare OK is also what a modem says to a text it abandoned (its
    // Ctrl-Z damaged into ESC on the way), and a damaged "+CMGS:" line leaves a bare OK too, so
    // its fate is unknown.
    if (m.confirmed != 0) {
        messages_sent = messages_sent + 1;
        pop_job(0);
    } else if (e == ENDED_FAILED) {
        message_refused(m);
    } else {
        messages_unconfirmed = messages_unconfirmed + 1;
        pop_job(0);
    }
}

void bearer_failed() {
    link_state = LINK_FAILED;
    bearer_failed_at = now_ms;
}

void upload_ended(ending e, uint8_t step_at) {
    if (e == ENDED_WELL) {
        uploads_posted = uploads_posted + 1;
        posted_once = 1;
        report_pending = 1;
        last_post_at = now_ms;
        return;
    }
    if (step_at == UPLOAD_POST) uploads_refused = uploads_refused + 1;
    else uploads_skipped = uploads_skipped + 1;
    // A refusal of the HTTP commands means the service is not what the link thinks it is.
    if (e == ENDED_FAILED && link_state == LINK_UP) bearer_failed();
}

void script_ended(ending e) {
    const script* s = running;
    const uint8_t step_at = at_step;
    end_script();
    if (s == &SETTINGS) {
        if (e == ENDED_WELL) {
            modem_configured = 1;
        } else if (e == ENDED_FAILED) {
            settings_retry = 1;
            settings_refused_at = now_ms;
        }
    } else if (s == &BEARER) {
        if (e == ENDED_WELL) {
            link_state = LINK_UP;
        } else {
            bearer_failed();
        }
    } else if (s == &TEARDOWN) {
        // Done, refused or lost: the link is down either way, and the jobs behind it go on.
        link_state = LINK_DOWN;
        http_session = http_session + 1;
        if (job_count > 0 && jobs[0].kind == JOB_TEARDOWN) pop_job(0);
    } else if (s == &MESSAGE) {
        message_ended(e, step_at);
    } else if (s == &UPLOAD) {
        upload_ended(e, step_at);
    } else if (s == &PROBE) {
        if (e == ENDED_WELL) {
            recovery = RECOVERY_NONE;
            modem_silent = 0;
            first_report_pending = 0;
            answers_owed = 0;
        }
    }
}

// A step's time ran out, the modem restarted, or it is in an entry nobody asked for: whatever the
// operation was doing is lost; the recovery path follows.
void script_lost() {
    if (running != nullptr) script_ended(ENDED_LOST);
}

void step_done() {
    const step& st = running->steps[at_step];
    if (st.send == SEND_LINE && st.line[0] == 'A' && st.line[1] == 'T' && st.line[2] == 'E') {
        echo_left_off = st.line[3] == '0' ? 1 : 0;  // "ATE0" / "ATE1" answered
    }
    if (running_is(BEARER) && at_step == BEARER_HTTPINIT) http_session = http_session + 1;
    if (running_is(UPLOAD) && at_step == UPLOAD_BODY) body_session = http_session;
    if (st.then == THEN_END) {
        script_ended(ENDED_WELL);
        return;
    }
    at_step = st.then;
    send_step();
}

void send_step() {
    const step& st = running->steps[at_step];
    link_step = at_step;
    step_since = now_ms;
    wait_for_command = 0;
    if (running_is(BEARER) && (wash_on == 0 || teardown_queued())) {
        // The wash ended meanwhile: no bearer wanted; the teardown follows.
        end_script();
        link_state = LINK_DOWN;
        return;
    }
    // (The body still goes once its prompt has come: the modem takes it as data either way.)
    if (running_is(UPLOAD) && wash_on == 0 && st.send != SEND_BODY) {
        end_script();
        return;
    }
    switch (st.send) {
    case SEND_LINE:
        send_command(st.line);
        set_waiting((st.ends_well & ANSWER_PROMPT) != 0     ? WAIT_PROMPT
                    : (st.ends_well & ANSWER_DOWNLOAD) != 0 ? WAIT_DOWNLOAD
                                                            : WAIT_ANSWER);
        break;
    case SEND_TEXT: {
        // The text first; its Ctrl-Z once its echo has come back whole (text_echo_step).
        wait_for_msg = 1;
        text_sent = 0;
        sends = sends + 1;
        echo_armed = 0;
        const char* text = jobs[0].text;
        const int32_t n = length_of(text, 99);
        for (int32_t i = 0; i < n; ++i) command_copy[i] = text[i];
        command_copy[n] = 0;
        echo_matched = 0;
        echo_complete = 0;
        echo_of_text = 1;
        mismatches_at_send = echo_mismatches;
        echo_armed = 1;
        put_text(text, n);
        set_waiting(WAIT_TEXT_ECHO);
        break;
    }
    case SEND_BODY:
        sends = sends + 1;
        wait_for_dld = 2;
        build_body();
        echo_armed = 0;
        put_text(str_fin, length_of(str_fin, sizeof(str_fin) - 1));
        modem_port_put(CARRIAGE_RETURN);
        str_fin[0] = 0;
        wait_for_dld = 0;
        wait_for_command = 1;
        set_waiting(WAIT_ANSWER);
        break;
    case SEND_NONE:
        set_waiting(WAIT_POST_GATE);
        break;
    }
}

uint8_t answer_bit(received_kind k) {
    switch (k) {
    case RX_OK: return ANSWER_OK;
    case RX_ERROR: return ANSWER_ERROR;
    case RX_PROMPT: return ANSWER_PROMPT;
    case RX_DOWNLOAD: return ANSWER_DOWNLOAD;
    default: return 0;
    }
}

// An answer for the step under way, or none.
void answer_came(uint8_t bit) {
    if (bit == ANSWER_OK || bit == ANSWER_ERROR) left_entry_answered();
    if (late_result_pending != 0) {
        late_result_pending = 0;
        if (bit == ANSWER_OK && !elapsed(now_ms, late_result_at, LATE_RESULT_OK_MS)) {
            if (answers_owed > 0) answers_owed = answers_owed - 1;  // the message's, given up on
            return;
        }
    }
    // (No result code answers a text before its Ctrl-Z: one then is not the message's.)
    const bool stepping = running != nullptr && link_waiting != WAIT_POST_GATE && link_waiting != WAIT_TEXT_ECHO;
    if (stepping && restart_pending != 0) {
        // The line in flight was answered after all: that "RDY" was no restart.
        restart_pending = 0;
        modem_configured = 0;
    }
    if (stepping && running_is(PROBE) && bit != ANSWER_PROMPT && (probe_quiet != 0 || answers_owed > 0)) {
        // Perhaps the late answer of the line given up on: wait until the line stays quiet.
        probe_quiet = 1;
        probe_quiet_since = now_ms;
        return;
    }
    if (stepping && running_is(UPLOAD) && at_step == UPLOAD_BODY && bit == ANSWER_OK &&
        !elapsed(now_ms, step_since, DATA_ANSWER_EARLIEST_MS)) {
        // With 70 bytes announced and 64 sent, the modem answers the data only once its 2000 ms
        // are over. An answer sooner means it took a smaller size than announced (a digit of the
        // data command damaged on its way, where echo is off): the rest of the body went to it as
        // a command line. Not posted; the modem is out of step, so it is probed, and set up again.
        uploads_skipped = uploads_skipped + 1;
        end_script();
        answers_owed = answers_owed + 1;  // that command line's answer may still come
        enter_recovery(RECOVERY_PROBE, ESCAPE_SETTLE_MS);
        return;
    }
    if (stepping) {
        const step& st = running->steps[at_step];
        // An echo that differed from the line sent: the modem may have carried out another
        // command, so what ends the step well ends it as failed.
        const bool echo_bad = st.send == SEND_LINE && echo_mismatches != mismatches_at_send;
        // The modem may have carried out something else than was sent (an "ATE1" that arrived as
        // "ATE" turned the echo off): the settings go again before anything else.
        if (echo_bad) modem_configured = 0;
        if ((st.ends_well & bit) != 0 && !echo_bad) {
            step_done();
            return;
        }
        if ((st.tolerated & bit) != 0 || ((st.ends_well & bit) != 0 && st.tolerated != 0)) {
            step_done();
            return;
        }
        if ((st.aborts & bit) != 0 || (st.ends_well & bit) != 0) {
            const bool in_text_entry = bit == ANSWER_PROMPT;
            script_ended(ENDED_FAILED);
            if (in_text_entry) leave_text_entry();  // the prompt of a damaged recipient line
            return;
        }
    }
    // Not for the step: a prompt or a data prompt nobody asked for still puts the modem into an
    // entry; a stray result code (the late answer of a line given up on) means nothing now.
    if (answers_owed > 0) answers_owed = answers_owed - 1;
    if (bit == ANSWER_PROMPT) {
        if (late_prompt_possible != 0 && sends == sends_at_prompt_timeout && running == nullptr &&
            job_count > 0 && jobs[0].kind == JOB_MESSAGE && echo_mismatches == mismatches_at_send) {
            // The late prompt of the message at the head, whose recipient line came back as sent:
            // its text goes now. The recovery path goes on after it (the settings again). (A
            // recipient echo that differed leaves this prompt with ESC, like a prompt in time.)
            late_prompt_possible = 0;
            recovery = RECOVERY_NONE;
            modem_silent = 0;
            jobs[0].confirmed = 0;
            running = &MESSAGE;
            at_step = MESSAGE_TEXT;
            modem_activity = MESSAGE.activity;
            send_step();
            return;
        }
        late_prompt_possible = 0;
        leave_text_entry();
    } else if (bit == ANSWER_DOWNLOAD && !stepping) {
        // A data prompt given up on: the modem takes data for its 2000 ms. (One while another
        // command runs is no data prompt: only AT+HTTPDATA has one.)
        enter_recovery(RECOVERY_DATA, DATA_ENTRY_HOLD_MS + T_SIMPLE);  // or until its answer
    }
}

void take(uint16_t entry) {
    const received_kind k = static_cast<received_kind>(entry & 0xF);
    switch (k) {
    case RX_RDY:
        left_entry_answered();
        if (line_in_flight() || recovery == RECOVERY_ESCAPED || recovery == RECOVERY_DATA) {
            restart_pending = 1;
            restart_at = now_ms;
            report_after_rdy = 0;
        } else {
            restart_seen(POWER_UP_WAIT_MS);
        }
        return;
    case RX_SMS_READY:
        if (restart_pending != 0) {
            report_after_rdy = 1;  // the report is complete; the line in flight still waits
        } else if (recovery == RECOVERY_BOOT) {
            recovery_wait = 0;  // the report is complete: probe now
        } else {
            // Without its "RDY" it is no sure restart, and the command under way still runs:
            // the settings go again once the operation under way is over (a restart that did
            // happen shows then as refused HTTP commands, which set the bearer up again).
            modem_configured = 0;
        }
        return;
    case RX_CMGS:
        if (running_is(MESSAGE) && at_step == MESSAGE_TEXT && text_sent != 0) {
            jobs[0].confirmed = 1;
        } else {
            // The late confirmation of a message given up on: the OK after it is its own, not
            // the answer to whatever went since.
            late_result_pending = 1;
            late_result_at = now_ms;
        }
        return;
    case RX_HTTPACTION: {
        const uint32_t status = static_cast<uint32_t>(entry >> 4);
        last_post_at = now_ms;  // the service has it: spacing from here
        posted_once = 1;
        report_pending = 0;
        if (status != 200) uploads_refused = uploads_refused + 1;
        return;
    }
    case RX_NOT_PROMPT: return;  // (its prompt was passed over with it)
    default: answer_came(answer_bit(k)); return;
    }
}

// Whether the prompt at ring position `at` stands (see prompt_open).
enum prompt_verdict : uint8_t { PROMPT_STANDS, PROMPT_WITHDRAWN, PROMPT_UNSETTLED };

prompt_verdict prompt_at(uint32_t at) {
    // Read in this order: a byte that came after the prompt, seen in rx_bytes, has put its
    // withdrawal into the ring before the head is read.
    const uint32_t bytes = rx_bytes;
    if (received.head != at + 1) {
        const uint16_t next = received.entries[(at + 1) % RING];
        return (next & 0xF) == RX_NOT_PROMPT ? PROMPT_WITHDRAWN : PROMPT_STANDS;
    }
    if (bytes != prompt_bytes) return PROMPT_STANDS;  // a line end came after it
    const uint32_t since = prompt_ms;
    if (!elapsed(modem_port_ms(), since, PROMPT_QUIET_MS)) return PROMPT_UNSETTLED;
    prompt_open = 0;  // the modem waits for the text: what comes next is no part of its line
    return PROMPT_STANDS;
}

// What is left of the quiet that settles a prompt, when that is all the ring holds; 0 otherwise.
uint32_t prompt_quiet_left() {
    const uint32_t t = received.tail;
    const uint32_t bytes = rx_bytes;
    if (received.head != t + 1 || (received.entries[t % RING] & 0xF) != RX_PROMPT || bytes != prompt_bytes) return 0;
    const uint32_t gone = modem_port_ms() - prompt_ms;
    return gone >= PROMPT_QUIET_MS ? 0 : PROMPT_QUIET_MS - gone;
}

// ---- choosing what goes next ---------------------------------------------------------------------
constexpr uint32_t NEVER = 0xFFFFFFFFu;

// What is left of `span` from `since` (0 once it has passed). Times are only ever compared as
// differences from a start, so a clock that wraps, or a start long ago, reads right.
uint32_t left_of(uint32_t since, uint32_t span) {
    const uint32_t gone = now_ms - since;
    return gone >= span ? 0 : span - gone;
}
uint32_t sooner(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Starts the next operation (act) or only tells when one could start: 0 now, NEVER not without
// an event.
uint32_t plan(bool act) {
    if (recovery != RECOVERY_NONE) {
        const uint32_t left = left_of(recovery_since, recovery_wait);
        if (left != 0) return left;
        if (act) {
            recovery_wait = PROBE_INTERVAL_MS;
            recovery_since = now_ms;
            set_waiting(WAIT_PROBE);
            start(PROBE, 0);
        }
        return 0;
    }
    // An upload that did not get as far as its "ATE1" left the echo off, and a message text is
    // checked by its echo: the settings (echo on first) go again before anything else.
    if (echo_left_off != 0) modem_configured = 0;
    if (modem_configured == 0) {
        const uint32_t left = settings_retry != 0 ? left_of(settings_refused_at, LINK_RETRY_MS) : 0;
        if (left != 0) return left;
        if (act) {
            settings_retry = 0;
            start(SETTINGS, 0);
        }
        return 0;
    }
    if (job_count > 0 && jobs[0].kind == JOB_TEARDOWN) {
        if (act) start(TEARDOWN, 0);
        return 0;
    }
    uint32_t wait = NEVER;
    if (wash_on != 0 && link_state != LINK_UP && !teardown_queued()) {
        const uint32_t left = link_state == LINK_FAILED ? left_of(bearer_failed_at, LINK_RETRY_MS) : 0;
        if (left == 0) {
            if (act) start(BEARER, link_state == LINK_FAILED ? BEARER_AFTER_FAILURE : BEARER_FIRST);
            return 0;
        }
        wait = left;
    }
    if (job_count > 0 && jobs[0].kind == JOB_MESSAGE) {
        const uint32_t left = jobs[0].held != 0 ? left_of(jobs[0].held_since, MESSAGE_RETRY_MS) : 0;
        if (left == 0) {
            if (act) {
                jobs[0].confirmed = 0;
                start(MESSAGE, 0);
            }
            return 0;
        }
        wait = sooner(wait, left);
    }
    if (upload_due != 0 && wash_on != 0 && link_state == LINK_UP) {
        if (act) {
            upload_due = 0;
            start(UPLOAD, 0);
        }
        return 0;
    }
    return wait;
}

// A message text has gone (not yet its Ctrl-Z): sent once its echo came back whole, or once the
// echo's time has passed without any (echo off); left with ESC when the echo differs or stops
// short, so that a text or number damaged on the way never goes out (it goes again later, whole).
constexpr uint32_t TEXT_ECHO_WAIT_MS = 200;

void text_echo_step() {
    // An echo that began and stopped short: a byte of the text was lost on its way.
    const bool cut_short = echo_complete == 0 && echo_matched != 0 && elapsed(now_ms, step_since, TEXT_ECHO_WAIT_MS);
    if (echo_mismatches != mismatches_at_send || cut_short) {
        echo_armed = 0;
        script_ended(ENDED_FAILED);  // the text did not go: tried again later
        leave_text_entry();
        return;
    }
    if (echo_complete == 0 && !elapsed(now_ms, step_since, TEXT_ECHO_WAIT_MS)) return;
    echo_armed = 0;
    modem_port_put(CTRL_Z);
    text_sent = 1;
    wait_for_msg = 0;
    wait_for_command = 1;
    step_since = now_ms;
    set_waiting(WAIT_ANSWER);
}

// The upload waits with its body in the modem for the chain's action step and for the cloud's
// spacing; the next tick's fresher data takes its place.
void post_gate() {
    if (upload_due != 0) {
        uploads_skipped = uploads_skipped + 1;
        end_script();
        return;
    }
    if (wash_on == 0) {
        end_script();
        return;
    }
    if (body_session != http_session || link_state != LINK_UP || elapsed(now_ms, step_since, T_GATE)) {
        uploads_skipped = uploads_skipped + 1;  // the body is not the service's any more
        end_script();
        return;
    }
    if (action_due == 0) return;
    if (posted_once != 0 && !elapsed(now_ms, last_post_at, POST_SPACING_MS)) return;
    // The last POST may still be on its way to the service (its report is due): not before it.
    if (report_pending != 0 && !elapsed(now_ms, last_post_at, REPORT_WAIT_MS)) return;
    action_due = 0;
    step_done();
}

uint32_t post_gate_wait() {
    if (upload_due != 0 || wash_on == 0) return 0;
    const uint32_t gate_left = left_of(step_since, T_GATE);
    if (action_due == 0 || posted_once == 0) return action_due == 0 ? gate_left : 0;
    const uint32_t spacing = report_pending != 0 ? REPORT_WAIT_MS : POST_SPACING_MS;
    return sooner(gate_left, left_of(last_post_at, spacing));
}

void notice_reception() {
    const uint32_t bytes = rx_bytes;
    if (bytes != rx_bytes_seen) {
        rx_bytes_seen = bytes;
        rx_moved_at = now_ms;
    }
    const uint32_t lines = lines_seen;
    if (lines != lines_seen_before) {
        lines_seen_before = lines;
        modem_silent = 0;  // a whole line: the modem is alive
    }
}

bool line_arriving() { return rx_length != 0 && !elapsed(now_ms, rx_moved_at, LINE_GAP_MS); }

// The last POST's spacing and its report's wait are forgotten once they have passed, so that its
// time never grows old enough to read as recent again when the millisecond count wraps (49.7
// days); an idle link is stepped when they pass. Returns the time until the next of them.
uint32_t forget_passed_post() {
    if (report_pending != 0 && elapsed(now_ms, last_post_at, REPORT_WAIT_MS)) report_pending = 0;
    if (posted_once != 0 && report_pending == 0 && elapsed(now_ms, last_post_at, POST_SPACING_MS)) posted_once = 0;
    if (report_pending != 0) return left_of(last_post_at, REPORT_WAIT_MS);
    if (posted_once != 0) return left_of(last_post_at, POST_SPACING_MS);
    return NEVER;
}

}  // namespace

// =============================================================================================

extern "C" void modem_link_reset(void) {
    link_news = 1;
    wait_for_command = 0;
    wait_for_msg = 0;
    wait_for_dld = 0;
    modem_silent = 0;
    modem_configured = 0;
    link_state = LINK_DOWN;
    modem_activity = ACTIVITY_NONE;
    link_step = 0;
    messages_waiting = 0;
    messages_sent = 0;
    messages_dropped = 0;
    messages_unconfirmed = 0;
    messages_given_up = 0;
    uploads_posted = 0;
    uploads_skipped = 0;
    uploads_refused = 0;
    link_recoveries = 0;
    modem_restarts = 0;
    modem_errors_seen = 0;
    modem_results_seen = 0;
    echo_mismatches = 0;
    modem_lines_lost = 0;
    str_fin[0] = 0;
    received.tail = received.head;
    rx_length = 0;
    text_line_next = 0;
    prompt_open = 0;
    echo_armed = 0;
    key_tag_matched = 0;
    key_chars_to_mask = 0;
    wash_on = 0;
    upload_due = 0;
    action_due = 0;
    running = nullptr;
    settings_retry = 0;
    http_session = 0;
    body_session = 0;
    posted_once = 0;
    report_pending = 0;
    job_count = 0;
    late_prompt_possible = 0;
    late_result_pending = 0;
    restart_pending = 0;
    answers_owed = 0;
    probe_quiet = 0;
    echo_left_off = 0;
    now_ms = modem_port_ms();
    rx_bytes_seen = rx_bytes;
    lines_seen_before = lines_seen;
    rx_moved_at = now_ms;
    // The modem powers up with the board: its report is awaited for a while; a modem that was
    // already on sends none and is probed.
    recovery = RECOVERY_NONE;
    enter_recovery(RECOVERY_BOOT, FIRST_REPORT_WAIT_MS);
    link_recoveries = 0;
    first_report_pending = 1;
}

extern "C" void modem_link_step(void) {
    link_news = 1;
    now_ms = modem_port_ms();
    (void)forget_passed_post();
    notice_reception();
    while (received.tail != received.head) {
        const uint32_t t = received.tail;
        const uint16_t entry = received.entries[t % RING];
        if ((entry & 0xF) == RX_PROMPT) {
            const prompt_verdict v = prompt_at(t);
            // Nothing else happens until it is settled (modem_link_next_ms says when): it may be
            // the answer the step waits for, or a line that is still arriving.
            if (v == PROMPT_UNSETTLED) return;
            if (v == PROMPT_WITHDRAWN) {
                received.tail = t + 1;
                continue;
            }
        }
        received.tail = t + 1;
        take(entry);
    }
    if (running != nullptr) {
        if (link_waiting == WAIT_POST_GATE) {
            post_gate();
        } else if (link_waiting == WAIT_TEXT_ECHO) {
            text_echo_step();
        } else if (probe_quiet != 0) {
            if (elapsed(now_ms, probe_quiet_since, PROBE_QUIET_MS)) {
                answers_owed = 0;
                step_done();
            }
        } else if (elapsed(now_ms, step_since, running->steps[at_step].timeout_ms)) {
            // No answer in its time: the modem is lost. Nothing but a probe goes to it, the
            // first one PROBE_INTERVAL_MS from now (a modem that is only slow has that long to
            // finish what it does).
            const bool prompt_wait = running_is(MESSAGE) && at_step < MESSAGE_TEXT;
            modem_silent = 1;
            // (A prompt or data prompt given up on may still come; it is no result code.)
            if (link_waiting == WAIT_ANSWER) answers_owed = answers_owed + 1;
            if (restart_pending != 0) {
                pending_restart_taken();
            } else {
                enter_recovery(RECOVERY_PROBE, PROBE_INTERVAL_MS);
                late_prompt_possible = prompt_wait ? 1 : 0;
                sends_at_prompt_timeout = sends;
            }
        }
    }
    // An entry left after an "RDY": the restart is taken once the entry's own wait is over.
    if (running == nullptr && restart_pending != 0 && recovery != RECOVERY_NONE &&
        elapsed(now_ms, recovery_since, recovery_wait)) {
        pending_restart_taken();
    }
    // Nothing new goes while a line is arriving (it may be the answer still due to a line given
    // up on) or while the last line is still leaving.
    if (running != nullptr || line_arriving() || !modem_port_idle()) return;
    (void)plan(true);
}

extern "C" uint32_t modem_link_next_ms(void) {
    now_ms = modem_port_ms();
    if (rx_bytes != rx_bytes_seen) return 0;
    if (received.tail != received.head) return prompt_quiet_left();
    if (running != nullptr) {
        if (link_waiting == WAIT_POST_GATE) return post_gate_wait();
        if (link_waiting == WAIT_TEXT_ECHO) return echo_complete != 0 ? 0 : left_of(step_since, TEXT_ECHO_WAIT_MS);
        if (probe_quiet != 0) return left_of(probe_quiet_since, PROBE_QUIET_MS);
        return left_of(step_since, running->steps[at_step].timeout_ms);
    }
    if (line_arriving()) return left_of(rx_moved_at, LINE_GAP_MS);
    if (!modem_port_idle()) return 0;
    return sooner(plan(false), forget_passed_post());
}

extern "C" void init_gprs(void) {
    link_news = 1;
    wash_on = 1;
    if (link_state == LINK_UP) {  // an earlier wash's: set it up afresh
        link_state = LINK_FAILED;
        bearer_failed_at = modem_port_ms() - LINK_RETRY_MS;
    }
}

extern "C" void close_gprs(void) {
    link_news = 1;
    wash_on = 0;
    upload_due = 0;
    action_due = 0;
    if (job_count > 0 && jobs[job_count - 1].kind == JOB_TEARDOWN) return;
    if (job_count >= JOB_CAPACITY) return;  // cannot be: every teardown follows a message
    jobs[job_count] = job{JOB_TEARDOWN, 0, 0, 0, nullptr, 0};
    job_count = job_count + 1;
}

extern "C" void Command_msg(const char* cmd, const char* msg) {
    link_news = 1;
    (void)cmd;  // every message goes to the one recipient of recipient_command
    if (messages_waiting >= MESSAGE_BACKLOG || job_count >= JOB_CAPACITY) {
        // Full: the oldest waiting message gives way, never the one on the line now.
        const int32_t on_line = running_is(MESSAGE) ? 0 : -1;
        for (int32_t i = 0; i < job_count; ++i) {
            if (jobs[i].kind == JOB_MESSAGE && i != on_line) {
                pop_job(i);
                messages_dropped = messages_dropped + 1;
                break;
            }
        }
    }
    jobs[job_count] = job{JOB_MESSAGE, 0, 0, 0, msg, 0};
    job_count = job_count + 1;
    messages_waiting = messages_waiting + 1;
}

extern "C" void send_command(const char* cmd) {
    link_news = 1;
    echo_armed = 0;
    const int32_t n = length_of(cmd, sizeof(command_copy) - 1);
    for (int32_t i = 0; i < n; ++i) command_copy[i] = cmd[i];
    command_copy[n] = 0;
    send_line_copy();
}

extern "C" void send_msg(const char* msg) {
    link_news = 1;
    sends = sends + 1;
    echo_armed = 0;
    put_text(msg, length_of(msg, 99));
    modem_port_put(CTRL_Z);
    wait_for_msg = 0;
    wait_for_command = 1;
}

extern "C" void UART5_handler(void) {
    link_news = 1;
    const unsigned char val = static_cast<unsigned char>(reg_read(UART5_BASE + UARTDR) & 0xFF);
    rx_bytes = rx_bytes + 1;
    take_modem_byte(val, modem_port_ms());
    check_echo(val);
    modem_port_console(masked(val));
    reg_write(UART5_BASE + UARTICR, UARTICR_RXIC);
}

// =============================================================================================
// The upload chain's timers. Each handler only sets a request for the executor: the body is built
// when the modem asks for it, so the tick holds no other interrupt up.

extern "C" void Timer_10shandler(void) {
    link_news = 1;
    reg_write(WTIMER2_BASE + GPTMICR, GPTMICR_TATOCINT);
    if (wash_on != 0) {
        if (upload_due != 0) uploads_skipped = uploads_skipped + 1;  // never started: gives way
        action_due = 0;
        upload_due = 1;
    }
    reg_write(TIMER4_BASE + GPTMCTL, GPTMCTL_TAEN | GPTMCTL_TBEN);
}

extern "C" void Timer_0_8shandler(void) {
    reg_write(TIMER4_BASE + GPTMICR, GPTMICR_TATOCINT);
    reg_write(TIMER4_BASE + GPTMCTL, 0);
    reg_write(TIMER5_BASE + GPTMCTL, GPTMCTL_TAEN | GPTMCTL_TBEN);
}

extern "C" void Timer_1shandler(void) {
    link_news = 1;
    reg_write(TIMER5_BASE + GPTMICR, GPTMICR_TATOCINT);
    reg_write(TIMER5_BASE + GPTMCTL, 0);
    if (wash_on != 0) action_due = 1;
    reg_write(WTIMER1_BASE + GPTMCTL, GPTMCTL_TAEN);
}

extern "C" void Timer_1_2shandler(void) {
    reg_write(WTIMER1_BASE + GPTMICR, GPTMICR_TATOCINT);
    reg_write(WTIMER1_BASE + GPTMCTL, 0);
}
