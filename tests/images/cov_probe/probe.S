@ Probes with known branches and cycles, written by hand so that the compiler cannot change
@ either. Cycle costs on our core: data processing 1, branch taken 2 (not taken 1), BL and BX 2,
@ PUSH 1 + registers, POP 1 + registers + 1 with PC; exception entry 12, return 10.
    .syntax unified
    .thumb
    .text

@ branch_probe(n), n between 1 and 100: counts n down; returns 1 when n was 5, else 2.
@ For each call: the BEQ is taken once and falls through n times, the BHI and the CBZ fall
@ through once, the IT's first instruction runs when n is 5 and is skipped otherwise.
    .global branch_probe
    .type branch_probe, %function
    .thumb_func
branch_probe:
    movs    r1, #0
1:  cmp     r0, #0
    beq     2f                      @ probe: loop exit
    subs    r0, r0, #1
    adds    r1, r1, #1
    b       1b
2:  cmp     r1, #100
    bhi     3f                      @ probe: never above 100
    cbz     r1, 3f                  @ probe: never zero
    cmp     r1, #5
    ite     eq                      @ probe: five or not
    moveq   r0, #1
    movne   r0, #2
3:  bx      lr
    .size branch_probe, . - branch_probe

@ it_late(n): an IT that is the sixteenth instruction of a straight run (the longest block the
@ core makes); returns 1 when n is 5, else 2.
    .global it_late
    .type it_late, %function
    .thumb_func
it_late:
    movs    r1, #0
    .rept 13
    adds    r1, r1, #1
    .endr
    cmp     r0, #5
    ite     eq                      @ probe: late IT
    moveq   r0, #1
    movne   r0, #2
    bx      lr
    .size it_late, . - it_late

@ never_called(n): no caller; its branch never executes.
    .global never_called
    .type never_called, %function
    .thumb_func
never_called:
    cmp     r0, #3
    bne     4f                      @ probe: never reached
    movs    r0, #0
4:  bx      lr
    .size never_called, . - never_called

@ prof_inner(): a loop of 100 turns. movs 1, subs 100 x 1, bne 99 x 2 taken + 1 not taken,
@ bx 2: 302 cycles of its own per call.
    .global prof_inner
    .type prof_inner, %function
    .thumb_func
prof_inner:
    movs    r0, #100
5:  subs    r0, r0, #1
    bne     5b
    bx      lr
    .size prof_inner, . - prof_inner

@ prof_outer(): calls prof_inner twice and pends interrupt 30 between the calls (taken right
@ after the store). Its own cycles: push 3, bl 2, ldr 2, mov 1, str 2, bl 2, pop 4: 16 (the
@ literal load and the store to the NVIC take 2 each); with its callees 16 + 2 x 302 = 620.
    .global prof_outer
    .type prof_outer, %function
    .thumb_func
prof_outer:
    push    {r4, lr}
    bl      prof_inner
    ldr     r1, =0xE000E200             @ NVIC PEND0
    mov.w   r2, #0x40000000             @ interrupt 30
    str     r2, [r1]
    bl      prof_inner
    pop     {r4, pc}
    .ltorg
    .size prof_outer, . - prof_outer

@ Probe_Handler: interrupt 30, a loop of 10 turns: movs 1, subs 10, bne 9 x 2 + 1, bx 2 = 32
@ cycles, and with the entry (12) and the return (10) 54, none of them prof_outer's.
    .global Probe_Handler
    .type Probe_Handler, %function
    .thumb_func
Probe_Handler:
    movs    r0, #10
6:  subs    r0, r0, #1
    bne     6b
    bx      lr
    .size Probe_Handler, . - Probe_Handler
