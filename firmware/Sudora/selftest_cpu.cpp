// CPU register test at reset: each of r0-r12 takes 0xAAAAAAAA and 0x55555555 (every bit at both
// levels) and is compared with a second register holding the same pattern (r0 for the others,
// r1 for r0). Naked, in assembly: it runs before memory is tested and needs no stack. SP, LR and
// PC are tested by use (the call and the return).
#include "selftest.hpp"

extern "C" __attribute__((naked, noinline, used)) uint32_t selftest_cpu_registers(void) {
    __asm volatile(
        "    ldr   r0, =0xAAAAAAAA\n"
        "    .irp  rn, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12\n"
        "    ldr   \\rn, =0xAAAAAAAA\n"
        "    cmp   \\rn, r0\n"
        "    bne   9f\n"
        "    .endr\n"
        "    ldr   r0, =0x55555555\n"
        "    .irp  rn, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12\n"
        "    ldr   \\rn, =0x55555555\n"
        "    cmp   \\rn, r0\n"
        "    bne   9f\n"
        "    .endr\n"
        "    ldr   r1, =0xAAAAAAAA\n"
        "    ldr   r0, =0xAAAAAAAA\n"
        "    cmp   r0, r1\n"
        "    bne   9f\n"
        "    ldr   r1, =0x55555555\n"
        "    ldr   r0, =0x55555555\n"
        "    cmp   r0, r1\n"
        "    bne   9f\n"
        "    movs  r0, #0\n"
        "    bx    lr\n"
        "9:\n"
        "    movs  r0, #67\n"  // SELFTEST_CPU, 'C'
        "    bx    lr\n"
        "    .ltorg\n");
}
