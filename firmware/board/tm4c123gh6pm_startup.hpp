// Start-up code shared by both images: the layout of the 155-entry vector table, the start-up
// stack, the reset handler and the three handlers that stop the processor on an unexpected
// event. Each image has one source, tm4c123gh6pm_startup_ccs_gcc.cpp, that includes this file
// exactly once and defines its own vector table with TM4C_VECTOR_TABLE_ENTRIES:
//
//   constexpr tm4c::startup::WiredInterrupt kWired[] = {{5, UART_handler}, ...};
//   constexpr tm4c::startup::VectorLayout kLayout = tm4c::startup::vector_layout(kWired);
//   extern "C" __attribute__((section(".intvecs"), used))
//   const tm4c::startup::Handler g_pfnVectors[tm4c::startup::kVectorCount] = {
//       TM4C_VECTOR_TABLE_ENTRIES(pui32Stack + tm4c::startup::kStackWords, kLayout)};
//
// Nothing runs before main but ResetISR: there is no C run-time start-up, no constructor and no
// init array (the linker script refuses to link an image that has any).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "tm4c123gh6pm_regs.hpp"

extern "C" {
void ResetISR(void);
// Called by ResetISR once memory is prepared, before main.
void sudora_grant_fpu_access(void);

// The one stack of the image, 512 bytes in the zero-initialised area; it grows down from its
// end. It has C linkage so that its plain name is in the symbol table for tools.
extern uint32_t pui32Stack[128];

// Bounds from the linker script, each a multiple of 4.
extern uint32_t __data_load__[];
extern uint32_t __data_start__[];
extern uint32_t __data_end__[];
extern uint32_t __bss_start__[];
extern uint32_t __bss_end__[];
}

namespace tm4c::startup {

using Handler = void (*)(void);

inline constexpr unsigned kVectorCount = 155;        // 16 processor entries + interrupts 0-138
inline constexpr unsigned kFirstInterruptEntry = 16;  // entry of interrupt n is 16 + n
inline constexpr unsigned kInterruptCount = kVectorCount - kFirstInterruptEntry;
inline constexpr unsigned kStackWords = 128;

// Interrupt numbers that the chip reserves; their entries hold 0.
inline constexpr bool is_reserved_interrupt(unsigned irq) {
    return irq == 41 || irq == 42 || irq == 52 || irq == 53 || (irq >= 64 && irq <= 67) ||
           (irq >= 72 && irq <= 91) || irq == 107 || irq == 108 || irq == 114 || irq == 115;
}

// Processor entries 7 to 10 and 13 are reserved and hold 0.
inline constexpr bool is_reserved_exception(unsigned entry) {
    return (entry >= 7 && entry <= 10) || entry == 13;
}

struct WiredInterrupt {
    unsigned irq;
    Handler handler;
};

struct VectorLayout {
    Handler entries[kVectorCount];
    constexpr Handler operator[](unsigned i) const { return entries[i]; }
};

}  // namespace tm4c::startup

// ---------------------------------------------------------------------------------------------
// The module's private handlers. Each branches to itself for ever: a stopped processor is the
// only sign of an NMI, a fault or an interrupt nobody expects. C linkage keeps their plain names
// in the symbol table, so a debugger or the virtual board can name where it stopped.
extern "C" {
__attribute__((used, noinline)) static void NmiSR(void) {
    for (;;) {
        __asm volatile("");
    }
}

__attribute__((used, noinline)) static void FaultISR(void) {
    for (;;) {
        __asm volatile("");
    }
}

__attribute__((used, noinline)) static void IntDefaultHandler(void) {
    for (;;) {
        __asm volatile("");
    }
}
}

namespace tm4c::startup {

// Not constexpr: reaching it while the compiler builds a table stops compilation.
void wired_interrupt_outside_the_chip();

// Entries 1 to 154 of the table; entry 0 (the initial stack pointer) is an address the compiler
// cannot use in a constant expression, so the table definition puts it in front itself.
// `wired` lists the interrupts that have their own handler; every other interrupt that is not
// reserved goes to IntDefaultHandler.
consteval VectorLayout vector_layout(const WiredInterrupt* wired, size_t count) {
    VectorLayout layout{};
    layout.entries[1] = ResetISR;
    layout.entries[2] = NmiSR;
    layout.entries[3] = FaultISR;
    for (unsigned entry = 4; entry < kFirstInterruptEntry; ++entry) {
        layout.entries[entry] = is_reserved_exception(entry) ? nullptr : IntDefaultHandler;
    }
    for (unsigned irq = 0; irq < kInterruptCount; ++irq) {
        layout.entries[kFirstInterruptEntry + irq] = is_reserved_interrupt(irq) ? nullptr : IntDefaultHandler;
    }
    for (size_t i = 0; i < count; ++i) {
        if (wired[i].irq >= kInterruptCount || is_reserved_interrupt(wired[i].irq) || wired[i].handler == nullptr) {
            wired_interrupt_outside_the_chip();
        }
        layout.entries[kFirstInterruptEntry + wired[i].irq] = wired[i].handler;
    }
    return layout;
}

template <size_t N>
consteval VectorLayout vector_layout(const WiredInterrupt (&wired)[N]) {
    return vector_layout(wired, N);
}

}  // namespace tm4c::startup

