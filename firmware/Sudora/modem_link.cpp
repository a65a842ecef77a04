// The modem link: the exchange engine, the modem's receive handler and the upload timers.
//
// Contexts: the engine runs only in the main loop (modem_link_step). UART5_handler (priority 3)
// reads the modem's output a line at a time and hands the engine what it recognised through a
// small ring of answers (one writer, one reader). The upload timers' handlers (priority 5) only
// set request flags and build the body. Only the main loop writes the modem's transmit ring, and
// only the console drain writes UART5's data register, so no byte can be lost between a test of
// the transmitter and a write.
#include "modem_link.hpp"

#include "main.hpp"
#include "sudora_settings.h"
#include "text_helpers.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

extern "C" {
volatile int32_t wait_for_command;
volatile int32_t wait_for_msg;
volatile int32_t wait_for_dld;
volatile int32_t modem_silent;
volatile int32_t modem_configured;
volatile int32_t link_state;
volatile uint32_t link_failed_at;
volatile int32_t modem_activity;
volatile int32_t messages_waiting;
volatile uint32_t messages_sent;
volatile uint32_t messages_dropped;
volatile uint32_t messages_unconfirmed;
volatile uint32_t uploads_posted;
volatile uint32_t uploads_skipped;
volatile uint32_t modem_restarts;
volatile uint32_t modem_errors_seen;
volatile uint32_t modem_results_seen;
volatile uint32_t echo_mismatches;
volatile uint32_t modem_lines_lost;
}

const char recipient_command[] = "AT+CMGS=\"" SUDORA_SMS_RECIPIENT "\"";
const char url_command[] = "AT+HTTPPARA=\"URL\",\"" SUDORA_UPDATE_HOST "/update\"";
const char apn_command[] = "AT+SAPBR=3,1,\"APN\",\"" SUDORA_APN "\"";
static_assert(sizeof(url_command) <= 200, "the URL command must fit the command copy");

