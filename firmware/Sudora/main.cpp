// Sudora wash controller: start-up, the main loop and its twelve steps, the console
// interpreter, run control, the status frames, the LCD driver, the seven-segment step and the
// modem link (AT command channel, text messages, GPRS bearer and the cloud upload chain).
//
// Threads: one main loop; the handlers below count, set flags and move single bytes. Every
// handler runs at priority 5 except UART5_handler (modem input) at 3, which preempts all of
// them and is what ends every modem wait.
#include "main.hpp"

#include <stdlib.h>

#include "Peripheral_Init.hpp"
#include "UART_driver.hpp"
#include "interrupt_handlers.hpp"
#include "sudora_settings.h"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

// =============================================================================================
// Globals. All lie in zero-initialised memory; controller_startup() gives them their values.
extern "C" {
volatile machine_state state;
volatile int32_t enter_pressed;
volatile int32_t digits_place;
volatile int32_t next_instr_rdy;
volatile int32_t sw_command;
volatile int32_t blink;
volatile int32_t resume;
volatile int32_t change;
volatile char str[30];
char LCD1[40];
char LCD2[40];
volatile char char_enter;
volatile int32_t wait_for_command;
volatile int32_t wait_for_msg;
volatile int32_t wait_for_dld;
int32_t mode;
char str_fin[100];
volatile char field1;
volatile char field2;
volatile char field3;
volatile char field4[5];
char str1[100];

int32_t timer_n;
int32_t error;
char sub_str[ARG_CAPACITY + 1];
int32_t len;
int32_t timer_min;
int32_t timer_sec;
int32_t timer;
int32_t d0, d1, d2, d3;

volatile int32_t line_overflow;
volatile uint32_t lcd_delay_uses;
volatile int32_t modem_silent;
volatile int32_t prompt_expected;
volatile int32_t modem_error;
volatile int32_t upload_context;
volatile int32_t main_exchange;
volatile int32_t answer_owner;
volatile uint32_t answer_sent_at;
volatile uint32_t answer_bound;
volatile int32_t upload_body_sent;
volatile int32_t uploads_skipped;
volatile int32_t modem_configured;
volatile int32_t link_state;
volatile uint32_t link_failed_at;
volatile uint32_t console_copies_dropped;
volatile uint32_t modem_errors_seen;
volatile uint32_t modem_results_seen;
volatile uint32_t echo_mismatches;
}

const char recipient_command[] = "AT+CMGS=\"" SUDORA_SMS_RECIPIENT "\"";
const char url_command[] = "AT+HTTPPARA=\"URL\",\"" SUDORA_UPDATE_HOST "/update\"";
const char apn_command[] = "AT+SAPBR=3,1,\"APN\",\"" SUDORA_APN "\"";

namespace {

constexpr char LCD1_TEMPLATE[] = "TMODE:______ DOOR:_____ DET:_ ";
constexpr char LCD2_TEMPLATE[] = "STATUS:________ MODE:_______ ER:_";
static_assert(sizeof(LCD1_TEMPLATE) == 31 && sizeof(LCD2_TEMPLATE) == 34);

constexpr char BODY_PREFIX[] = "api_key=" SUDORA_WRITE_KEY;
constexpr int32_t WRITE_KEY_LENGTH = sizeof(SUDORA_WRITE_KEY) - 1;
static_assert(sizeof(BODY_PREFIX) == 25, "the body prefix is api_key= and a 16-character key");
static_assert(sizeof(url_command) <= 200, "the URL command must fit the channel's copy buffer");

// The pieces of the upload body after the key; each is followed by its field's characters.
constexpr char FIELD1_TAG[] = "&field1=";
constexpr char FIELD2_TAG[] = "&field2=";
constexpr char FIELD3_TAG[] = "&field3=";
constexpr char FIELD4_TAG[] = "&field4=";

// ---- register helpers ------------------------------------------------------------------------
inline uint32_t porta_data() { return gpio(GPIO_PORTA_BASE, GPIODATA); }
inline uint32_t portb_data() { return gpio(GPIO_PORTB_BASE, GPIODATA); }
inline uint32_t portf_data() { return gpio(GPIO_PORTF_BASE, GPIODATA); }

inline void timer_ctl(uint32_t base, uint32_t value) { reg_write(base + GPTMCTL, value); }

void wash_timer(bool on) { timer_ctl(WTIMER0_BASE, on ? GPTMCTL_TAEN : 0); }
void blink_timer(bool on) { timer_ctl(TIMER3_BASE, on ? GPTMCTL_TAEN : 0); }
void upload_timer(bool on) { timer_ctl(WTIMER2_BASE, on ? GPTMCTL_TAEN : 0); }

void motor_on() {
    reg_set_bits(PWM1_BASE + PWM0CTL, PWM0CTL_ENABLE);
    reg_write(PWM1_BASE + PWMENABLE, PWMENABLE_PWM0EN);
}
void motor_off() {
    reg_clear_bits(PWM1_BASE + PWM0CTL, PWM0CTL_ENABLE);
    reg_write(PWM1_BASE + PWMENABLE, 0);
}
constexpr uint32_t LED_BITS = 0x0E;
constexpr uint32_t LED_GREEN = 0x08;
void led_white() { reg_write(portf_data(), LED_BITS); }
void led_off() { reg_clear_bits(portf_data(), LED_BITS); }

// ---- small string helpers (the loop's buffers are shared with handlers, hence volatile) -------
int32_t length_of(const volatile char* s, int32_t capacity) {
    int32_t n = 0;
    while (n < capacity && s[n] != 0) ++n;
    return n;
}
bool equals(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}
bool starts_with(const char* s, const char* prefix) {
    while (*prefix != 0) {
        if (*s++ != *prefix++) return false;
    }
    return true;
}
// Appends src to dst (capacity bytes in all, terminator included); never writes past dst.
void append(char* dst, int32_t capacity, const char* src, int32_t max_chars) {
    int32_t n = length_of(dst, capacity - 1);
    for (int32_t i = 0; i < max_chars && src[i] != 0 && n < capacity - 1; ++i) dst[n++] = src[i];
    dst[n] = 0;
}

}  // namespace

// =============================================================================================
// Machine state and main loop

extern "C" void state_reset(volatile machine_state* s) {
    s->power = 0;
    s->door = 0;
    s->time = 0;
    s->mode = 0;
    s->detergent = 0;
    s->run_state = 0;
    s->wash_complete = 0;
}

extern "C" void EnableInterrupts(void) {
#if !defined(SUDORA_HOST_BUILD)
    __asm volatile("cpsie i" ::: "memory");
#endif
}