// The table's 155 initialisers, written out so that the whole table is a constant initialiser
// at every optimisation level (no constructor is ever generated for it).
#define TM4C_VECTOR_TABLE_ENTRIES(stack_end, L) \
    reinterpret_cast<tm4c::startup::Handler>(stack_end), \
    L[1], L[2], L[3], L[4], L[5], L[6], L[7], L[8], L[9], L[10], L[11], L[12], L[13], L[14], L[15], L[16], \
    L[17], L[18], L[19], L[20], L[21], L[22], L[23], L[24], L[25], L[26], L[27], L[28], L[29], L[30], L[31], L[32], \
    L[33], L[34], L[35], L[36], L[37], L[38], L[39], L[40], L[41], L[42], L[43], L[44], L[45], L[46], L[47], L[48], \
    L[49], L[50], L[51], L[52], L[53], L[54], L[55], L[56], L[57], L[58], L[59], L[60], L[61], L[62], L[63], L[64], \
    L[65], L[66], L[67], L[68], L[69], L[70], L[71], L[72], L[73], L[74], L[75], L[76], L[77], L[78], L[79], L[80], \
    L[81], L[82], L[83], L[84], L[85], L[86], L[87], L[88], L[89], L[90], L[91], L[92], L[93], L[94], L[95], L[96], \
    L[97], L[98], L[99], L[100], L[101], L[102], L[103], L[104], L[105], L[106], L[107], L[108], L[109], L[110], L[111], L[112], \
    L[113], L[114], L[115], L[116], L[117], L[118], L[119], L[120], L[121], L[122], L[123], L[124], L[125], L[126], L[127], L[128], \
    L[129], L[130], L[131], L[132], L[133], L[134], L[135], L[136], L[137], L[138], L[139], L[140], L[141], L[142], L[143], L[144], \
    L[145], L[146], L[147], L[148], L[149], L[150], L[151], L[152], L[153], L[154]

// ---------------------------------------------------------------------------------------------
uint32_t pui32Stack[128];

// The controller's self-test option runs its reset tests first: the CPU registers, then the
// March test of all SRAM (which destroys it: neither needs a stack), then the flash checksum (on
// the stack, which the March test has left cleared). See firmware/Sudora/selftest.hpp.
#if defined(SUDORA_SELFTEST)
#define TM4C_RESET_SELFTESTS             \
    "    bl    selftest_cpu_registers\n" \
    "    mov   r8, r0\n"                 \
    "    bl    selftest_march_sram\n"    \
    "    mov   r1, r0\n"                 \
    "    mov   r0, r8\n"                 \
    "    bl    selftest_after_ram_test\n"
#else
#define TM4C_RESET_SELFTESTS ""
#endif

// Reset: copy the initialised data from its flash image, clear the zero-initialised data, grant
// the floating-point unit, call main. The clearing pass wipes pui32Stack and with it any frame
// this function could have, so it is naked (no frame, no prologue) and keeps every value in
// registers; it never reads memory it has cleared. The two calls start from the stack's top.
extern "C" __attribute__((naked, noreturn, used)) void ResetISR(void) {
    __asm volatile(
        TM4C_RESET_SELFTESTS
        "    ldr   r0, =__data_load__\n"
        "    ldr   r1, =__data_start__\n"
        "    ldr   r2, =__data_end__\n"
        "copy_loop:\n"
        "    cmp   r1, r2\n"
        "    bhs   copy_done\n"
        "    ldr   r3, [r0], #4\n"
        "    str   r3, [r1], #4\n"
        "    b     copy_loop\n"
        "copy_done:\n"
        "    ldr   r0, =__bss_start__\n"
        "    ldr   r1, =__bss_end__\n"
        "    movs  r2, #0\n"
        "zero_loop:\n"
        "    cmp   r0, r1\n"
        "    bhs   zero_done\n"
        "    str   r2, [r0], #4\n"
        "    b     zero_loop\n"
        "zero_done:\n"
        "    bl    sudora_grant_fpu_access\n"
        "    bl    main\n"
        "main_returned:\n"
        "    b     main_returned\n"  // main never returns; should it, stop here
        "    .ltorg\n");
}

// Coprocessors CP10 and CP11 (the floating-point unit): full access.
extern "C" __attribute__((used, noinline)) void sudora_grant_fpu_access(void) {
    tm4c::reg_set_bits(tm4c::CPACR, tm4c::CPACR_CP10_CP11_FULL);
}
