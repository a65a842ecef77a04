// The watchdog (WDT0 on the system clock) and the stack's guard words.
//
// WDT0 times out kPeriodCycles after its last feed: the first time-out raises interrupt 18, the
// second (with the interrupt still pending) resets the chip. It is locked after set-up, so a
// stray write cannot stop or reload it; each feed unlocks, clears and locks again. STALL: it
// stands still while a debugger halts the core.
#include "selftest.hpp"
#include "selftest_parts.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

// Two words right below the stack (the option's linker script puts .stack_guard there): a stack
// that grows past its 512 bytes overwrites them first.
extern "C" {
__attribute__((section(".stack_guard"), used)) uint32_t selftest_stack_guard[2];
}

namespace selftest {

namespace {
constexpr uint32_t kPeriodCycles = 16000000;  // 1 s to the interrupt, 2 s to the reset
constexpr uint32_t kWatchdogPriority = 0;     // above the modem's 3 and everything else's 5
constexpr uint32_t kGuard0 = 0xA5F00F5Au, kGuard1 = 0x5A0FF0A5u;
constexpr uint32_t kWdt0Gate = 1u << 0;
}  // namespace

void watchdog_start() {
    reg_set_bits(SYSCTL_RCGCWD, kWdt0Gate);
    reg_write(WDT0_BASE + WDTLOCK, WDT_UNLOCK_KEY);
    reg_write(WDT0_BASE + WDTLOAD, kPeriodCycles);
    reg_write(WDT0_BASE + WDTTEST, WDTTEST_STALL);
    reg_write(nvic_pri_reg(WDT_INTERRUPT), (reg_read(nvic_pri_reg(WDT_INTERRUPT)) & ~nvic_pri_mask(WDT_INTERRUPT)) |
                                               (kWatchdogPriority << nvic_pri_shift(WDT_INTERRUPT)));
    reg_write(nvic_en_reg(WDT_INTERRUPT), nvic_en_bit(WDT_INTERRUPT));
    reg_write(WDT0_BASE + WDTCTL, WDTCTL_INTEN | WDTCTL_RESEN);
    reg_write(WDT0_BASE + WDTLOCK, 0);
}

void watchdog_feed() {
    reg_write(WDT0_BASE + WDTLOCK, WDT_UNLOCK_KEY);
    reg_write(WDT0_BASE + WDTICR, 1);
    reg_write(WDT0_BASE + WDTLOCK, 0);
}

void stack_guard_set() {
    selftest_stack_guard[0] = kGuard0;
    selftest_stack_guard[1] = kGuard1;
}

bool stack_guard_intact() {
    const volatile uint32_t* g = selftest_stack_guard;
    return g[0] == kGuard0 && g[1] == kGuard1;
}

}  // namespace selftest
