// core_probe: small functions for the core tests, called by name from the test API.
#include <stdint.h>

#include "tm4c123gh6pm_regs.hpp"

extern "C" {
uint32_t it_probe(uint32_t address, uint32_t iterations);  // it_probe.S
uint32_t probe_ldm(uint32_t address);                      // it_probe.S
uint32_t probe_bkpt(void);                                 // it_probe.S
uint32_t probe_it_chain(void);                             // it_probe.S
volatile uint32_t g_counter;
// Initialised data lies below the zero-initialised area and so below the stack: room for the
// overflow test to run into before it would leave SRAM.
volatile uint32_t g_below_stack[64] = {1};
}

extern "C" __attribute__((noinline, used)) uint32_t probe_read(uint32_t address) { return tm4c::reg_read(address); }

extern "C" __attribute__((noinline, used)) void probe_write(uint32_t address, uint32_t value) {
    tm4c::reg_write(address, value);
}

extern "C" __attribute__((noinline, used)) uint32_t probe_add(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a + 2 * b + 3 * c + 4 * d;
}

// Recursion `depth` levels deep, each level with a frame of its own on the stack.
extern "C" __attribute__((noinline, used)) uint32_t probe_stack(uint32_t depth) {
    volatile uint32_t frame[4] = {depth, depth, depth, depth};
    const uint32_t r = depth == 0 ? 0 : probe_stack(depth - 1) + 1;
    return r + frame[0] - depth;
}

// Referenced from main so that the linker keeps the probes; the tests call them by name.
extern "C" {
const volatile uintptr_t g_probes[] = {
    reinterpret_cast<uintptr_t>(probe_read), reinterpret_cast<uintptr_t>(probe_write),
    reinterpret_cast<uintptr_t>(probe_add), reinterpret_cast<uintptr_t>(it_probe),
    reinterpret_cast<uintptr_t>(probe_stack), reinterpret_cast<uintptr_t>(probe_ldm),
    reinterpret_cast<uintptr_t>(probe_bkpt), reinterpret_cast<uintptr_t>(probe_it_chain)};
}

int main(void) {
    (void)g_probes[0];
    (void)g_below_stack[0];
    for (;;) {
        g_counter = g_counter + 1;
    }
}
