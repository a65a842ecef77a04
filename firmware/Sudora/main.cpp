// Sudora wash controller: start-up, the main loop and its steps, the console interpreter, run
// control, the status frames, the LCD driver, the seven-segment step and the serial output. The
// modem link (commands, text messages, GPRS bearer, the upload chain) is in modem_link.cpp; the
// main loop steps it once a pass and never waits on the modem.
//
// Threads: one main loop; the handlers count, set flags and move single bytes. Every handler
// runs at priority 5 except UART5_handler (modem input) at 3, which preempts all of them.
#include "main.hpp"

#include <stdlib.h>

#include "Peripheral_Init.hpp"
#include "button_debounce.hpp"
#include "UART_driver.hpp"
#include "interrupt_handlers.hpp"
#if defined(SUDORA_SELFTEST)
#include "selftest.hpp"
#endif
#include "sudora_settings.h"
#include "text_helpers.hpp"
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
volatile uint32_t console_copies_dropped;
}


namespace {

constexpr char LCD1_TEMPLATE[] = "TMODE:______ DOOR:_____ DET:_ ";
constexpr char LCD2_TEMPLATE[] = "STATUS:________ MODE:_______ ER:_";
static_assert(sizeof(LCD1_TEMPLATE) == 31 && sizeof(LCD2_TEMPLATE) == 34);

constexpr char BODY_PREFIX[] = "api_key=" SUDORA_WRITE_KEY;
static_assert(sizeof(BODY_PREFIX) == 25, "the body prefix is api_key= and a 16-character key");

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

using text::append;
using text::equals;
using text::length_of;
using text::starts_with;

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

// The program-flow check of the self-test option follows the pass step by step (the watchdog is
// fed only after a pass that ran them all in order); without the option it is nothing.
#if defined(SUDORA_SELFTEST)
#define PASS_STEP(n) selftest_flow(n)
constexpr uint32_t PASS_STEPS = 15;  // step 1 is selftest_pass_begin in main()
#else
#define PASS_STEP(n) ((void)0)
#endif

extern "C" void main_pass(void) {
    PASS_STEP(2);
    buttons_sample_step();
    const int32_t line = line_section();
    if (line == LINE_REJECTED) return;
    PASS_STEP(3);
    if (line == LINE_NONE) completion_step();
    PASS_STEP(4);
    pause_check();
    PASS_STEP(5);
    resume_check();
    PASS_STEP(6);
    abort_check();
    PASS_STEP(7);
    modem_link_step();
    PASS_STEP(8);
    scroll_step();
    PASS_STEP(9);
    split_time_step();
    PASS_STEP(10);
    wash_stage_step();
    PASS_STEP(11);
    seg7_step();
    PASS_STEP(12);
    render_step();
    PASS_STEP(13);
    button_redraw_step();
    PASS_STEP(14);
    telemetry_step();
    PASS_STEP(15);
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
    str[0] = 0;
    // This controller's own bookkeeping (0 from reset too; set here so a restart is clean).
    line_overflow = 0;
    console_copies_dropped = 0;

    for (uint32_t i = 0; i < sizeof(LCD1_TEMPLATE); ++i) LCD1[i] = LCD1_TEMPLATE[i];
    for (uint32_t i = 0; i < sizeof(LCD2_TEMPLATE); ++i) LCD2[i] = LCD2_TEMPLATE[i];

    reg_set_bits(SYSCTL_RCGCTIMER, 1u << 0);  // TIMER0: the LCD delay timer

    // The spare WTIMER3 runs free as the clock that bounds every modem wait; it runs before the
    // modem's receive interrupt is enabled, since that handler reads it. The start-up settings go
    // out from the first pass of the loop on, as the modem takes them.
    modem_clock_init();
    modem_link_reset();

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
#if defined(SUDORA_SELFTEST)
    selftest_init();
    for (;;) {
        selftest_pass_begin();
        main_pass();
        selftest_pass_end(PASS_STEPS);
        if (const char* text = selftest_take_message()) Command_msg(recipient_command, text);
    }
#else
    for (;;) main_pass();
#endif
}

// =============================================================================================
// Serial output. Only console_drain writes UART0 and UART5: one byte to each whenever its
// transmit holding register is free, never waiting. Console bytes wait in three rings, each
// filled from one context only: the main loop's own lines, the echo (UART_handler) and the copy
// of the modem's output (UART5_handler); the drain takes them in that order, so the modem's copy
// never holds up the rest. The modem's bytes wait in a fourth ring, filled by the modem link in
// the main loop. The drain runs wherever the controller passes often (each main pass, the LCD
// waits, every put), so no handler waits for a transmitter. Under a flood from the modem, its
// console copy loses bytes (counted), never the echo or the controller's lines.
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
// The modem's transmit ring: filled by the modem link in the main loop, one line at a time.
byte_ring<256> modem_output;
volatile int32_t draining;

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
    if (!modem_output.empty() && transmitter_free(UART5_BASE)) {
        reg_write(UART5_BASE + UARTDR, modem_output.front());
        modem_output.pop();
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

}  // namespace

extern "C" void console_drain(void) { drain_one(); }

extern "C" void console_copy_modem_byte(unsigned char b) {
    if (!modem_copy.put(b)) console_copies_dropped = console_copies_dropped + 1;
    drain_one();
}

// The link puts a line only when the ring is idle (its last line has gone), and no line is
// longer than the ring, so a byte never finds it full; one that did would wait for a slot.
extern "C" void modem_tx_put(unsigned char b) {
    while (!modem_output.put(b)) drain_one();
}

extern "C" bool modem_tx_idle(void) { return modem_output.empty(); }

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
#if defined(SUDORA_SELFTEST)
        if (selftest_fault() != 0) return reject_line(6);  // the safe state refuses starts until reset
#endif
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
    close_gprs();
    Command_msg(recipient_command, "Wash Complete");
}

