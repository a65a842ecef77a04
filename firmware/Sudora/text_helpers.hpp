// Small string helpers of the controller's modules, on fixed NUL-terminated buffers. The loop's
// buffers are shared with handlers, hence the volatile reads.
#pragma once

#include <stdint.h>

namespace text {

// Characters before the terminator, at most `capacity`.
inline int32_t length_of(const volatile char* s, int32_t capacity) {
    int32_t n = 0;
    while (n < capacity && s[n] != 0) ++n;
    return n;
}

inline bool equals(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

inline bool starts_with(const char* s, const char* prefix) {
    while (*prefix != 0) {
        if (*s++ != *prefix++) return false;
    }
    return true;
}

// The value of a decimal number at the start of s as the C library's atoi reads it: blanks
// (space, tab, line feed, vertical tab, form feed, carriage return) skipped, an optional sign,
// then digits up to the first other character; 0 without digits. For the short arguments of the
// console's commands (the library's version brings strtol, its locale table and its errno).
inline int32_t decimal_value(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    int32_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return negative ? -v : v;
}

// Appends at most `max_chars` of src to dst (capacity bytes in all, terminator included); never
// writes past dst.
inline void append(char* dst, int32_t capacity, const char* src, int32_t max_chars) {
    int32_t n = length_of(dst, capacity - 1);
    for (int32_t i = 0; i < max_chars && src[i] != 0 && n < capacity - 1; ++i) dst[n++] = src[i];
    dst[n] = 0;
}

}  // namespace text
