// core_probe: small functions for the core tests, called by name from the test API.
#include <stdint.h>

#include "tm4c123gh6pm_regs.hpp"

extern "C" {
uint32_t it_probe(uint32_t address, uint32_t iterations);  // it_probe.S
volatile uint32_t g_counter;
}

extern "C" __attribute__((noinline, used)) uint32_t probe_read(uint32_t address) { return tm4c::reg_read(address); }

extern "C" __attribute__((noinline, used)) void probe_write(uint32_t address, uint32_t value) {
    tm4c::reg_write(address, value);
}

extern "C" __attribute__((noinline, used)) uint32_t probe_add(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a + 2 * b + 3 * c + 4 * d;
}

// Referenced from main so that the linker keeps the probes; the tests call them by name.
extern "C" {
const volatile uintptr_t g_probes[] = {
    reinterpret_cast<uintptr_t>(probe_read), reinterpret_cast<uintptr_t>(probe_write),
    reinterpret_cast<uintptr_t>(probe_add), reinterpret_cast<uintptr_t>(it_probe)};
}

int main(void) {
    (void)g_probes[0];
    for (;;) {
        g_counter = g_counter + 1;
    }
}
