// debug_probe: main raises interrupt 30 by software about every 2000 cycles; the handler counts
// the ticks in g_ticks. When g_ticks reaches g_fault_at_tick the handler goes down two calls and
// stores to 0x30000000, where nothing answers: a bus fault inside an interrupt handler, with the
// interrupted main loop below it on the stack. The chain passes through a C++ function, whose
// name reports show demangled. A test that sets g_overflow_depth once main runs makes main
// recurse that deep, through the stack's lower end.
#include <stdint.h>

#include "tm4c123gh6pm_regs.hpp"

extern "C" {
volatile uint32_t g_ticks;
volatile uint32_t g_fault_at_tick = 3;  // the tests may change it before the run starts
volatile uint32_t g_main_passes;
volatile uint32_t g_overflow_depth;  // 0: no recursion
void ProbeTick_Handler(void);
}

namespace {
constexpr uint32_t kTickIrq = 30;
constexpr uint32_t kNowhere = 0x30000000;  // between SRAM and the peripherals
}  // namespace

extern "C" __attribute__((noinline)) void probe_store_nowhere(uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(kNowhere) = value;  // probe: faulting store
    __asm volatile("");
}

namespace probe {
__attribute__((noinline)) void relay(uint32_t value) {
    probe_store_nowhere(value);
    __asm volatile("");  // keeps the call from becoming a tail call
}

// Each level keeps 32 bytes of its own on the stack.
__attribute__((noinline)) uint32_t recurse(uint32_t depth) {
    volatile uint32_t frame[8];
    frame[0] = depth;
    frame[1] = 0;
    if (depth > 1) frame[1] = recurse(depth - 1);
    return frame[0] + frame[1];
}
}  // namespace probe

extern "C" __attribute__((noinline)) void probe_fault_chain(uint32_t value) {
    probe::relay(value + 1);
    __asm volatile("");  // keeps the call from becoming a tail call
}

extern "C" void ProbeTick_Handler(void) {
    const uint32_t t = g_ticks + 1;
    g_ticks = t;
    if (t == g_fault_at_tick) {
        probe_fault_chain(t);
        __asm volatile("");  // a real call, so the handler's own frame shows in a backtrace
    }
}

int main(void) {
    tm4c::reg_write(tm4c::NVIC_EN0, 1u << kTickIrq);
    for (;;) {
        g_main_passes = g_main_passes + 1;
        if (g_overflow_depth != 0) probe::recurse(g_overflow_depth);
        tm4c::reg_write(tm4c::nvic_pend(0), 1u << kTickIrq);
        for (uint32_t i = 0; i < 400; ++i) __asm volatile("nop");
    }
}