// Busy-waits about n milliseconds at 16 MHz (3180 empty turns a millisecond). Nothing in the
// controller calls it; it is kept for the demo image's sake and for bench measurements.
extern "C" void delayMs(int n) {
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < 3180; ++j) {
            __asm volatile("");
        }
    }
}

extern "C" void main_pass(void) {
    const int32_t line = line_section();
    if (line == LINE_REJECTED) return;
    if (line == LINE_NONE) completion_step();
    pause_check();
    resume_check();
    abort_check();
    modem_link_step();
    scroll_step();
    split_time_step();
    wash_stage_step();
    seg7_step();
    render_step();
    button_redraw_step();
    telemetry_step();
    console_drain();
}

extern "C" void controller_startup(void) {
    state_reset(&state);
    enter_pressed = 0;
    digits_place = 0;
    next_instr_rdy = 1;
    sw_command = 0;
    blink = 0;
    resume = 0;
    change = 0;
    char_enter = 0x0D;
    wait_for_command = 0;
    wait_for_msg = 0;
    wait_for_dld = 0;
    str[0] = 0;
    // This controller's own bookkeeping (0 from reset too; set here so a restart is clean).
    line_overflow = 0;
    lcd_delay_uses = 0;
    modem_silent = 0;
    prompt_expected = 0;
    modem_error = 0;
    upload_context = 0;
    main_exchange = 0;
    answer_owner = 0;
    answer_sent_at = 0;
    answer_bound = 0;
    upload_body_sent = 0;
    uploads_skipped = 0;
    modem_configured = 0;
    link_state = LINK_DOWN;
    link_failed_at = 0;
    console_copies_dropped = 0;
    modem_errors_seen = 0;
    modem_results_seen = 0;
    echo_mismatches = 0;

    for (uint32_t i = 0; i < sizeof(LCD1_TEMPLATE); ++i) LCD1[i] = LCD1_TEMPLATE[i];
    for (uint32_t i = 0; i < sizeof(LCD2_TEMPLATE); ++i) LCD2[i] = LCD2_TEMPLATE[i];

    reg_set_bits(SYSCTL_RCGCTIMER, 1u << 0);  // TIMER0: the LCD delay timer

    UART_init(0);
    UART_init(5);
    UART_interrupt_init(0);
    UART_interrupt_init(5);

    Timer_Main_init();
    Timer_7seg_init();
    Timer_LCD_init();
    Timer_LED_init();
    Timer_log_0_8s();
    Timer_log_1s();
    Timer_log_1_2s();
    Timer_log_10s();

    LED_SW_init();
    pwm_init();
    seg7_init();

    // The spare WTIMER3 runs free as the clock that bounds every modem wait.
    modem_clock_init();

    configure_modem(false);

    for (int i = 0; i < 19; ++i) start_lcd_delay(1);  // about 31 ms of LCD power-up
    LCD_init();
    Put_string();

    for (int i = 0; i <= ARG_CAPACITY; ++i) sub_str[i] = 0;
    str1[0] = 0;
    append(str1, sizeof(str1), BODY_PREFIX, sizeof(BODY_PREFIX));
    str_fin[0] = 0;
    timer_n = -1;
    timer_min = 0;
    timer_sec = 0;
    timer = 0;
    mode = 0;
    error = 0;

    EnableInterrupts();

    timer_ctl(TIMER1_BASE, GPTMCTL_TAEN);  // digit timer (already running since LCD_init)
    timer_ctl(TIMER2_BASE, GPTMCTL_TAEN);  // scroll timer
}

// Renamed for host builds, which call the start-up and the steps one by one.
int main(void) {
    controller_startup();
    for (;;) main_pass();
}

// =============================================================================================
// Console output. Only console_drain writes UART0: one byte whenever its transmit holding
// register is free, never waiting. Bytes wait in three rings, each filled from one context only:
// the main loop's own lines, the echo (UART_handler) and the copy of the modem's output
// (UART5_handler); the drain takes them in that order, so the modem's copy never holds up the
// rest. It runs wherever the controller passes often (each main pass, the modem and LCD waits,
// every put), so no handler waits for the console, which runs at the modem's rate. Under a
// flood from the modem, its copy loses bytes (counted), never the echo or the controller's lines.
//
// No interrupt is masked: every ring has one writer, and the drain runs in one context at a
// time. A drain that preempts another drain stands back; since handlers nest, the preempted one
// always finishes its byte.

namespace {

template <uint32_t SIZE>
struct byte_ring {
    static_assert((SIZE & (SIZE - 1)) == 0, "a power of two: the indices run free and wrap");
    unsigned char bytes[SIZE];
    volatile uint32_t head;  // advanced by the ring's one writer
    volatile uint32_t tail;  // advanced by the drain

    bool put(unsigned char b) {
        const uint32_t h = head;
        if (h - tail >= SIZE) return false;
        bytes[h % SIZE] = b;
        head = h + 1;
        return true;
    }
    bool empty() const { return head == tail; }
    unsigned char front() const { return bytes[tail % SIZE]; }
    void pop() { tail = tail + 1; }
};

byte_ring<8> main_output;   // the main loop: the carriage return and line feed of a line
byte_ring<16> echo_output;  // UART_handler: the echo of typed characters
byte_ring<64> modem_copy;   // UART5_handler: the modem's output
volatile int32_t draining;
// An ESC for the modem that found UART5's transmitter busy; sent by the next drain.
volatile int32_t escape_due;

bool transmitter_free(uint32_t uart) { return (reg_read(uart + UARTFR) & UARTFR_TXFF) == 0; }

template <uint32_t SIZE>
bool send_from(byte_ring<SIZE>& ring) {
    if (ring.empty()) return false;
    reg_write(UART0_BASE + UARTDR, ring.front());
    ring.pop();
    return true;
}

void drain_one() {
    if (draining != 0) return;  // a drain below this handler is under way and will finish
    draining = 1;
    if (transmitter_free(UART0_BASE)) {
        if (!send_from(main_output) && !send_from(echo_output)) (void)send_from(modem_copy);
    }
    if (escape_due != 0 && transmitter_free(UART5_BASE)) {
        reg_write(UART5_BASE + UARTDR, 0x1B);
        escape_due = 0;
    }
    draining = 0;
}

// The main loop's bytes wait for a slot: the drain takes this ring first, within a frame.
void console_write(unsigned char b) {
    while (!main_output.put(b)) drain_one();
    drain_one();
}

// UART_handler's echo; a full ring (the console taking less than the typing) drops it.
void console_echo(unsigned char b) {
    (void)echo_output.put(b);
    drain_one();
}

// UART5_handler's copy of a modem byte.
void console_modem_copy(unsigned char b) {
    if (!modem_copy.put(b)) console_copies_dropped = console_copies_dropped + 1;
    drain_one();
}

}  // namespace

