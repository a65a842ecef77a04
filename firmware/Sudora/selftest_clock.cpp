// System clock test: the cycles of the system clock (WTIMER5A, free-running down from
// 0xFFFFFFFF) against the ticks of the hibernation module's real-time clock, which runs on the
// board's 32.768 kHz crystal and so does not depend on the internal oscillator that clocks the
// CPU. Each window is at least kWindowTicks crystal ticks (125 ms); both counters are read
// together with interrupts masked, so a long pass only makes the window longer, never wrong.
// The cycles per window must lie within kTolerancePercent of 16 MHz. A crystal that never
// counts (kStalledCycles of system clock without a window) is a clock fault too.
#include "selftest.hpp"
#include "selftest_parts.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

namespace selftest {

namespace {

constexpr uint32_t kCpuHz = 16000000;
constexpr uint32_t kCrystalHz = 32768;
constexpr uint32_t kWindowTicks = kCrystalHz / 8;
constexpr uint32_t kTolerancePercent = 5;
constexpr uint32_t kStalledCycles = 2 * kCpuHz;
constexpr uint32_t kWtimer5Gate = 1u << 5;
constexpr uint32_t kHibGate = 1u << 0;

uint32_t window_ticks;   // crystal ticks at the window's start
uint32_t window_cycles;  // WTIMER5A at the window's start (counting down)

void hib_write(uint32_t offset, uint32_t value) {
    while ((reg_read(HIB_BASE + HIBCTL) & HIBCTL_WRC) == 0) {
    }
    reg_write(HIB_BASE + offset, value);
}

// Seconds and sub-seconds as one count; the seconds are read again so that a carry between the
// two reads is seen.
uint32_t crystal_ticks() {
    for (;;) {
        const uint32_t s = reg_read(HIB_BASE + HIBRTCC);
        const uint32_t sub = reg_read(HIB_BASE + HIBRTCSS) & HIBRTCSS_MASK;
        if (reg_read(HIB_BASE + HIBRTCC) == s) return s * kCrystalHz + sub;
    }
}

void read_both(uint32_t& ticks, uint32_t& cycles) {
    uint32_t primask;
    __asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask)::"memory");
    ticks = crystal_ticks();
    cycles = reg_read(WTIMER5_BASE + GPTMTAV);
    __asm volatile("msr primask, %0" ::"r"(primask) : "memory");
}

}  // namespace

void clock_check_begin() {
    reg_set_bits(SYSCTL_RCGCHIB, kHibGate);
    hib_write(HIBCTL, HIBCTL_CLK32EN | HIBCTL_RTCEN);
    reg_set_bits(SYSCTL_RCGCWTIMER, kWtimer5Gate);
    reg_write(WTIMER5_BASE + GPTMCTL, 0);
    reg_write(WTIMER5_BASE + GPTMCFG, GPTMCFG_SPLIT);
    reg_write(WTIMER5_BASE + GPTMTAMR, GPTMTAMR_PERIODIC);
    reg_write(WTIMER5_BASE + GPTMTAILR, 0xFFFFFFFFu);
    reg_write(WTIMER5_BASE + GPTMCTL, GPTMCTL_TAEN);
    read_both(window_ticks, window_cycles);
}

bool clock_in_bounds() {
    uint32_t ticks, cycles;
    read_both(ticks, cycles);
    const uint32_t t = ticks - window_ticks;
    const uint32_t c = window_cycles - cycles;  // counts down
    if (t < kWindowTicks) return c < kStalledCycles;
    window_ticks = ticks;
    window_cycles = cycles;
    // c / t against 16e6 / 32768, in 64 bits: |c * 32768 - t * 16e6| <= 5 % of t * 16e6.
    const uint64_t measured = static_cast<uint64_t>(c) * kCrystalHz;
    const uint64_t expected = static_cast<uint64_t>(t) * kCpuHz;
    const uint64_t diff = measured > expected ? measured - expected : expected - measured;
    return diff * 100 <= expected * kTolerancePercent;
}

}  // namespace selftest
