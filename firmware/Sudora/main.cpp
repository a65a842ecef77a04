// Sudora wash controller: the start-up and the main loop. Each step of a pass is a function of
// its own module: the console (console_line), run control (run_control), the run-time handlers
// (run_interrupts), the status frames (status_frame), the LCD driver (lcd_driver), the
// seven-segment step (seven_segment), the telemetry characters (telemetry), the serial output
// (serial_output) and the modem link (modem_link), which the loop steps once a pass and never
// waits on.
//
// Threads: one main loop; the handlers count, set flags and move single bytes. Every handler
// runs at priority 5 except UART5_handler (modem input) at 3, which preempts all of them.
#include "main.hpp"

#include "Peripheral_Init.hpp"
#include "UART_driver.hpp"
#include "actuators.hpp"
#include "button_debounce.hpp"
#include "free_clock.hpp"
#include "loop_wake.hpp"
#include "tick_clock.hpp"
#if defined(SUDORA_SELFTEST)
#include "selftest.hpp"
#endif
#include "sudora_settings.h"
#include "text_helpers.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;
using actuators::timer_ctl;

// The channel globals that start-up fills in. All lie in zero-initialised memory. (The modem
// link has its own line end and body prefix; these keep their documented values.)
extern "C" {
volatile char char_enter;
char str1[25];
}

namespace {

constexpr char BODY_PREFIX[] = "api_key=" SUDORA_WRITE_KEY;
static_assert(sizeof(BODY_PREFIX) == sizeof(str1), "the body prefix is api_key= and a 16-character key");

using text::append;

}  // namespace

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

namespace {
// A rejected line ends its pass at once; the next pass follows without a sleep in between.
bool pass_again;

// What the time split, the wash stage, the frames and the telemetry are made from, as the last
// pass that made them saw it: a pass that finds all of it the same leaves those four steps out.
struct display_inputs {
    int32_t time, minutes, programme, door, detergent, run, complete, error, fault;
};
display_inputs shown;
bool shown_valid;

// The modem link's due time as it last told it (asked at link_asked_at, due link_wait ms later).
// The link is asked again only when it has news or that time has come: a wait of 0 is asked
// again on the next pass, so every step is followed by a fresh answer.
uint32_t link_asked_at;
uint32_t link_wait;

bool link_due() {
    const uint32_t now = tick_clock_ms();  // before the link's own look: an answer is never late
    if (link_news == 0 && now - link_asked_at < link_wait) return false;
    link_news = 0;  // news from here on is asked about on the next pass
    link_asked_at = now;
    link_wait = modem_link_next_ms();
    return link_wait == 0;
}

bool display_inputs_changed() {
    display_inputs now{state.time, timer_n, state.mode, state.door, state.detergent,
                       state.run_state, state.wash_complete, error, 0};
#if defined(SUDORA_SELFTEST)
    now.fault = selftest_fault();
#endif
    const bool same = shown_valid && now.time == shown.time && now.minutes == shown.minutes &&
                      now.programme == shown.programme && now.door == shown.door &&
                      now.detergent == shown.detergent && now.run == shown.run &&
                      now.complete == shown.complete && now.error == shown.error && now.fault == shown.fault;
    if (same) return false;
    shown = now;
    shown_valid = true;
    return true;
}
}  // namespace

extern "C" void main_pass(void) {
    loop_work = 0;  // what a handler brings from here on gets a pass of its own
    pass_again = false;
    PASS_STEP(2);
    buttons_sample_step();
    // Each step is called only when what it looks at asks for it (each makes its own test again,
    // so the steps stand on their own): the pass finds nothing to do in a few loads.
    const int32_t line = enter_pressed == 1 ? line_section() : LINE_NONE;
    if (line == LINE_REJECTED) {
        pass_again = true;
        return;
    }
    PASS_STEP(3);
    if (line == LINE_NONE && state.wash_complete == 1) completion_step();
    PASS_STEP(4);
    if (sw_command == 1) pause_check();
    PASS_STEP(5);
    if (resume == 1) resume_check();
    PASS_STEP(6);
    if (sw_command == 2 || abort_waiting != 0) abort_check();
    PASS_STEP(7);
    if (link_due()) modem_link_step();  // a modem byte, a request or a bound
    PASS_STEP(8);
    if (next_instr_rdy == 1) scroll_step();
    PASS_STEP(9);
    const bool changed = display_inputs_changed();
    if (changed) split_time_step();
    PASS_STEP(10);
    if (changed) wash_stage_step();
    PASS_STEP(11);
    seg7_step();
    PASS_STEP(12);
    if (changed) render_step();
    PASS_STEP(13);
    if (change == 1) button_redraw_step();
    PASS_STEP(14);
    if (changed) telemetry_step();
    PASS_STEP(15);
    console_drain();
}


extern "C" void button_redraw_step(void) {
    if (change != 1) return;
    Put_string();
    change = 0;
}

// The modem link's port: its clock, the modem's transmit ring and the telemetry characters (the
// console copy, modem_port_console, is the serial output's own). The clock is the digit timer's
// millisecond count: the link's bounds fall due at a tick that comes anyway.
extern "C" uint32_t modem_port_ms(void) { return tick_clock_ms(); }
// Kept a call of its own (the image links with whole-program optimisation): the stack tests stop
// the link here, on its deepest path, and look at who called.
extern "C" __attribute__((noinline)) void modem_port_put(unsigned char b) { modem_tx_put(b); }
extern "C" bool modem_port_idle(void) { return modem_tx_idle(); }
extern "C" void modem_port_telemetry(char* run, char* programme, char* stage, char* time) {
    telemetry_read(run, programme, stage, time);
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
    presses_unacted = 0;
    shown_valid = false;
    abort_waiting = 0;
    link_wait = 0;  // the first pass asks the link

    frames_init();

    reg_set_bits(SYSCTL_RCGCTIMER, 1u << 0);  // TIMER0: the LCD delay timer

    // The spare WTIMER3 runs free as the modem link's clock. The link is set up before the
    // modem's receive interrupt is enabled, since that handler uses it; the start-up settings go
    // out from the loop once the modem has reported its power-up.
    free_clock_init();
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

// Sleeps until an interrupt, unless work is left: a handler brought some since the pass began,
// bytes wait for a transmitter, or the pass ended early. The look happens with interrupts masked
// (PRIMASK), so a handler that runs after it cannot be slept over: its interrupt, pending, ends
// the WFI at once, and it runs as soon as the mask is lifted. Every wait the loop has ends at an
// interrupt: the digit timer's tick comes every millisecond, and it serves every time-out.
extern "C" void sleep_until_work(void) {
#if !defined(SUDORA_HOST_BUILD)
    __asm volatile("cpsid i" ::: "memory");
    if (loop_work == 0 && !pass_again && !serial_output_pending()) __asm volatile("wfi" ::: "memory");
    __asm volatile("cpsie i" ::: "memory");
#endif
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
        sleep_until_work();
    }
#else
    for (;;) {
        main_pass();
        sleep_until_work();
    }
#endif
}