extern "C" void console_drain(void) { drain_one(); }

// =============================================================================================
// Console: UART_handler collects a line, the line section interprets it.

extern "C" void UART_handler(void) {
    const unsigned char byte = static_cast<unsigned char>(reg_read(UART0_BASE + UARTDR) & 0xFF);
    if (byte == 0x0D) {
        enter_pressed = 1;
    } else if (byte == 0) {
        console_echo(byte);  // echoed, stored nowhere
    } else {
        const int32_t n = length_of(str, LINE_CAPACITY);
        if (n < LINE_CAPACITY) {
            str[n] = static_cast<char>(byte);
            str[n + 1] = 0;
            console_echo(byte);
        } else {
            // The buffer is full: the byte is dropped, not echoed, and the whole line will be
            // rejected at its carriage return, so a cut-off command is never carried out.
            line_overflow = 1;
        }
    }
    reg_write(UART0_BASE + UARTICR, UARTICR_RXIC);
}

namespace {

// The line as taken at the carriage return; later keystrokes go to `str` and are dropped with it.
char line[LINE_CAPACITY + 1];

void empty_line() {
    str[0] = 0;
    for (int i = 0; i <= ARG_CAPACITY; ++i) sub_str[i] = 0;
    line_overflow = 0;
    enter_pressed = 0;
}

int32_t reject_line(int32_t code) {
    error = code;
    empty_line();
    return LINE_REJECTED;
}

void remove_blanks(char* s) {
    char* out = s;
    for (char* in = s; *in != 0; ++in) {
        if (*in != ' ' && *in != '\t') *out++ = *in;
    }
    *out = 0;
}

// Copies a command's argument into sub_str if it fits; returns its length either way. An
// argument that does not fit leaves sub_str empty, so it can never match by truncation.
int32_t take_argument(const char* arg) {
    const int32_t n = length_of(arg, LINE_CAPACITY);
    if (n <= ARG_CAPACITY) {
        for (int32_t i = 0; i <= n; ++i) sub_str[i] = arg[i];
    }
    return n;
}

}  // namespace

extern "C" int32_t line_section(void) {
    if (enter_pressed != 1) return LINE_NONE;

    console_write(0x0D);
    console_write(0x0A);

    const int32_t taken = length_of(str, LINE_CAPACITY);
    for (int32_t i = 0; i < taken; ++i) line[i] = str[i];
    line[taken] = 0;
    len = taken;

    if (len == 0) return reject_line(5);
    if (state.run_state == 1 || state.wash_complete == 1) return reject_line(6);
    if (line_overflow != 0) return reject_line(5);

    remove_blanks(line);

    if (starts_with(line, "settimer")) {
        len = take_argument(line + 8);
        if (len > 2) return reject_line(5);
        const int minutes = atoi(sub_str);
        int32_t programme = 0;
        if (minutes == 5) programme = 1;
        if (minutes == 15) programme = 2;
        if (minutes == 30) programme = 3;
        if (programme != 0) {
            // timer_n changes only with an accepted value, so it always matches the programme.
            state.mode = programme;
            state.time = minutes * 60;
            timer_n = minutes;
            error = 0;
        } else {
            error = 5;
        }
    } else if (equals(line, "loaddt")) {
        state.detergent = 1;
        error = 0;
    } else if (starts_with(line, "door")) {
        len = take_argument(line + 4);
        if (len <= ARG_CAPACITY && equals(sub_str, "open")) {
            if (state.door == 2) return reject_line(2);
            if (state.door == 1) state.door = 0;
        } else if (len <= ARG_CAPACITY && equals(sub_str, "close")) {
            if (state.door == 0) state.door = 1;
        }
        error = 0;
    } else if (equals(line, "start")) {
        if (state.time == 0) return reject_line(4);
        if (state.detergent == 0) return reject_line(3);
        if (state.door == 0) return reject_line(1);
        start_actions();
    }

    Put_string();
    empty_line();
    return LINE_ACCEPTED;
}

// =============================================================================================
// Run control

namespace {

// Keeps upload steps off the modem while the loop runs a transition's exchanges.
// Inside an upload handler it does nothing: the loop cannot run until the handler returns.
struct main_exchange_scope {
    main_exchange_scope() : counted(upload_context == 0) {
        if (counted) main_exchange = main_exchange + 1;
    }
    ~main_exchange_scope() {
        if (counted) main_exchange = main_exchange - 1;
    }
    const bool counted;
    main_exchange_scope(const main_exchange_scope&) = delete;
    main_exchange_scope& operator=(const main_exchange_scope&) = delete;
};

}  // namespace

extern "C" void start_actions(void) {
    // A completed wash leaves the LED white; clear it so the run LED blinks green again.
    led_off();
    state.door = 2;
    state.run_state = 1;
    blink = 1;
    wash_timer(true);
    blink_timer(true);
    motor_on();
    upload_timer(true);
    main_exchange_scope scope;
    init_gprs();
    Command_msg(recipient_command, "Wash Start");
}

extern "C" void completion_step(void) {
    if (state.wash_complete != 1) return;
    blink = 0;
    led_white();
    Put_string();
    state.wash_complete = 0;
    motor_off();
    upload_timer(false);
    main_exchange_scope scope;
    Command("AT+HTTPTERM");
    Command("AT+CGATT=0");
    link_state = LINK_DOWN;
    Command_msg(recipient_command, "Wash Complete");
}

extern "C" void pause_check(void) {
    if (sw_command != 1 || state.run_state != 1) return;
    blink = 0;
    state.run_state = 2;
    wash_timer(false);
    blink_timer(false);
    motor_off();
    main_exchange_scope scope;
    Command_msg(recipient_command, "Wash Pause");
}

extern "C" void resume_check(void) {
    if (sw_command != 0 || state.run_state == 1 || resume != 1 || state.time == 0 ||
        state.door != 2 || state.detergent != 1) {
        return;
    }
    blink = 1;
    state.run_state = 1;
    wash_timer(true);
    blink_timer(true);
    motor_on();
    {
        main_exchange_scope scope;
        Command_msg(recipient_command, "Wash Resume");
    }
    resume = 0;
}

