// SRAM tests. At reset: March C- over all 32 KB, a word at a time, with the backgrounds 0 and
// 0xFFFFFFFF: up w0; up (r0, w1); up (r1, w0); down (r0, w1); down (r1, w0); down r0. It finds
// stuck bits, transition faults and address faults of the word array. Naked, in assembly: it
// destroys the memory the stack lives in. The fault record is kept in a register and put back.
//
// At run time: one 32-byte block per pass, non-destructive: with interrupts masked the eight
// words go to r4-r11, the block takes 0x55555555 and then 0xAAAAAAAA in every word (each written
// whole and then read back), and the saved words go back before interrupts are unmasked. A block
// that holds this function's own saved registers is fine: nothing touches memory meanwhile.
#include "selftest.hpp"
#include "selftest_parts.hpp"

extern "C" {
extern uint32_t __sram_start__[];
extern uint32_t __sram_end__[];
}

extern "C" __attribute__((naked, noinline, used)) uint32_t selftest_march_sram(void) {
    __asm volatile(
        "    ldr   r9, =selftest_record\n"
        "    ldr   r10, [r9]\n"
        "    ldr   r1, =__sram_start__\n"
        "    ldr   r2, =__sram_end__\n"
        "    movs  r3, #0\n"
        "    mvns  r4, r3\n"
        // up w0
        "    mov   r6, r1\n"
        "1:  str   r3, [r6], #4\n"
        "    cmp   r6, r2\n"
        "    blo   1b\n"
        // up (r0, w1)
        "    mov   r6, r1\n"
        "2:  ldr   r5, [r6]\n"
        "    cmp   r5, r3\n"
        "    bne   8f\n"
        "    str   r4, [r6], #4\n"
        "    cmp   r6, r2\n"
        "    blo   2b\n"
        // up (r1, w0)
        "    mov   r6, r1\n"
        "3:  ldr   r5, [r6]\n"
        "    cmp   r5, r4\n"
        "    bne   8f\n"
        "    str   r3, [r6], #4\n"
        "    cmp   r6, r2\n"
        "    blo   3b\n"
        // down (r0, w1)
        "    mov   r6, r2\n"
        "4:  ldr   r5, [r6, #-4]!\n"
        "    cmp   r5, r3\n"
        "    bne   8f\n"
        "    str   r4, [r6]\n"
        "    cmp   r6, r1\n"
        "    bhi   4b\n"
        // down (r1, w0)
        "    mov   r6, r2\n"
        "5:  ldr   r5, [r6, #-4]!\n"
        "    cmp   r5, r4\n"
        "    bne   8f\n"
        "    str   r3, [r6]\n"
        "    cmp   r6, r1\n"
        "    bhi   5b\n"
        // down r0
        "    mov   r6, r2\n"
        "6:  ldr   r5, [r6, #-4]!\n"
        "    cmp   r5, r3\n"
        "    bne   8f\n"
        "    cmp   r6, r1\n"
        "    bhi   6b\n"
        "    movs  r0, #0\n"
        "    b     9f\n"
        "8:  movs  r0, #82\n"  // SELFTEST_RAM, 'R'
        "9:  str   r10, [r9]\n"
        "    bx    lr\n"
        "    .ltorg\n");
}

extern "C" __attribute__((naked, noinline, used)) uint32_t selftest_sram_block(uint32_t* /*block: r0*/) {
    __asm volatile(
        "    push  {r4-r11, lr}\n"
        "    mrs   r12, primask\n"
        "    cpsid i\n"
        "    ldm   r0, {r4-r11}\n"
        "    ldr   r1, =0x55555555\n"
        "    mvns  r2, r1\n"
        "    movs  r3, #0\n"  // the outcome: 0, or 1 on a mismatch
        "    .irp  pat, r1, r2\n"
        "    str   \\pat, [r0, #0]\n"
        "    str   \\pat, [r0, #4]\n"
        "    str   \\pat, [r0, #8]\n"
        "    str   \\pat, [r0, #12]\n"
        "    str   \\pat, [r0, #16]\n"
        "    str   \\pat, [r0, #20]\n"
        "    str   \\pat, [r0, #24]\n"
        "    str   \\pat, [r0, #28]\n"
        "    .irp  off, 0, 4, 8, 12, 16, 20, 24, 28\n"
        "    ldr   lr, [r0, #\\off]\n"
        "    cmp   lr, \\pat\n"
        "    it    ne\n"
        "    movne r3, #1\n"
        "    .endr\n"
        "    .endr\n"
        "    stm   r0, {r4-r11}\n"
        "    msr   primask, r12\n"
        "    mov   r0, r3\n"
        "    pop   {r4-r11, pc}\n"
        "    .ltorg\n");
}

namespace selftest {

namespace {
uint32_t next_block;  // offset of the next block from the start of SRAM
}

bool sram_next_block() {
    const uint32_t size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__sram_end__) -
                                                reinterpret_cast<uintptr_t>(__sram_start__));
    uint32_t* block = __sram_start__ + next_block / 4;
    next_block = (next_block + kSramBlockBytes) % size;
    return selftest_sram_block(block) == 0;
}

}  // namespace selftest
