// Console command interpreter.
#include "console_line.hpp"

#include "interrupt_handlers.hpp"
#include "lcd_driver.hpp"
#include "loop_wake.hpp"
#include "machine_state.hpp"
#include "run_control.hpp"
#if defined(SUDORA_SELFTEST)
#include "selftest.hpp"
#endif
#include "serial_output.hpp"
#include "text_helpers.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;
using text::equals;
using text::length_of;
using text::starts_with;

extern "C" {
volatile int32_t enter_pressed;
volatile char str[30];
volatile int32_t line_overflow;
char sub_str[ARG_CAPACITY + 1];
int32_t len;
}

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
    loop_wake();  // a line to take, or an echo to send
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
        const int minutes = text::decimal_value(sub_str);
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