extern "C" void abort_check(void) {
    if (sw_command != 2) return;
    main_exchange_scope scope;
    Command("AT+HTTPTERM");
    Command("AT+CGATT=0");
    link_state = LINK_DOWN;
    state_reset(&state);
    timer_n = -1;
    error = 0;
    sw_command = 0;
    wash_timer(false);
    blink_timer(false);
    led_off();
    motor_off();
    resume = 0;
    blink = 0;
    upload_timer(false);
    Command_msg(recipient_command, "Wash Aborted");
}

extern "C" void split_time_step(void) {
    const int32_t t = state.time;
    timer_min = t / 60;
    timer_sec = t % 60;
}

// Stage from the remaining time T and the programme's minutes M: spin below 0.3 M minutes, wash
// below 0.8 M minutes, pre-wash otherwise. T exactly at the spin threshold counts as spin, so the
// spin lasts exactly 0.3 M minutes.
extern "C" void wash_stage_step(void) {
    const double t = static_cast<double>(state.time);
    const double m = static_cast<double>(timer_n);
    const double a = (m * 0.3) * 60.0;
    const double b = (m * 0.8) * 60.0;
    if (t > 0 && t < a) {
        mode = 1;
    } else if (t > a && t < b) {
        mode = 2;
    } else if (t > 0 && t == a) {
        mode = 1;
    } else {
        mode = 3;
    }
    reg_write(PWM1_BASE + PWM0CMPA, 25);
}

// =============================================================================================
// Run-time interrupts

extern "C" void Timer_main_handler(void) {
    reg_write(WTIMER0_BASE + GPTMICR, GPTMICR_TATOCINT);
    if (state.time != 0) {
        state.time = state.time - 1;
        return;
    }
    if (state.run_state == 1) {
        reg_write(WTIMER0_BASE + GPTMCTL, 0);
        state.wash_complete = 1;
        state.run_state = 0;
        state.door = 1;
    }
}

extern "C" void Switch_handler(void) {
    const uint32_t pending = reg_read(gpio(GPIO_PORTF_BASE, GPIOMIS)) & 0x11;
    reg_write(gpio(GPIO_PORTF_BASE, GPIOICR), 0x11);
    if (pending == 0x01) {
        const int32_t before = sw_command;
        if (before == 0) {
            sw_command = 1;
        } else if (before == 1) {
            sw_command = 0;
            resume = 1;
        }
        change = 1;
    } else if (pending == 0x10) {
        sw_command = 2;
        change = 1;
    }
    const uint32_t readback = reg_read(gpio(GPIO_PORTF_BASE, GPIOICR));
    (void)readback;
}

extern "C" void Timer_LED_handler(void) {
    if (blink == 1) {
        const uint32_t led = reg_read(portf_data()) & LED_BITS;
        if (led == 0) {
            reg_write(portf_data(), (reg_read(portf_data()) & ~LED_BITS) | LED_GREEN);
        } else if (led == LED_GREEN) {
            reg_clear_bits(portf_data(), LED_BITS);
        }
    }
    reg_write(TIMER3_BASE + GPTMICR, GPTMICR_TATOCINT);
}

// =============================================================================================
// Status frames

namespace {
void put_field(char* frame, int32_t at, const char* text) {
    for (int32_t i = 0; text[i] != 0; ++i) frame[at + i] = text[i];
}
}  // namespace

extern "C" void render_step(void) {
    static constexpr const char* PROGRAMME[] = {"______", "Light_", "Normal", "HeavY_"};
    static constexpr const char* DOOR[] = {"Open_", "Close"};
    static constexpr const char* RUN[] = {"Idle_____", "Running__", "Paused___"};
    static constexpr const char* STAGE[] = {"_______", "Spin___", "Wash___", "Prewash"};

    const int32_t programme = state.mode;
    if (programme >= 0 && programme <= 3) put_field(LCD1, 6, PROGRAMME[programme]);
    const int32_t door = state.door;
    if (door == 0 || door == 1) put_field(LCD1, 18, DOOR[door]);
    const int32_t detergent = state.detergent;
    if (detergent == 0 || detergent == 1) LCD1[28] = static_cast<char>('0' + detergent);
    const int32_t run = state.run_state;
    if (run >= 0 && run <= 2) put_field(LCD2, 7, RUN[run]);
    if (state.wash_complete == 1) put_field(LCD2, 7, "Complete_");
    if (mode >= 0 && mode <= 3) put_field(LCD2, 21, STAGE[mode]);
    if (error >= 0 && error <= 7) LCD2[32] = static_cast<char>('0' + error);
}

extern "C" void button_redraw_step(void) {
    if (change != 1) return;
    Put_string();
    change = 0;
}

// =============================================================================================
// Character LCD: data on PB0-PB7, RS on PA6, E on PA7; the module takes a byte when E falls.
//
// Every operation starts by raising E and ends with E low. Raising E first gives the first
// instruction its falling edge (from reset E is low, and a module that missed the function set
// stays in 1-line mode); leaving E low means the seven-segment step, which drives PA7 low, can
// never make a falling edge of its own and write a stray byte into the display.

namespace {

constexpr uint32_t LCD_E = 0x80;
constexpr uint32_t LCD_RS = 0x40;

void lcd_port_a(uint32_t pattern) { reg_write(porta_data(), (reg_read(porta_data()) & ~0xF0u) | pattern); }
void lcd_port_b(uint32_t byte) { reg_write(portb_data(), byte); }

// Instruction, plain form: the byte falls in at E low, E rises again afterwards.
void lcd_plain(uint32_t byte, int sel) {
    lcd_port_b(byte);
    lcd_port_a(0x00);
    start_lcd_delay(sel);
    lcd_port_a(LCD_E);
}
// Instruction, framed form.
void lcd_framed(uint32_t byte) {
    lcd_port_a(LCD_E);
    lcd_port_b(byte);
    lcd_port_a(0x00);
    start_lcd_delay(0);
    lcd_port_a(LCD_E);
}
// Instruction that ends an operation: framed, but E stays low afterwards.
void lcd_last(uint32_t byte, int sel) {
    lcd_port_a(LCD_E);
    lcd_port_b(byte);
    lcd_port_a(0x00);
    start_lcd_delay(sel);
}
void lcd_data(char c) {
    lcd_port_a(LCD_E | LCD_RS);
    lcd_port_b(static_cast<unsigned char>(c));
    lcd_port_a(LCD_RS);
    start_lcd_delay(0);
    lcd_port_a(LCD_E | LCD_RS);
}

}  // namespace

