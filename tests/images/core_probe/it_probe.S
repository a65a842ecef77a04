@ it_probe(address, iterations): reads the word at `address` (a peripheral register that reads
@ 4, e.g. the NVIC's ICTR) inside IT blocks, taken and not taken, `iterations` times. Every pass
@ adds 4 (the taken load) and 1 (the else branch of the second block): the result is
@ 5 * iterations unless a conditional instruction was skipped or wrongly executed.
    .syntax unified
    .thumb
    .text
    .global it_probe
    .type it_probe, %function
    .thumb_func
it_probe:
    push    {r4, r5}
    movs    r2, #0
1:
    ldr     r3, [r0]
    cmp     r3, #4
    ite     eq
    ldreq   r4, [r0]
    ldrne   r4, [r0, #4]
    adds    r2, r2, r4
    movs    r4, #0
    cmp     r3, #5
    itte    ne
    movne   r5, #1
    ldrne   r4, [r0]
    ldreq   r5, [r0]
    subs    r4, r4, #3
    adds    r2, r2, r5
    subs    r4, r4, #1
    adds    r2, r2, r4
    subs    r1, r1, #1
    bne     1b
    mov     r0, r2
    pop     {r4, r5}
    bx      lr
    .size it_probe, . - it_probe

@ probe_ldm(address): two words by LDM from `address`; an unaligned address must fault.
    .global probe_ldm
    .type probe_ldm, %function
    .thumb_func
probe_ldm:
    ldm     r0, {r1, r2}
    adds    r0, r1, r2
    bx      lr
    .size probe_ldm, . - probe_ldm

@ probe_bkpt(): a breakpoint instruction, then returns 7.
    .global probe_bkpt
    .type probe_bkpt, %function
    .thumb_func
probe_bkpt:
    bkpt    #1
    movs    r0, #7
    bx      lr
    .size probe_bkpt, . - probe_bkpt

@ probe_it_chain(): IT blocks back to back, the first two with no conditional instruction that
@ runs (a core counting hook calls would lose track of where the blocks end); returns 7. The
@ labels are for breakpoints on the instructions right after a block.
    .global probe_it_chain
    .global probe_it_chain_second
    .global probe_it_chain_third
    .global probe_it_chain_after
    .type probe_it_chain, %function
    .thumb_func
probe_it_chain:
    movs    r0, #0
    cmp     r0, #1          @ N set, Z clear
    it      pl
    movpl   r0, #1          @ not run
probe_it_chain_second:
    it      eq
    moveq   r0, #2          @ not run
probe_it_chain_third:
    ite     mi
    addmi   r0, r0, #3      @ runs
    addpl   r0, r0, #5      @ not run
probe_it_chain_after:
    adds    r0, r0, #4
    bx      lr
    .size probe_it_chain, . - probe_it_chain
