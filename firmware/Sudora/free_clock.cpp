#include "free_clock.hpp"

#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

namespace {
constexpr uint32_t CLOCKS_PER_MS = 16000;
uint32_t clocks_seen;  // free_clock_now() at the last free_clock_ms()
uint32_t clocks_left;  // clocks not yet counted as a whole millisecond
uint32_t ms_so_far;
}  // namespace

extern "C" void free_clock_init(void) {
    reg_set_bits(SYSCTL_RCGCWTIMER, 1u << 3);
    reg_write(WTIMER3_BASE + GPTMCTL, 0);
    reg_write(WTIMER3_BASE + GPTMCFG, GPTMCFG_SPLIT);  // 32-bit timer A
    reg_write(WTIMER3_BASE + GPTMTAMR, GPTMTAMR_PERIODIC);
    reg_write(WTIMER3_BASE + GPTMIMR, 0);              // no interrupt: it is only read
    reg_write(WTIMER3_BASE + GPTMTAILR, 0xFFFFFFFFu);
    reg_write(WTIMER3_BASE + GPTMCTL, GPTMCTL_TAEN);
    clocks_seen = free_clock_now();
    clocks_left = 0;
    ms_so_far = 0;
}

extern "C" uint32_t free_clock_now(void) { return ~reg_read(WTIMER3_BASE + GPTMTAV); }

extern "C" uint32_t free_clock_ms(void) {
    const uint32_t now = free_clock_now();
    const uint32_t clocks = now - clocks_seen + clocks_left;
    clocks_seen = now;
    ms_so_far += clocks / CLOCKS_PER_MS;
    clocks_left = clocks % CLOCKS_PER_MS;
    return ms_so_far;
}
