// cov_probe: main runs each probe of probe.S once in a fixed order, records the results and
// waits in an idle loop. branch_probe(5) and branch_probe(3) take the branches of probe.S in
// known ways, as it_late(5) and it_late(4) do; prof_outer() calls prof_inner() twice and raises interrupt 30 between the calls.
#include <stdint.h>

#include "tm4c123gh6pm_regs.hpp"

extern "C" {
uint32_t branch_probe(uint32_t n);
uint32_t it_late(uint32_t n);
void prof_outer(void);
void never_called(uint32_t n);
volatile uint32_t g_branch_results[4];
volatile uint32_t g_probe_done;
}

int main(void) {
    tm4c::reg_write(tm4c::NVIC_EN0, 1u << 30);
    g_branch_results[0] = branch_probe(5);
    g_branch_results[1] = branch_probe(3);
    g_branch_results[2] = it_late(5);
    g_branch_results[3] = it_late(4);
    prof_outer();
    g_probe_done = 1;
    for (;;) {
    }
}