// Waits 26240 + 1 clocks (sel 1) or 640 + 1 clocks (else) on TIMER0, polled. An upload handler
// may interrupt the wait and use TIMER0 itself, leaving it stopped with its flag cleared; the
// use counter shows that, and the wait then runs its own delay again (it ends late, not never).
extern "C" void start_lcd_delay(int sel) {
    for (;;) {
        const uint32_t use = lcd_delay_uses + 1;
        lcd_delay_uses = use;
        reg_write(TIMER0_BASE + GPTMCTL, 0);
        reg_write(TIMER0_BASE + GPTMCFG, GPTMCFG_SPLIT);
        reg_write(TIMER0_BASE + GPTMTAMR, GPTMTAMR_ONESHOT);
        reg_write(TIMER0_BASE + GPTMTAILR, sel == 1 ? 26240u : 640u);
        reg_write(TIMER0_BASE + GPTMCTL, (reg_read(TIMER0_BASE + GPTMCTL) & ~0x3u) |
                                             GPTMCTL_TAEN | GPTMCTL_TASTALL);
        bool interrupted = false;
        while ((reg_read(TIMER0_BASE + GPTMRIS) & GPTMRIS_TATORIS) == 0) {
            console_drain();
            if (lcd_delay_uses != use) {
                interrupted = true;
                break;
            }
        }
        if (!interrupted && lcd_delay_uses == use) {
            reg_write(TIMER0_BASE + GPTMICR, GPTMICR_TATOCINT);
            return;
        }
    }
}

extern "C" void LCD_init(void) {
    timer_ctl(TIMER1_BASE, 0);
    lcd_port_a(LCD_E);
    lcd_plain(0x3C, 1);  // 8-bit bus, 2 lines
    lcd_plain(0x08, 0);  // display off
    lcd_plain(0x01, 1);  // clear
    lcd_plain(0x06, 0);  // increment, no shift
    lcd_port_b(0x0F);    // display, cursor and blink on; E left low
    lcd_port_a(0x00);
    start_lcd_delay(0);
    timer_ctl(TIMER1_BASE, GPTMCTL_TAEN);
}

extern "C" void Put_string(void) {
    const int32_t len1 = length_of(LCD1, 39);
    const int32_t len2 = length_of(LCD2, 39);
    int32_t count = 0;
    int32_t lno = 0;
    int32_t finish = 0;
    const int32_t fin1 = len1 + len2;

    timer_ctl(TIMER3_BASE, 0);
    lcd_framed(0x80);  // start of line 1
    while (finish != fin1) {
        if (lno == 0) {
            lcd_data(LCD1[count]);
            ++count;
            ++finish;
            if (count == len1) {
                lno = 1;
                count = 0;
            }
        } else {
            if (count == 0) lcd_framed(0xC0);  // start of line 2
            lcd_data(LCD2[count]);
            ++count;
            ++finish;
        }
    }
    lcd_last(0x80, 0);  // back to address 0; E left low
    timer_ctl(TIMER3_BASE, GPTMCTL_TAEN);
}

extern "C" void Timer_LCD_handler(void) {
    next_instr_rdy = 1;
    reg_write(TIMER2_BASE + GPTMICR, GPTMICR_TATOCINT);
}

extern "C" void scroll_step(void) {
    if (next_instr_rdy != 1) return;
    Put_string();
    next_instr_rdy = 0;
    lcd_last(0x18, 0);  // shift the display one position left
}

// =============================================================================================
// Seven-segment display

extern "C" void Timer_7seg_handler(void) {
    const int32_t place = digits_place;
    digits_place = place == 0 ? 1 : (place == 1 ? 2 : 0);
    reg_write(TIMER1_BASE + GPTMICR, GPTMICR_TATOCINT);
}

extern "C" void seg7_step(void) {
    const int32_t place = digits_place;
    if (place == 0) {
        timer = timer_sec / 10;
        seg7Disp1(timer);
    } else if (place == 1) {
        timer = timer_min % 10;
        seg7Disp10(timer);
    } else if (place == 2) {
        timer = timer_min / 10;
        seg7Disp100(timer);
    }
}

// =============================================================================================
// Telemetry. The loop writes field1-field4 and then publishes a copy of them in the half of a
// double buffer that the upload tick is not reading, so a tick always sends four characters of
// one and the same pass, never two seconds mixed.

namespace {
struct telemetry_snapshot {
    char run, programme, stage;
    char time[5];
};
volatile telemetry_snapshot telemetry[2];
volatile int32_t telemetry_published;  // index of the snapshot the upload tick reads
}  // namespace

extern "C" void telemetry_step(void) {
    field1 = static_cast<char>('0' + state.run_state);
    field2 = static_cast<char>('0' + state.mode);
    field3 = static_cast<char>('0' + mode);
    const int32_t t = state.time;
    d3 = t / 1000;
    d2 = (t / 100) % 10;
    d1 = (t / 10) % 10;
    d0 = t % 10;
    field4[0] = static_cast<char>('0' + d3);
    field4[1] = static_cast<char>('0' + d2);
    field4[2] = static_cast<char>('0' + d1);
    field4[3] = static_cast<char>('0' + d0);
    field4[4] = 0;

    const int32_t next = 1 - telemetry_published;
    volatile telemetry_snapshot& s = telemetry[next];
    s.run = field1;
    s.programme = field2;
    s.stage = field3;
    for (int i = 0; i < 5; ++i) s.time[i] = field4[i];
    telemetry_published = next;
}

// =============================================================================================
// Modem link: the AT command channel.
//
// Every wait is bounded, on a clock of its own (WTIMER3 free-running, read only, so no other
// timer is disturbed). The bound of a command's answer is chosen when the command goes out, by
// the kind of command; "ERROR", "+CME ERROR" and "+CMS ERROR" end a wait at once. A wait that runs
// out leaves its flag ready for the next exchange and marks the modem silent; while it is silent
// (until it sends any byte) and while a pause or abort request waits for the loop, waits are cut
// to a short bound, so a dead modem costs one long wait and then only short ones, and a button
// is acted on within seconds. Upload steps run inside priority-5 handlers, which hold off the
// countdown: their waits are capped so that a whole step stays under a second.

