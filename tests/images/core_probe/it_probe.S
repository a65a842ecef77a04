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