namespace {

constexpr uint32_t CLOCKS_PER_MS = 16000;
constexpr uint32_t ms(uint32_t n) { return n * CLOCKS_PER_MS; }

// How long each kind of answer may take.
constexpr uint32_t ANSWER_DEFAULT = ms(5000);   // AT, ATE0/1, AT+CMGF, HTTP commands, body
constexpr uint32_t ANSWER_CFUN = ms(10000);     // AT+CFUN=1
constexpr uint32_t ANSWER_CGATT = ms(10000);    // AT+CGATT=1 / =0
constexpr uint32_t ANSWER_BEARER = ms(85000);   // AT+SAPBR=1,1: opening the bearer
constexpr uint32_t ANSWER_MESSAGE = ms(60000);  // +CMGS and OK after a message text
constexpr uint32_t PROMPT_BOUND = ms(5000);     // "> " after AT+CMGS, "DOWNLOAD" after HTTPDATA
// After a data prompt that came too late the modem takes whatever follows as request data until
// its 2000 ms limit: nothing goes out before that has passed.
constexpr uint32_t LATE_DATA_HOLD = ms(2100);
// The modem's own power-up report within this time of reset is its first start, not a restart.
constexpr uint32_t FIRST_START_WINDOW = ms(3000);
// A line whose bytes stopped coming this long ago is not arriving any more (garbage without a
// line end must not hold the link up).
constexpr uint32_t LINE_GAP = ms(2);

uint32_t answer_bound_for(const char* cmd);

// ---- the answers UART5_handler recognised, in order ------------------------------------------
enum answer_kind : uint8_t { ANS_OK = 1, ANS_ERROR, ANS_PROMPT, ANS_DOWNLOAD, ANS_RESTART };

struct answer_ring {
    uint8_t kinds[16];
    volatile uint32_t head;  // UART5_handler
    volatile uint32_t tail;  // the engine
};
answer_ring answers;

void post_answer(answer_kind k) {
    const uint32_t h = answers.head;
    if (h - answers.tail >= sizeof(answers.kinds)) {
        modem_lines_lost = modem_lines_lost + 1;
        return;
    }
    answers.kinds[h % sizeof(answers.kinds)] = k;
    answers.head = h + 1;
}

// ---- small string helpers -------------------------------------------------------------------
using text::append;
using text::length_of;
using text::starts_with;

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

// ---- the modem's output, a line at a time (UART5_handler only) -------------------------------
constexpr int32_t LINE_KEEP = 24;  // enough of a line to tell what it is
char rx_line[LINE_KEEP];
volatile int32_t rx_length;         // characters of the line so far (may exceed LINE_KEEP)
volatile uint32_t last_rx_at;       // modem clock of the last byte received
int32_t skip_text_line;             // the line after "+CMT:" is a message's text, never an answer

void line_ended() {
    const int32_t n = rx_length < LINE_KEEP ? rx_length : LINE_KEEP;
    const int32_t whole = rx_length;
    rx_length = 0;
    if (whole == 0) return;  // the empty line between CR and LF, or before an answer
    modem_silent = 0;        // a whole line: the modem is alive
    if (skip_text_line != 0) {
        skip_text_line = 0;
        return;
    }
    // By its first character first: the handler runs at the highest priority, once a byte.
    switch (rx_line[0]) {
    case 'O':
        if (whole == 2 && rx_line[1] == 'K') {
            modem_results_seen = modem_results_seen + 1;
            post_answer(ANS_OK);
        }
        break;
    case 'E':
        if (whole == 5 && line_is(rx_line, n, "ERROR")) {
            modem_results_seen = modem_results_seen + 1;
            modem_errors_seen = modem_errors_seen + 1;
            post_answer(ANS_ERROR);
        }
        break;
    case '+':
        if (n < 5 || rx_line[1] != 'C' || rx_line[2] != 'M') break;
        if ((rx_line[3] == 'E' || rx_line[3] == 'S') && line_starts(rx_line + 4, n - 4, " ERROR")) {
            modem_results_seen = modem_results_seen + 1;  // +CME ERROR, +CMS ERROR
            modem_errors_seen = modem_errors_seen + 1;
            post_answer(ANS_ERROR);
        } else if (rx_line[3] == 'T' && rx_line[4] == ':') {
            skip_text_line = 1;  // +CMT: a message's header; its text is the next line
        }
        break;
    case 'D':
        if (whole == 8 && line_is(rx_line, n, "DOWNLOAD")) post_answer(ANS_DOWNLOAD);
        break;
    case 'R':
        if (whole == 3 && line_is(rx_line, n, "RDY")) post_answer(ANS_RESTART);
        break;
    default: break;
    }
    // Anything else (echoes, +CMGS: n, RING, +CMTI, +HTTPACTION, the other power-up lines) is
    // no answer to anything the engine waits for.
}

void take_modem_byte(unsigned char b) {
    if (b == '\r' || b == '\n') {
        line_ended();
        return;
    }
    if (rx_length < LINE_KEEP) rx_line[rx_length] = static_cast<char>(b);
    rx_length = rx_length + 1;
    // The message prompt is "> " at the start of a line, with no line end after it.
    if (rx_length == 2 && rx_line[0] == '>' && rx_line[1] == ' ' && skip_text_line == 0) {
        rx_length = 0;
        modem_silent = 0;
        post_answer(ANS_PROMPT);
    }
}

// ---- the command line last sent, and its echo -------------------------------------------------
char command_copy[200];  // static: the stack has 512 bytes for the loop and every handler
// Checks the modem's echo of the last command line against what was sent: a byte damaged on
// the way to the modem shows there (the modem may well answer OK to a damaged URL). Matching
// starts at the echo's "AT"; bytes before it are passed over.
volatile int32_t echo_armed;
int32_t echo_matched;

void check_echo(unsigned char b) {
    if (echo_armed == 0) return;
    const unsigned char expected = static_cast<unsigned char>(command_copy[echo_matched]);
    if (expected == 0) {  // the whole line came back: its carriage return ends it
        if (b != '\r') echo_mismatches = echo_mismatches + 1;
        echo_armed = 0;
    } else if (b == expected) {
        ++echo_matched;
    } else if (echo_matched < 2) {
        echo_matched = b == 'A' ? 1 : 0;  // not the echo yet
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

// ---- the transmit side (main loop only) -------------------------------------------------------
void put_text(const char* text, int32_t n) {
    for (int32_t i = 0; i < n; ++i) modem_tx_put(static_cast<unsigned char>(text[i]));
}

// A command line goes in two steps: copied (so its echo can be checked against it), then put on
// the transmit ring with its carriage return.
void prepare_line(const char* cmd) {
    echo_armed = 0;
    const int32_t n = length_of(cmd, sizeof(command_copy) - 1);
    for (int32_t i = 0; i < n; ++i) command_copy[i] = cmd[i];
    command_copy[n] = 0;
}

uint32_t mismatches_at_send;
int32_t nothing_sent_since;  // no line has gone to the modem since a prompt was given up on

void transmit_prepared() {
    nothing_sent_since = 0;
    echo_matched = 0;
    mismatches_at_send = echo_mismatches;
    echo_armed = 1;
    put_text(command_copy, length_of(command_copy, sizeof(command_copy) - 1));
    modem_tx_put(static_cast<unsigned char>(char_enter));
    wait_for_command = 1;
}

// ---- the engine's state (main loop only) --------------------------------------------------------
enum awaiting_kind : uint8_t { AWAIT_NOTHING, AWAIT_ANSWER, AWAIT_PROMPT, AWAIT_DOWNLOAD };
enum outcome : uint8_t { DONE_OK, DONE_ERROR, DONE_TIMEOUT, DONE_RESTART };

awaiting_kind awaiting;
uint32_t sent_at;
uint32_t bound;
int32_t step_index;           // command of the chain, or phase of a message or upload
uint32_t hold_since;          // a late data prompt came at this time ...
int32_t hold;                 // ... and nothing goes out for LATE_DATA_HOLD after it
uint32_t last_probe_at;        // the last probe, or the bound that made the modem silent
uint32_t settings_failed_at;
int32_t settings_retry_pending;  // the settings failed: repeated LINK_RETRY_MS after
int32_t bearer_due;           // a wash wants the bearer
int32_t teardown_due;         // the bearer and HTTP service are to be closed
int32_t text_entry_abandoned; // a message command's prompt was given up on
int32_t first_start_window;   // still within FIRST_START_WINDOW of reset
uint32_t started_at;

// Set by the upload timers' handlers, taken by the engine.
volatile int32_t upload_due;     // a tick built a body in str_fin
volatile int32_t action_due;     // the action step of the chain has come
volatile uint32_t body_version;  // advanced by the tick before and after it builds the body

enum upload_stage_kind : uint8_t { UPLOAD_NONE, UPLOAD_WAITING_FOR_ACTION };
upload_stage_kind upload_stage;
int32_t body_went_out;

struct pending_message {
    const char* text;
    uint32_t failed_at;
    int32_t tries;    // refusals so far
    int32_t delayed;  // tried again MESSAGE_RETRY_MS after failed_at
};
pending_message backlog[MESSAGE_BACKLOG];

bool elapsed(uint32_t now, uint32_t since, uint32_t span) { return now - since >= span; }

bool wash_active() {
    const int32_t run = state.run_state;
    return run == 1 || run == 2;
}

// Puts one line on its way and waits (without waiting) for `kind` within `limit`.
void expect(awaiting_kind kind, uint32_t limit) {
    awaiting = kind;
    bound = limit;
    sent_at = modem_clock_now();
}

void issue(const char* cmd) {
    send_command(cmd);
    expect(AWAIT_ANSWER, answer_bound_for(cmd));
}

constexpr const char* SETTINGS_CHAIN[] = {"ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1"};
constexpr const char* TEARDOWN_CHAIN[] = {"AT+HTTPTERM", "AT+CGATT=0"};
// A set-up after a failed one closes first what the failed one may have left open (a second
// AT+SAPBR=1,1 or AT+HTTPINIT on an open bearer or service is refused); those two may be refused.
constexpr const char* BEARER_CHAIN[] = {
    "AT+HTTPTERM", "AT+CGATT=0",
    "ATE1",        "AT",          "AT+CGATT=1",  "AT+SAPBR=3,1,\"Contype\",\"GPRS\"",
    apn_command,   "AT+SAPBR=1,1", "AT+HTTPINIT", "AT+HTTPPARA=\"CID\",1",
    url_command,   "AT"};
constexpr int32_t BEARER_RETRY_START = 0;
constexpr int32_t BEARER_FIRST_START = 2;
constexpr int32_t BEARER_LENGTH = sizeof(BEARER_CHAIN) / sizeof(BEARER_CHAIN[0]);

uint32_t answer_bound_for(const char* cmd) {
    if (starts_with(cmd, "AT+SAPBR=1,1")) return ANSWER_BEARER;
    if (starts_with(cmd, "AT+CGATT")) return ANSWER_CGATT;
    if (starts_with(cmd, "AT+CFUN")) return ANSWER_CFUN;
    return ANSWER_DEFAULT;
}

void begin(modem_activity_kind what, int32_t first_step) {
    modem_activity = what;
    step_index = first_step;
}

void end_activity() {
    modem_activity = ACTIVITY_NONE;
    awaiting = AWAIT_NOTHING;
}

// ---- the message backlog ------------------------------------------------------------------------
void drop_oldest_message() {
    for (int32_t i = 1; i < messages_waiting; ++i) backlog[i - 1] = backlog[i];
    messages_waiting = messages_waiting - 1;
}

// ---- what each activity does with an outcome ---------------------------------------------------
void settings_done(outcome o) {
    if (o != DONE_OK) {
        modem_configured = 0;
        settings_retry_pending = 1;
        settings_failed_at = modem_clock_now();
        end_activity();
        return;
    }
    if (++step_index < 4) {
        issue(SETTINGS_CHAIN[step_index]);
        return;
    }
    modem_configured = 1;
    end_activity();
}

void teardown_done(outcome o) {
    // A refusal is expected when nothing was open; only silence or a restart ends it early.
    if ((o == DONE_OK || o == DONE_ERROR) && ++step_index < 2) {
        issue(TEARDOWN_CHAIN[step_index]);
        return;
    }
    teardown_due = 0;
    link_state = LINK_DOWN;
    end_activity();
}

void bearer_failed() {
    link_state = LINK_FAILED;
    link_failed_at = modem_clock_now();
    end_activity();
}

void bearer_done(outcome o) {
    const bool tolerated = step_index < BEARER_FIRST_START && o == DONE_ERROR;
    if (o != DONE_OK && !tolerated) {
        bearer_failed();
        return;
    }
    // A wash that ended meanwhile wants no bearer: stop here, the teardown follows.
    if (!wash_active() || teardown_due != 0) {
        bearer_due = 0;
        bearer_failed();
        return;
    }
    if (++step_index < BEARER_LENGTH) {
        issue(BEARER_CHAIN[step_index]);
        return;
    }
    link_state = LINK_UP;
    bearer_due = 0;
    end_activity();
}

// Message phases: 0 the recipient command awaits its prompt, 1 the text awaits its answer.
void message_done(outcome o) {
    pending_message& m = backlog[0];
    if (step_index == 0 && o == DONE_TIMEOUT) {
        text_entry_abandoned = 1;
        nothing_sent_since = 1;
    }
    if (o == DONE_OK) {
        messages_sent = messages_sent + 1;
        drop_oldest_message();
    } else if (o == DONE_TIMEOUT && step_index == 1) {
        // The text went out and its confirmation did not come: the modem has it. Sending it
        // again would repeat it to a modem that is merely slow to confirm.
        messages_unconfirmed = messages_unconfirmed + 1;
        drop_oldest_message();
    } else if (o == DONE_ERROR && ++m.tries >= MESSAGE_TRIES) {
        messages_dropped = messages_dropped + 1;
        drop_oldest_message();
    } else if (o != DONE_RESTART) {
        // Refused or unanswered: tried again later, so the other traffic gets its turn. A
        // refusal may mean the modem lost text mode (a restart not seen): settings first.
        if (o == DONE_ERROR) modem_configured = 0;
        m.delayed = 1;
        m.failed_at = modem_clock_now();
    }
    // After a restart the message goes again as soon as the modem is set up, no try counted.
    end_activity();
}

// Upload data phases: 0 ATE0, 1 AT+HTTPDATA awaits "DOWNLOAD", 2 the body awaits its answer.
void upload_data_done(outcome o) {
    if (o == DONE_RESTART) {  // the modem forgot the request: nothing to post
        upload_stage = UPLOAD_NONE;
        end_activity();
        return;
    }
    if (o == DONE_OK && step_index == 0 && wash_active()) {
        step_index = 1;
        send_command("AT+HTTPDATA=70,2000");
        expect(AWAIT_DOWNLOAD, PROMPT_BOUND);
        return;
    }
    body_went_out = o == DONE_OK && step_index == 2 ? 1 : 0;
    upload_stage = UPLOAD_WAITING_FOR_ACTION;
    end_activity();
}

// Upload action phases: 0 ATE1, 1 AT+HTTPACTION=1.
void upload_action_done(outcome o) {
    if (o == DONE_OK && step_index == 0 && body_went_out != 0 && wash_active()) {
        step_index = 1;
        issue("AT+HTTPACTION=1");
        return;
    }
    if (o == DONE_OK && step_index == 1) uploads_posted = uploads_posted + 1;
    upload_stage = UPLOAD_NONE;
    body_went_out = 0;
    end_activity();
}

void finish(outcome o) {
    awaiting = AWAIT_NOTHING;
    wait_for_command = 0;
    wait_for_msg = 0;
    wait_for_dld = 0;
    switch (modem_activity) {
    case ACTIVITY_SETTINGS: settings_done(o); break;
    case ACTIVITY_TEARDOWN: teardown_done(o); break;
    case ACTIVITY_BEARER: bearer_done(o); break;
    case ACTIVITY_MESSAGE: message_done(o); break;
    case ACTIVITY_UPLOAD_DATA: upload_data_done(o); break;
    case ACTIVITY_UPLOAD_ACTION: upload_action_done(o); break;
    default: end_activity(); break;
    }
}

// A final result for the line under way; an echo that differed makes an OK a failure.
void result_came(bool ok) {
    if (ok && echo_mismatches != mismatches_at_send) ok = false;
    finish(ok ? DONE_OK : DONE_ERROR);
}

void body_prompt_came() {
    // The body the tick built, copied whole: a tick that rebuilt it during the copy (its
    // version odd, or moved on) is copied again.
    uint32_t version;
    do {
        version = body_version;
        prepare_line(str_fin);
    } while (version != body_version || (version & 1u) != 0);
    str_fin[0] = 0;
    wait_for_dld = 2;
    // The wash ended meanwhile (the body was emptied): nothing goes; the modem's data window
    // runs out and its answer ends the upload, with nothing to post.
    if (command_copy[0] != 0) {
        step_index = 2;
        transmit_prepared();
    }
    expect(AWAIT_ANSWER, ANSWER_DEFAULT);
}

// The modem reported its power-up ("RDY"): it has lost its settings, closed its bearer and HTTP
// service and left any text or data entry. The exchange under way is over; the settings go out
// again, and a wash under way gets its bearer again.
void restart_seen() {
    if (first_start_window != 0) {
        // The modem's first start, reported after the controller began to talk to it: what it
        // answered, it kept. Settings that failed while it was booting go again at once.
        settings_retry_pending = 0;
        return;
    }
    modem_restarts = modem_restarts + 1;
    if (modem_activity != ACTIVITY_NONE) finish(DONE_RESTART);
    modem_configured = 0;
    settings_retry_pending = 0;
    modem_silent = 0;
    text_entry_abandoned = 0;
    hold = 0;
    teardown_due = 0;
    link_state = LINK_DOWN;
    bearer_due = wash_active() ? 1 : 0;
}

void take_answer(answer_kind k) {
    switch (k) {
    case ANS_RESTART: restart_seen(); return;
    case ANS_OK:
        if (awaiting == AWAIT_ANSWER) result_came(true);
        return;
    case ANS_ERROR:
        if (awaiting != AWAIT_NOTHING) result_came(false);
        return;
    case ANS_PROMPT:
        if (awaiting == AWAIT_PROMPT) {
            wait_for_msg = 1;
            step_index = 1;
            send_msg(backlog[0].text);
            expect(AWAIT_ANSWER, ANSWER_MESSAGE);
        } else if (text_entry_abandoned != 0) {
            text_entry_abandoned = 0;
            if (nothing_sent_since != 0 && modem_activity == ACTIVITY_NONE && messages_waiting > 0) {
                // A prompt given up on came after all, and nothing went to the modem since: it
                // is this message's, still at the head of the backlog. Its text goes now.
                begin(ACTIVITY_MESSAGE, 1);
                backlog[0].delayed = 0;
                wait_for_msg = 1;
                send_msg(backlog[0].text);
                expect(AWAIT_ANSWER, ANSWER_MESSAGE);
            } else {
                // The modem is in text entry, and whatever went since has become text: leave it
                // with ESC before a command line can become the text of a message.
                modem_tx_put(0x1B);
            }
        }
        return;
    case ANS_DOWNLOAD:
        if (awaiting == AWAIT_DOWNLOAD) {
            body_prompt_came();
        } else {
            hold = 1;
            hold_since = modem_clock_now();
        }
        return;
    }
}

// ---- choosing what goes next ---------------------------------------------------------------------
bool start_upload_action() {
    if (upload_stage != UPLOAD_WAITING_FOR_ACTION) return false;
    if (!wash_active()) {
        upload_stage = UPLOAD_NONE;
        return false;
    }
    if (action_due == 0) return false;
    action_due = 0;
    begin(ACTIVITY_UPLOAD_ACTION, 0);
    issue("ATE1");
    return true;
}

bool start_message(uint32_t now) {
    if (messages_waiting == 0) return false;
    pending_message& m = backlog[0];
    if (m.delayed != 0) {
        if (!elapsed(now, m.failed_at, ms(MESSAGE_RETRY_MS))) return false;
        m.delayed = 0;
    }
    begin(ACTIVITY_MESSAGE, 0);
    text_entry_abandoned = 0;
    send_command(recipient_command);
    expect(AWAIT_PROMPT, PROMPT_BOUND);
    return true;
}

bool start_upload_data() {
    if (upload_due == 0 || upload_stage != UPLOAD_NONE) return false;
    if (!wash_active()) {
        upload_due = 0;
        str_fin[0] = 0;
        return false;
    }
    if (link_state != LINK_UP) return false;  // waits for the link within the tick's 30 s
    upload_due = 0;
    begin(ACTIVITY_UPLOAD_DATA, 0);
    issue("ATE0");
    return true;
}

void start_next(uint32_t now) {
    if (hold != 0) {
        if (!elapsed(now, hold_since, LATE_DATA_HOLD)) return;
        hold = 0;
    }
    if (modem_silent != 0) {
        if (elapsed(now, last_probe_at, ms(PROBE_INTERVAL_MS))) {
            last_probe_at = now;
            begin(ACTIVITY_PROBE, 0);
            issue("AT");
        }
        return;
    }
    if (modem_configured == 0 &&
        (settings_retry_pending == 0 ||
         elapsed(now, settings_failed_at, ms(LINK_RETRY_MS)))) {
        settings_retry_pending = 0;
        begin(ACTIVITY_SETTINGS, 0);
        issue(SETTINGS_CHAIN[0]);
        return;
    }
    if (teardown_due != 0) {
        begin(ACTIVITY_TEARDOWN, 0);
        issue(TEARDOWN_CHAIN[0]);
        return;
    }
    if (bearer_due != 0 && !wash_active()) bearer_due = 0;
    if (bearer_due != 0 &&
        (link_state != LINK_FAILED || elapsed(now, link_failed_at, ms(LINK_RETRY_MS)))) {
        const int32_t first = link_state == LINK_FAILED ? BEARER_RETRY_START : BEARER_FIRST_START;
        begin(ACTIVITY_BEARER, first);
        issue(BEARER_CHAIN[first]);
        return;
    }
    if (start_upload_action()) return;
    if (start_message(now)) return;
    (void)start_upload_data();
}

}  // namespace

// =============================================================================================

extern "C" void modem_clock_init(void) {
    reg_set_bits(SYSCTL_RCGCWTIMER, 1u << 3);
    reg_write(WTIMER3_BASE + GPTMCTL, 0);
    reg_write(WTIMER3_BASE + GPTMCFG, GPTMCFG_SPLIT);  // 32-bit timer A
    reg_write(WTIMER3_BASE + GPTMTAMR, GPTMTAMR_PERIODIC);
    reg_write(WTIMER3_BASE + GPTMIMR, 0);              // no interrupt: it is only read
    reg_write(WTIMER3_BASE + GPTMTAILR, 0xFFFFFFFFu);
    reg_write(WTIMER3_BASE + GPTMCTL, GPTMCTL_TAEN);
}

// Clocks since the modem clock started, modulo 2^32 (wraps after 268 s; every span measured on
// it is shorter, and each is measured as a difference).
extern "C" uint32_t modem_clock_now(void) { return ~reg_read(WTIMER3_BASE + GPTMTAV); }

extern "C" void modem_link_reset(void) {
    wait_for_command = 0;
    wait_for_msg = 0;
    wait_for_dld = 0;
    modem_silent = 0;
    modem_configured = 0;
    link_state = LINK_DOWN;
    link_failed_at = 0;
    modem_activity = ACTIVITY_NONE;
    messages_waiting = 0;
    messages_sent = 0;
    messages_dropped = 0;
    messages_unconfirmed = 0;
    uploads_posted = 0;
    uploads_skipped = 0;
    modem_restarts = 0;
    modem_errors_seen = 0;
    modem_results_seen = 0;
    echo_mismatches = 0;
    modem_lines_lost = 0;
    answers.tail = answers.head;
    rx_length = 0;
    skip_text_line = 0;
    echo_armed = 0;
    key_tag_matched = 0;
    key_chars_to_mask = 0;
    awaiting = AWAIT_NOTHING;
    hold = 0;
    settings_retry_pending = 0;
    bearer_due = 0;
    teardown_due = 0;
    text_entry_abandoned = 0;
    nothing_sent_since = 0;
    upload_due = 0;
    action_due = 0;
    upload_stage = UPLOAD_NONE;
    body_went_out = 0;
    first_start_window = 1;
    started_at = modem_clock_now();
}

extern "C" void modem_link_step(void) {
    while (answers.tail != answers.head) {
        const uint32_t t = answers.tail;
        const answer_kind k = static_cast<answer_kind>(answers.kinds[t % sizeof(answers.kinds)]);
        answers.tail = t + 1;
        take_answer(k);
    }
    const uint32_t now = modem_clock_now();
    if (first_start_window != 0 && elapsed(now, started_at, FIRST_START_WINDOW)) first_start_window = 0;
    if (awaiting != AWAIT_NOTHING && elapsed(now, sent_at, bound)) {
        // Silent: nothing goes to it but a probe, the first one PROBE_INTERVAL_MS from now (a
        // modem that is only slow has that long to show it is alive with its late answer).
        modem_silent = 1;
        last_probe_at = now;
        finish(DONE_TIMEOUT);
    }
    // An answer that came meanwhile is taken first: one taken after a new line went out would
    // pass for that line's. The next line also waits until the last has left the transmit ring.
    if (answers.tail != answers.head) return;
    // Nor while a line is arriving: it may be the answer still due to a line given up on.
    if (rx_length != 0 && !elapsed(now, last_rx_at, LINE_GAP)) return;
    if (awaiting == AWAIT_NOTHING && modem_activity == ACTIVITY_NONE && modem_tx_idle()) start_next(now);
}

extern "C" void init_gprs(void) {
    bearer_due = 1;
    if (link_state == LINK_UP) link_state = LINK_FAILED;  // an earlier wash's: set it up afresh
}

extern "C" void close_gprs(void) {
    bearer_due = 0;
    teardown_due = 1;
}

extern "C" void Command_msg(const char* cmd, const char* msg) {
    (void)cmd;  // every message goes to the one recipient of recipient_command
    if (messages_waiting >= MESSAGE_BACKLOG) {
        // Full: the oldest waiting message gives way (never the one on the line now).
        if (modem_activity == ACTIVITY_MESSAGE) {
            for (int32_t i = 2; i < messages_waiting; ++i) backlog[i - 1] = backlog[i];
            messages_waiting = messages_waiting - 1;
        } else {
            drop_oldest_message();
        }
        messages_dropped = messages_dropped + 1;
    }
    backlog[messages_waiting] = pending_message{msg, 0, 0, 0};
    messages_waiting = messages_waiting + 1;
}

extern "C" void send_command(const char* cmd) {
    prepare_line(cmd);
    transmit_prepared();
}

extern "C" void send_msg(const char* msg) {
    echo_armed = 0;
    put_text(msg, length_of(msg, 99));
    modem_tx_put(0x1A);
    wait_for_msg = 0;
    wait_for_command = 1;
}

extern "C" void UART5_handler(void) {
    const unsigned char val = static_cast<unsigned char>(reg_read(UART5_BASE + UARTDR) & 0xFF);
    last_rx_at = modem_clock_now();
    take_modem_byte(val);
    check_echo(val);
    console_copy_modem_byte(masked(val));
    reg_write(UART5_BASE + UARTICR, UARTICR_RXIC);
}

// =============================================================================================
// The upload chain's timers. Each handler only sets a request for the engine; the chain's
// cadence (body at the tick, POST at the action step 8 s later) is kept by the engine, which
// posts a body only after this chain's action step and only once the body has gone out.

namespace {

constexpr char FIELD1_TAG[] = "&field1=";
constexpr char FIELD2_TAG[] = "&field2=";
constexpr char FIELD3_TAG[] = "&field3=";
constexpr char FIELD4_TAG[] = "&field4=";

void build_body() {
    char run, programme, stage;
    char time[5];
    telemetry_read(&run, &programme, &stage, time);
    const char f1[2] = {run, 0};
    const char f2[2] = {programme, 0};
    const char f3[2] = {stage, 0};
    body_version = body_version + 1;  // odd while the body is being built
    str_fin[0] = 0;
    append(str_fin, sizeof(str_fin), str1, sizeof(str1));
    append(str_fin, sizeof(str_fin), FIELD1_TAG, 8);
    append(str_fin, sizeof(str_fin), f1, 1);
    append(str_fin, sizeof(str_fin), FIELD2_TAG, 8);
    append(str_fin, sizeof(str_fin), f2, 1);
    append(str_fin, sizeof(str_fin), FIELD3_TAG, 8);
    append(str_fin, sizeof(str_fin), f3, 1);
    append(str_fin, sizeof(str_fin), FIELD4_TAG, 8);
    append(str_fin, sizeof(str_fin), time, 4);
    body_version = body_version + 1;
}

}  // namespace

// The tick: the body of this moment, and a request for the engine. A request that the engine
// could not take up in the 30 s since the last tick gives way to this one (counted).
extern "C" void Timer_10shandler(void) {
    reg_write(WTIMER2_BASE + GPTMICR, GPTMICR_TATOCINT);
    if (wash_active()) {
        if (upload_due != 0) uploads_skipped = uploads_skipped + 1;
        build_body();
        action_due = 0;
        upload_due = 1;
    } else {
        body_version = body_version + 1;  // a copy under way starts again (and finds it empty)
        str_fin[0] = 0;
        body_version = body_version + 1;
    }
    reg_write(TIMER4_BASE + GPTMCTL, GPTMCTL_TAEN | GPTMCTL_TBEN);
}

extern "C" void Timer_0_8shandler(void) {
    reg_write(TIMER4_BASE + GPTMICR, GPTMICR_TATOCINT);
    reg_write(TIMER4_BASE + GPTMCTL, 0);
    reg_write(TIMER5_BASE + GPTMCTL, GPTMCTL_TAEN | GPTMCTL_TBEN);
}

extern "C" void Timer_1shandler(void) {
    reg_write(TIMER5_BASE + GPTMICR, GPTMICR_TATOCINT);
    reg_write(TIMER5_BASE + GPTMCTL, 0);
    if (wash_active()) action_due = 1;
    reg_write(WTIMER1_BASE + GPTMCTL, GPTMCTL_TAEN);
}

extern "C" void Timer_1_2shandler(void) {
    reg_write(WTIMER1_BASE + GPTMICR, GPTMICR_TATOCINT);
    reg_write(WTIMER1_BASE + GPTMCTL, 0);
}