extern "C" void pause_check(void) {
    if (sw_command != 1 || state.run_state != 1) return;
    blink = 0;
    state.run_state = 2;
    wash_timer(false);
    blink_timer(false);
    motor_off();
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
            Command_msg(recipient_command, "Wash Resume");
    }
    resume = 0;
}

extern "C" void abort_check(void) {
    if (sw_command != 2) return;
    close_gprs();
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
    const uint32_t edges = reg_read(gpio(GPIO_PORTF_BASE, GPIOMIS)) & 0x11;
    reg_write(gpio(GPIO_PORTF_BASE, GPIOICR), 0x11);
    // A bounce of a contact is no press; both flags in one interrupt still change nothing.
    const uint32_t presses = button_presses(edges, modem_clock_now());
    const uint32_t pending = edges == 0x11 ? edges : presses;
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
#if defined(SUDORA_SELFTEST)
    if (selftest_fault() != 0) LCD2[32] = selftest_fault();  // the safe state's fault code
#endif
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

// Waits 26240 + 1 clocks (sel 1) or 640 + 1 clocks (else) on TIMER0, polled; the serial
// output keeps draining meanwhile. Only the main loop uses TIMER0.
extern "C" void start_lcd_delay(int sel) {
    reg_write(TIMER0_BASE + GPTMCTL, 0);
    reg_write(TIMER0_BASE + GPTMCFG, GPTMCFG_SPLIT);
    reg_write(TIMER0_BASE + GPTMTAMR, GPTMTAMR_ONESHOT);
    reg_write(TIMER0_BASE + GPTMTAILR, sel == 1 ? 26240u : 640u);
    reg_write(TIMER0_BASE + GPTMCTL,
              (reg_read(TIMER0_BASE + GPTMCTL) & ~0x3u) | GPTMCTL_TAEN | GPTMCTL_TASTALL);
    while ((reg_read(TIMER0_BASE + GPTMRIS) & GPTMRIS_TATORIS) == 0) console_drain();
    reg_write(TIMER0_BASE + GPTMICR, GPTMICR_TATOCINT);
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

extern "C" void telemetry_read(char* run, char* programme, char* stage, char* time) {
    const volatile telemetry_snapshot& s = telemetry[telemetry_published];
    *run = s.run;
    *programme = s.programme;
    *stage = s.stage;
    for (int i = 0; i < 5; ++i) time[i] = s.time[i];
    time[4] = 0;
}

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