namespace {


constexpr uint32_t CLOCKS_PER_MS = 16000;
constexpr uint32_t ms(uint32_t n) { return n * CLOCKS_PER_MS; }

constexpr uint32_t ANSWER_DEFAULT = ms(5000);   // AT, ATE0/1, AT+CMGF, HTTP commands, body
constexpr uint32_t ANSWER_CFUN = ms(10000);     // AT+CFUN=1
constexpr uint32_t ANSWER_CGATT = ms(10000);    // AT+CGATT=1 / =0
constexpr uint32_t ANSWER_BEARER = ms(85000);   // AT+SAPBR=1,1: opening the bearer
constexpr uint32_t ANSWER_MESSAGE = ms(60000);  // +CMGS and OK after a message text
constexpr uint32_t PROMPT_BOUND = ms(5000);     // "> " after AT+CMGS, "DOWNLOAD" after HTTPDATA
constexpr uint32_t SHORT_BOUND = ms(500);       // silent modem, or a button request pending
constexpr uint32_t HANDLER_CAP = ms(300);       // any one wait inside an upload handler
constexpr uint32_t LINK_RETRY = ms(10000);      // from a failed bearer set-up to its repeat

uint32_t answer_bound_for(const char* cmd) {
    if (starts_with(cmd, "AT+SAPBR=1,1")) return ANSWER_BEARER;
    if (starts_with(cmd, "AT+CGATT")) return ANSWER_CGATT;
    if (starts_with(cmd, "AT+CFUN")) return ANSWER_CFUN;
    if (starts_with(cmd, "AT+CMGS")) return PROMPT_BOUND;
    return ANSWER_DEFAULT;
}

// A pause or abort that the loop must act on: don't keep it waiting for a slow modem.
bool button_request_pending() {
    const int32_t request = sw_command;
    return request == 2 || (request == 1 && state.run_state == 1);
}

// The bound of a main-loop wait that started at `start`, given its normal bound. A pending
// button cuts the wait only where `button_cuts`: a prompt wait is never cut for a button, since
// a modem that is still working through earlier lines sends the prompt late, and a prompt given
// up on would take the text of the next message.
bool main_wait_over(uint32_t now, uint32_t start, uint32_t normal, bool* give_up_silent,
                    bool button_cuts = true) {
    const uint32_t waited = now - start;
    if (waited >= normal) {
        *give_up_silent = true;
        return true;
    }
    if (waited >= SHORT_BOUND && (modem_silent != 0 || (button_cuts && button_request_pending()))) {
        *give_up_silent = modem_silent != 0;
        return true;
    }
    return false;
}

// Waits until the answer to the last command has come (wait_for_command 0).
int32_t await_answer() {
    const uint32_t start = modem_clock_now();
    for (;;) {
        console_drain();
        if (wait_for_command == 0) return modem_error != 0 ? MODEM_WAIT_ERROR : MODEM_WAIT_DONE;
        const uint32_t now = modem_clock_now();
        const bool overdue = now - answer_sent_at >= answer_bound;
        if (upload_context != 0) {
            if (overdue) {  // long overdue, whoever sent it: free the channel and go on
                wait_for_command = 0;
                modem_silent = 1;
                return MODEM_WAIT_TIMEOUT;
            }
            if (now - start < HANDLER_CAP) continue;
            if (answer_owner != 0) {  // this chain's own command went unanswered
                wait_for_command = 0;
                modem_silent = 1;
            }
            // Otherwise the main loop's answer is still due: leave it to the loop.
            return MODEM_WAIT_SKIP;
        }
        bool silent = false;
        if (overdue || main_wait_over(now, start, answer_bound, &silent)) {
            wait_for_command = 0;
            if (overdue || silent) modem_silent = 1;
            return MODEM_WAIT_TIMEOUT;
        }
    }
}

// Waits for a prompt: `done()` tells when it has come. Ends early on ERROR.
template <typename Done>
int32_t await_prompt(Done done) {
    const uint32_t start = modem_clock_now();
    for (;;) {
        console_drain();
        if (done()) return MODEM_WAIT_DONE;
        if (modem_error != 0) return MODEM_WAIT_ERROR;
        const uint32_t now = modem_clock_now();
        if (upload_context != 0) {
            if (now - start >= HANDLER_CAP) {
                modem_silent = 1;
                return MODEM_WAIT_TIMEOUT;
            }
            continue;
        }
        bool silent = false;
        if (main_wait_over(now, start, PROMPT_BOUND, &silent, false)) {
            if (silent) modem_silent = 1;
            return MODEM_WAIT_TIMEOUT;
        }
    }
}

// Waits for the answer before a command and sends it. The main loop always sends (a missing
// answer must not stop later exchanges); an upload step sends only if its way is clear.
bool channel_command(const char* cmd) {
    const int32_t waited = await_answer();
    if (upload_context != 0 && waited == MODEM_WAIT_SKIP) return false;
    send_command(cmd);
    return true;
}

void note_answer_due(uint32_t bound) {
    answer_owner = upload_context != 0 ? 1 : 0;
    answer_bound = bound;
    answer_sent_at = modem_clock_now();
}

char command_copy[200];  // static: the stack has 512 bytes for the loop and every handler
char message_copy[100];

void copy_bounded(char* dst, int32_t capacity, const char* src) {
    int32_t i = 0;
    for (; i < capacity - 1 && src[i] != 0; ++i) dst[i] = src[i];
    dst[i] = 0;
}

void send_text(const char* text) {
    for (int32_t i = 0; text[i] != 0; ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        UART_write(5, &b);
    }
}

// Console copy of the modem's output with the channel key masked: should the modem ever echo the
// upload body (echo left on, or a body sent before the data prompt), the key is shown as '*'.
constexpr char KEY_TAG[] = "api_key=";
int32_t key_tag_matched;
int32_t key_chars_to_mask;
// Recognises "ERROR" (also inside "+CME ERROR" and "+CMS ERROR") in the modem's output.
constexpr char ERROR_WORD[] = "ERROR";
int32_t error_matched;
unsigned char previous_byte;  // for "OK"

// Checks the modem's echo of the last command line against what was sent: a byte damaged on
// the way to the modem shows there (the modem may well answer OK to a damaged URL). Matching
// starts at the echo's "AT"; bytes before it (the end of an earlier answer, unsolicited lines)
// are passed over.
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

unsigned char console_copy(unsigned char b) {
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

bool completes_error(unsigned char b) {
    if (b == static_cast<unsigned char>(ERROR_WORD[error_matched])) {
        ++error_matched;
        if (ERROR_WORD[error_matched] == 0) {
            error_matched = 0;
            return true;
        }
        return false;
    }
    error_matched = b == 'E' ? 1 : 0;
    return false;
}

}  // namespace

extern "C" void modem_clock_init(void) {
    reg_set_bits(SYSCTL_RCGCWTIMER, 1u << 3);
    reg_write(WTIMER3_BASE + GPTMCTL, 0);
    reg_write(WTIMER3_BASE + GPTMCFG, GPTMCFG_SPLIT);  // 32-bit timer A
    reg_write(WTIMER3_BASE + GPTMTAMR, GPTMTAMR_PERIODIC);
    reg_write(WTIMER3_BASE + GPTMIMR, 0);              // no interrupt: it is only read
    reg_write(WTIMER3_BASE + GPTMTAILR, 0xFFFFFFFFu);
    reg_write(WTIMER3_BASE + GPTMCTL, GPTMCTL_TAEN);
}

// Clocks since the modem clock started, modulo 2^32 (wraps after 268 s; every bound is shorter).
extern "C" uint32_t modem_clock_now(void) { return ~reg_read(WTIMER3_BASE + GPTMTAV); }

extern "C" void UART5_handler(void) {
    const unsigned char val = static_cast<unsigned char>(reg_read(UART5_BASE + UARTDR) & 0xFF);
    if (val == 'K') {
        wait_for_command = 0;
    } else if (val == '>') {
        // A prompt that comes when none is awaited (one given up on, arriving late) is answered
        // with ESC at once: the modem leaves text entry before a later command line or message
        // text can end up inside that message.
        if (prompt_expected != 0) {
            wait_for_msg = 1;
        } else {
            escape_due = 1;  // sent at once if UART5's transmitter is free, else by the next drain
        }
    } else if (val == '.') {
        wait_for_command = 0;
    } else if (val == 'D') {
        const int32_t d = wait_for_dld;
        wait_for_dld = d == 0 ? 1 : 2;
    }
    modem_silent = 0;
    if (completes_error(val)) {
        modem_error = 1;
        modem_errors_seen = modem_errors_seen + 1;
        modem_results_seen = modem_results_seen + 1;
        wait_for_command = 0;
    } else if (val == 'K' && previous_byte == 'O') {
        modem_results_seen = modem_results_seen + 1;
    }
    previous_byte = val;
    check_echo(val);
    console_modem_copy(console_copy(val));
    reg_write(UART5_BASE + UARTICR, UARTICR_RXIC);
}

extern "C" void send_command(const char* cmd) {
    echo_armed = 0;
    copy_bounded(command_copy, sizeof(command_copy), cmd);
    echo_matched = 0;
    echo_armed = 1;
    modem_error = 0;
    send_text(command_copy);
    const unsigned char enter = static_cast<unsigned char>(char_enter);
    UART_write(5, &enter);
    note_answer_due(answer_bound_for(command_copy));
    wait_for_command = 1;
}

extern "C" void send_command1(const char* cmd) {
    echo_armed = 0;
    copy_bounded(command_copy, sizeof(command_copy), cmd);
    send_text(command_copy);
    const unsigned char enter = static_cast<unsigned char>(char_enter);
    UART_write(5, &enter);
}

extern "C" void Command(const char* cmd) {
    main_exchange_scope scope;
    (void)channel_command(cmd);
}

extern "C" void Command2(const char* cmd) {
    main_exchange_scope scope;
    (void)await_answer();
    wait_for_command = 1;
    note_answer_due(ANSWER_DEFAULT);
    (void)await_answer();
    send_command(cmd);
}

// Sends a block of data after the modem's data prompt (two "D"s). Without the prompt nothing is
// sent: data that reached a modem in command mode would be taken as a command line.
extern "C" void Command_dld(const char* cmd) {
    main_exchange_scope scope;
    const int32_t prompt = await_prompt([] { return wait_for_dld == 2; });
    if (prompt == MODEM_WAIT_DONE) {
        send_command(cmd);
        if (upload_context != 0) upload_body_sent = 1;
    }
    wait_for_dld = 0;
}

// =============================================================================================
// Text messages

extern "C" void send_msg(const char* msg) {
    copy_bounded(message_copy, sizeof(message_copy), msg);
    send_text(message_copy);
    const unsigned char ctrlz = 0x1A;
    UART_write(5, &ctrlz);
    note_answer_due(ANSWER_MESSAGE);
    wait_for_msg = 0;
}

namespace {

// One try: the recipient command, its prompt, the text. Returns how the prompt wait ended.
// Kept out of line so that its frame and the start-up chain's are never on the stack together.
__attribute__((noinline)) int32_t message_attempt(const char* cmd, const char* msg) {
    wait_for_msg = 0;
    prompt_expected = 1;
    send_command(cmd);
    const int32_t prompt = await_prompt([] { return wait_for_msg != 0; });
    prompt_expected = 0;
    if (prompt == MODEM_WAIT_DONE) {
        send_msg(msg);
        return prompt;
    }
    // No prompt: cancel any text entry the modem may still open (ESC), and free the channel.
    const unsigned char escape = 0x1B;
    UART_write(5, &escape);
    wait_for_msg = 0;
    wait_for_command = 0;
    return prompt;
}

}  // namespace

// A modem that never took the start-up settings (it was silent or refused them at power-up)
// gets them again before a message: at once when it is known to answer, or after it refused the
// recipient command (a modem left in PDU mode does), and the message is then tried once more.
extern "C" void Command_msg(const char* cmd, const char* msg) {
    main_exchange_scope scope;
    // An upload's data phase still open: the modem takes every byte as request data until it
    // answers, so let it answer before the recipient command goes out.
    if (wait_for_command != 0 && answer_owner != 0) (void)await_answer();
    if (modem_configured == 0 && modem_silent == 0) (void)configure_modem(true);
    if (message_attempt(cmd, msg) == MODEM_WAIT_ERROR && modem_configured == 0 && configure_modem(true)) {
        (void)message_attempt(cmd, msg);
    }
}

// =============================================================================================
// GPRS bearer and cloud upload

// =============================================================================================
// Command chains: the modem's start-up settings, the bearer and HTTP set-up, and their repeats.

namespace {

constexpr const char* STARTUP_CHAIN[] = {"ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1"};
constexpr const char* BEARER_CHAIN[] = {
    "ATE1",         "AT",          "AT+CGATT=1",           "AT+SAPBR=3,1,\"Contype\",\"GPRS\"",
    apn_command,    "AT+SAPBR=1,1", "AT+HTTPINIT",         "AT+HTTPPARA=\"CID\",1",
    url_command,    "AT"};
// Closes what a set-up that broke off may have left open, before it is run again from the top
// (a second AT+SAPBR=1,1 or AT+HTTPINIT on an open bearer or service is refused).
constexpr const char* TEARDOWN_CHAIN[] = {"AT+HTTPTERM", "AT+CGATT=0"};

// Sends the commands one after another, each once the answer before it has come (as Command
// does), and tells whether every one of them was answered OK. With `stop_at_failure` it sends
// no more commands after the first ERROR or unanswered command; otherwise it sends them all.
// The answer of whatever went out before the chain is awaited but is not the chain's.
// A wait may end before its answer comes (a '.' in an echo, as in the URL's, releases it), so the
// chain also counts the result codes ("OK", "ERROR") that arrive: it is complete once there is
// one per command, and any ERROR among them fails it, as does an echo that differs from the
// command sent. One that belonged to something else only costs a repeat.
// Marks of the chain under way (the main loop's only; chains never nest).
struct chain_marks {
    uint32_t errors, results, mismatches;
};
chain_marks chain_start;

bool chain_failed() {
    return modem_errors_seen != chain_start.errors || echo_mismatches != chain_start.mismatches;
}

// Waits, as the main loop waits, until `n` result codes have come since the chain began.
__attribute__((noinline)) bool await_results(uint32_t n) {
    const uint32_t start = modem_clock_now();
    bool silent = false;
    while (modem_results_seen - chain_start.results < n) {
        console_drain();
        if (main_wait_over(modem_clock_now(), start, ANSWER_DEFAULT, &silent)) return false;
    }
    return true;
}

__attribute__((noinline)) bool run_chain_of(const char* const* commands, int32_t n, bool stop_at_failure) {
    main_exchange_scope scope;
    bool all_ok = true;
    (void)await_answer();
    chain_start = chain_marks{modem_errors_seen, modem_results_seen, echo_mismatches};
    for (int32_t i = 0; i < n; ++i) {
        if (i > 0 && (await_answer() != MODEM_WAIT_DONE || chain_failed())) {
            all_ok = false;
            if (stop_at_failure) return false;
        }
        send_command(commands[i]);
    }
    // The last command's answer, unless the chain has failed anyway; then the results still due.
    return all_ok && await_answer() == MODEM_WAIT_DONE && await_results(static_cast<uint32_t>(n)) &&
           !chain_failed();
}

template <int32_t N>
bool run_chain(const char* const (&commands)[N], bool stop_at_failure) {
    return run_chain_of(commands, N, stop_at_failure);
}

// The teardown before a repeated set-up: refusals are expected (nothing may be open), only an
// unanswered command stops it.
bool tear_down_for_retry() {
    main_exchange_scope scope;
    (void)await_answer();
    for (const char* cmd : TEARDOWN_CHAIN) {
        send_command(cmd);
        if (await_answer() == MODEM_WAIT_TIMEOUT) return false;
    }
    return true;
}

void note_link(bool up) {
    link_state = up ? LINK_UP : LINK_FAILED;
    if (!up) link_failed_at = modem_clock_now();
}

}  // namespace

extern "C" bool configure_modem(bool stop_at_failure) {
    const bool ok = run_chain(STARTUP_CHAIN, stop_at_failure);
    modem_configured = ok ? 1 : 0;
    return ok;
}

extern "C" void init_gprs(void) {
    note_link(run_chain(BEARER_CHAIN, false));
}

// While a wash runs with a set-up that did not complete, the loop repeats it every
// LINK_RETRY: the start-up settings first if the modem never took them, then the teardown and
// the whole set-up, each stopping at its first failure. A dead modem so costs one short wait per
// retry. Not while paused (a resume must not wait behind it) nor with a pause or abort pending.
extern "C" void modem_link_step(void) {
    if (link_state != LINK_FAILED || state.run_state != 1 || button_request_pending()) return;
    if (modem_clock_now() - link_failed_at < LINK_RETRY) return;
    main_exchange_scope scope;
    const bool up = (modem_configured != 0 || configure_modem(true)) && tear_down_for_retry() &&
                    run_chain(BEARER_CHAIN, true);
    note_link(up);
}

namespace {

void build_body() {
    const int32_t published = telemetry_published;
    const volatile telemetry_snapshot& s = telemetry[published];
    const char f1[2] = {s.run, 0};
    const char f2[2] = {s.programme, 0};
    const char f3[2] = {s.stage, 0};
    char f4[5];
    for (int i = 0; i < 5; ++i) f4[i] = s.time[i];
    f4[4] = 0;
    str_fin[0] = 0;
    append(str_fin, sizeof(str_fin), str1, sizeof(str1));
    append(str_fin, sizeof(str_fin), FIELD1_TAG, 8);
    append(str_fin, sizeof(str_fin), f1, 1);
    append(str_fin, sizeof(str_fin), FIELD2_TAG, 8);
    append(str_fin, sizeof(str_fin), f2, 1);
    append(str_fin, sizeof(str_fin), FIELD3_TAG, 8);
    append(str_fin, sizeof(str_fin), f3, 1);
    append(str_fin, sizeof(str_fin), FIELD4_TAG, 8);
    append(str_fin, sizeof(str_fin), f4, 4);
}

bool wash_active() {
    const int32_t run = state.run_state;
    return run == 1 || run == 2;
}

// Echo off, announce the body, wait for the data prompt, send the body.
void upload_data_exchange() {
    if (!channel_command("ATE0")) return;
    const int32_t echo_off = await_answer();
    if (echo_off == MODEM_WAIT_SKIP) return;
    wait_for_dld = 0;  // count only the "D"s of this command's data prompt
    send_command("AT+HTTPDATA=70,2000");
    start_lcd_delay(1);
    Command_dld(str_fin);
}

}  // namespace

extern "C" void Timer_10shandler(void) {
    reg_write(WTIMER2_BASE + GPTMICR, GPTMICR_TATOCINT);
    build_body();
    upload_body_sent = 0;
    if (wash_active()) {
        if (main_exchange != 0) {
            uploads_skipped = uploads_skipped + 1;  // the loop is mid-exchange: skip this tick
        } else {
            upload_context = 1;
            upload_data_exchange();
            upload_context = 0;
        }
    }
    str_fin[0] = 0;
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
    if (wash_active()) {
        if (main_exchange != 0) {
            uploads_skipped = uploads_skipped + 1;
        } else {
            upload_context = 1;
            // Echo back on; post only a body that this chain actually handed over.
            if (channel_command("ATE1") && upload_body_sent != 0) {
                (void)channel_command("AT+HTTPACTION=1");
            }
            upload_context = 0;
        }
    }
    upload_body_sent = 0;
    reg_write(WTIMER1_BASE + GPTMCTL, GPTMCTL_TAEN);
}

extern "C" void Timer_1_2shandler(void) {
    reg_write(WTIMER1_BASE + GPTMICR, GPTMICR_TATOCINT);
    reg_write(WTIMER1_BASE + GPTMCTL, 0);
}
