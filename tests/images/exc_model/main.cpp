// exc_model: each handler n appends n to g_log on entry and 0x80 | n on exit, doing between the
// two what the current scenario asks. run_scenario(k) sets priorities, raises interrupts and
// returns once the expected number of log entries is there (or after a bounded wait).
#include <stdint.h>

#include "tm4c123gh6pm_regs.hpp"

extern "C" {
volatile uint32_t g_log[16];
volatile uint32_t g_log_len;
volatile uint32_t g_flag;
volatile uint32_t g_scenario;
volatile uint32_t g_seen_before_unmask;  // log length while interrupts were held off
void Irq0_Handler(void);
void Irq1_Handler(void);
void Irq2_Handler(void);
void Irq3_Handler(void);
void Svc_Handler(void);
}

namespace {

enum Scenario : uint32_t {
    kPreempt = 1,           // irq0 (5) raises irq1 (3) and spins until irq1 has run
    kEqualWaits = 2,        // irq0 (5) raises irq1 (5): irq1 runs only after irq0 returns
    kLowerNumberFirst = 3,  // irq3, irq2, irq1 (all 5) raised under PRIMASK: 1, 2, 3
    kPriorityOrder = 4,     // irq1 (6), irq2 (2), irq3 (4) raised under PRIMASK: 2, 3, 1
    kPrimask = 5,           // irq0 raised under PRIMASK waits until CPSIE
    kBasepri = 6,           // BASEPRI 4: irq0 (5) waits, irq1 (3) runs; then irq0
};

void log(uint32_t v) {
    const uint32_t n = g_log_len;
    if (n < 16) g_log[n] = v;
    g_log_len = n + 1;
}

void set_priority(uint32_t irq, uint32_t level) {
    const uint32_t reg = tm4c::nvic_pri(irq / 4);
    const uint32_t shift = 8 * (irq % 4) + 5;
    tm4c::reg_write(reg, (tm4c::reg_read(reg) & ~(7u << shift)) | (level << shift));
}

void raise(uint32_t irq) { tm4c::reg_write(tm4c::nvic_pend(irq / 32), 1u << (irq % 32)); }

void disable_interrupts() { __asm volatile("cpsid i" ::: "memory"); }
void enable_interrupts() { __asm volatile("cpsie i" ::: "memory"); }
void set_basepri(uint32_t v) { __asm volatile("msr basepri, %0" ::"r"(v) : "memory"); }

void wait_for_log(uint32_t entries) {
    for (uint32_t i = 0; i < 100000 && g_log_len < entries; ++i) {
        __asm volatile("");
    }
}

void handler(uint32_t n) {
    log(n);
    if (n == 0 && g_scenario == kPreempt) {
        raise(1);
        while (g_flag == 0) {
        }
    } else if (n == 0 && g_scenario == kEqualWaits) {
        raise(1);
        for (uint32_t i = 0; i < 2000; ++i) {
            __asm volatile("");
        }
    } else if (n == 1) {
        g_flag = 1;
    }
    log(0x80 | n);
}

}  // namespace

extern "C" void Irq0_Handler(void) { handler(0); }
extern "C" void Irq1_Handler(void) { handler(1); }
extern "C" void Irq2_Handler(void) { handler(2); }
extern "C" void Irq3_Handler(void) { handler(3); }
extern "C" void Svc_Handler(void) {
    log(0x40);
    log(0xC0);
}

// SVC from thread mode: the handler runs at once and the call returns after it.
extern "C" __attribute__((noinline, used)) uint32_t svc_call(void) {
    g_log_len = 0;
    __asm volatile("svc #0" ::: "memory");
    return g_log_len;
}

// WFI with PRIMASK set, the way a loop sleeps without missing a wake-up: a pending interrupt 0
// ends the sleep without being taken, and its handler runs once the mask is lifted. Returns the
// log's length right after the WFI plus 16 times its length after CPSIE. With `pend_first` the
// interrupt is made pending under the mask before the WFI.
extern "C" __attribute__((noinline, used)) uint32_t wfi_masked_wait(uint32_t pend_first) {
    g_log_len = 0;
    g_scenario = 0;
    set_priority(0, 5);
    __asm volatile("cpsid i" ::: "memory");
    tm4c::reg_write(tm4c::NVIC_EN0, 0x1);
    if (pend_first != 0) raise(0);
    __asm volatile("wfi" ::: "memory");
    const uint32_t asleep = g_log_len;
    __asm volatile("cpsie i" ::: "memory");
    __asm volatile("isb" ::: "memory");
    return asleep + 16 * g_log_len;
}

// Sleeps in WFI with interrupt 0 enabled; whatever raises it wakes the core.
extern "C" __attribute__((noinline, used)) uint32_t wfi_wait(void) {
    g_log_len = 0;
    g_scenario = 0;
    set_priority(0, 5);
    tm4c::reg_write(tm4c::NVIC_EN0, 0x1);
    __asm volatile("wfi" ::: "memory");
    return g_log_len;
}

extern "C" __attribute__((noinline, used)) uint32_t run_scenario(uint32_t scenario) {
    g_scenario = scenario;
    g_log_len = 0;
    g_flag = 0;
    g_seen_before_unmask = 0xFFFFFFFF;
    for (uint32_t irq = 0; irq < 4; ++irq) set_priority(irq, 5);
    switch (scenario) {
        case kPreempt:
            set_priority(1, 3);
            break;
        case kPriorityOrder:
            set_priority(1, 6);
            set_priority(2, 2);
            set_priority(3, 4);
            break;
        case kBasepri:
            set_priority(1, 3);
            break;
        default:
            break;
    }
    tm4c::reg_write(tm4c::NVIC_EN0, 0xF);

    switch (scenario) {
        case kPreempt:
        case kEqualWaits:
            raise(0);
            wait_for_log(4);
            break;
        case kLowerNumberFirst:
            disable_interrupts();
            raise(3);
            raise(2);
            raise(1);
            enable_interrupts();
            wait_for_log(6);
            break;
        case kPriorityOrder:
            disable_interrupts();
            raise(1);
            raise(2);
            raise(3);
            enable_interrupts();
            wait_for_log(6);
            break;
        case kPrimask:
            disable_interrupts();
            raise(0);
            for (uint32_t i = 0; i < 1000; ++i) {
                __asm volatile("");
            }
            g_seen_before_unmask = g_log_len;
            enable_interrupts();
            wait_for_log(2);
            break;
        case kBasepri:
            set_basepri(4u << 5);
            raise(0);
            raise(1);
            for (uint32_t i = 0; i < 1000; ++i) {
                __asm volatile("");
            }
            g_seen_before_unmask = g_log_len;
            set_basepri(0);
            wait_for_log(4);
            break;
        default:
            break;
    }
    return g_log_len;
}

// Referenced from main so that the linker keeps it; the tests call it through the test API.
extern "C" {
uint32_t (*volatile g_entry)(uint32_t) = run_scenario;
uint32_t (*volatile g_entry_svc)(void) = svc_call;
uint32_t (*volatile g_entry_wfi)(void) = wfi_wait;
uint32_t (*volatile g_entry_wfi_masked)(uint32_t) = wfi_masked_wait;
}

int main(void) {
    (void)g_entry;
    (void)g_entry_svc;
    (void)g_entry_wfi;
    (void)g_entry_wfi_masked;
    for (;;) {
        __asm volatile("");
    }
}
