// The console: UART_handler collects a typed line in `str` and echoes it; the line section of
// the main loop (pass step 1) strips its blanks, carries out "settimer", "loaddt", "door" or
// "start" and records the outcome in `error`.
#pragma once

#include <stdint.h>

// What the line section did with the console line of this pass.
enum line_outcome : int32_t { LINE_NONE = 0, LINE_ACCEPTED = 1, LINE_REJECTED = 2 };

inline constexpr int32_t LINE_CAPACITY = 29;  // characters of `str` before its terminator
inline constexpr int32_t ARG_CAPACITY = 5;    // characters of `sub_str` ("close")

extern "C" {

extern volatile int32_t enter_pressed;  // a complete console line is waiting
extern volatile char str[30];           // the console line being typed, NUL-terminated
extern volatile int32_t line_overflow;  // the console line lost characters: rejected with 5
extern char sub_str[ARG_CAPACITY + 1];  // the argument of "settimer" or "door"
extern int32_t len;                     // length of the line, then of its argument

// Pass step 1: a line_outcome value.
int32_t line_section(void);

}  // extern "C"
