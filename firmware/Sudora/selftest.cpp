// The self-tests put together: the outcome of the reset tests, the start-up report, the slices
// of each pass, the safe state and the watchdog's handler (see selftest.hpp).
#include "selftest.hpp"

#include "main.hpp"
#include "selftest_parts.hpp"
#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

// Kept over a reset: neither the data copy nor the zeroing touches .noinit, and the March test
// puts selftest_record back. selftest_boot_result is written at every reset before it is read;
// selftest_record is believed only after a watchdog reset, and only with its mark.
extern "C" {
__attribute__((section(".noinit"), used)) uint32_t selftest_record;
__attribute__((section(".noinit"), used)) uint32_t selftest_boot_result;
// The first fault's code (0: none), and the message about it; by these names for tools and tests.
volatile char selftest_fault_code;
char selftest_message[24];
// RESC as the start-up found it (before clearing it), for tools and tests.
uint32_t selftest_reset_cause;
}

namespace {

constexpr uint32_t kMark = 0x5AFE0000u;
constexpr uint32_t kMarkMask = 0xFFFF0000u;
constexpr uint32_t kCodeMask = 0x000000FFu;
constexpr uint32_t kLedBits = 0x0E;
constexpr uint32_t kLedRed = 0x02;
constexpr uint32_t kErrorDigit = 32;  // LCD2's "ER:" digit

volatile int32_t message_due;
uint32_t flow_next = 1;
uint32_t flow_broken;

// Motor off; the wash, blink and upload timers off; the LED red. Only registers: the watchdog's
// handler calls this whatever the loop was doing.
void outputs_safe() {
    reg_clear_bits(PWM1_BASE + PWM0CTL, PWM0CTL_ENABLE);
    reg_write(PWM1_BASE + PWMENABLE, 0);
    reg_write(WTIMER0_BASE + GPTMCTL, 0);  // wash countdown
    reg_write(TIMER3_BASE + GPTMCTL, 0);   // blink
    reg_write(WTIMER2_BASE + GPTMCTL, 0);  // upload tick
    reg_write(TIMER4_BASE + GPTMCTL, 0);   // upload chain
    reg_write(TIMER5_BASE + GPTMCTL, 0);
    reg_write(WTIMER1_BASE + GPTMCTL, 0);
    const uint32_t data = GPIO_PORTF_BASE + GPIODATA;
    reg_write(data, (reg_read(data) & ~kLedBits) | kLedRed);
}

void compose_message(const char* head, char code) {
    uint32_t i = 0;
    for (const char* p = head; *p != 0 && i + 2 < sizeof selftest_message; ++p) selftest_message[i++] = *p;
    selftest_message[i++] = code;
    selftest_message[i] = 0;
}

}  // namespace

extern "C" void selftest_after_ram_test(uint32_t cpu_result, uint32_t ram_result) {
    uint32_t code = cpu_result != 0 ? cpu_result : ram_result;
    if (code == 0 && !selftest::flash_image_intact()) code = SELFTEST_FLASH;
    selftest_boot_result = kMark | (code & kCodeMask);
}

extern "C" void selftest_safe_state(char code) {
    outputs_safe();
    state.run_state = 0;
    state.wash_complete = 0;
    state.time = 0;
    blink = 0;
    sw_command = 0;
    if (selftest_fault_code == 0) {
        selftest_fault_code = code;
        compose_message("Safety Fault ", code);
        message_due = 1;
    }
    LCD2[kErrorDigit] = selftest_fault_code;
    change = 1;  // the loop redraws the LCD
}

extern "C" void selftest_init(void) {
    const uint32_t cause = reg_read(SYSCTL_RESC);
    selftest_reset_cause = cause;
    reg_write(SYSCTL_RESC, 0);  // sticky: cleared, so that the next reset reads its own cause
    const uint32_t record = selftest_record;
    selftest_record = 0;
    const uint32_t boot = selftest_boot_result;

    selftest::stack_guard_set();
    selftest::flash_slices_begin();
    selftest::clock_check_begin();
    selftest::watchdog_start();

    if ((boot & kMarkMask) == kMark && (boot & kCodeMask) != 0) {
        selftest_safe_state(static_cast<char>(boot & kCodeMask));
    } else if ((cause & SYSCTL_RESC_WDT0) != 0) {
        // The watchdog reset the chip: a hung loop or handler, or a fault the loop could not
        // hold in the safe state. Report it and stay safe until the next reset.
        const char code = (record & kMarkMask) == kMark ? static_cast<char>(record & kCodeMask) : SELFTEST_WATCHDOG;
        selftest_safe_state(code);
        compose_message("Safety Watchdog Reset ", code);
    }
}

extern "C" void selftest_pass_begin(void) {
    flow_next = 1;
    flow_broken = 0;
    selftest_flow(1);
    if (selftest_fault_code != 0) {
        // No request may restart the machine: a resume needs a wash time, and none is left.
        sw_command = 0;
        resume = 0;
        state.time = 0;
    }
}

extern "C" void selftest_flow(uint32_t step) {
    if (step == flow_next) ++flow_next;
    else flow_broken = 1;
}

extern "C" void selftest_pass_end(uint32_t steps) {
    const bool flow_whole = flow_broken == 0 && flow_next == steps + 1;
    flow_next = 1;
    flow_broken = 0;
    if (!selftest::stack_guard_intact()) selftest_safe_state(SELFTEST_STACK);
    if (!selftest::sram_next_block()) selftest_safe_state(SELFTEST_RAM);
    if (!selftest::flash_slice()) selftest_safe_state(SELFTEST_FLASH);
    if (!selftest::clock_in_bounds()) selftest_safe_state(SELFTEST_CLOCK);
    if (selftest_fault_code != 0) outputs_safe();  // whatever a step of the pass switched on
    if (flow_whole) selftest::watchdog_feed();
}

extern "C" char selftest_fault(void) { return selftest_fault_code; }

extern "C" const char* selftest_take_message(void) {
    if (message_due == 0) return nullptr;
    message_due = 0;
    return selftest_message;
}

extern "C" void WDT0_handler(void) {
    // First time-out: the loop stopped feeding. Outputs safe now, the fault on record for the
    // start-up after the reset that the second time-out brings; this line stays quiet till then.
    selftest_record = kMark | static_cast<uint8_t>(selftest_fault_code != 0 ? selftest_fault_code : SELFTEST_WATCHDOG);
    outputs_safe();
    reg_write(nvic_dis_reg(WDT_INTERRUPT), nvic_en_bit(WDT_INTERRUPT));
}
