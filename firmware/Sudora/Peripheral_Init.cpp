// Board set-up of the controller: timers, LED and buttons, motor drive, seven-segment display.
#include "Peripheral_Init.hpp"

#include <stdint.h>

#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

namespace {

// ---------------------------------------------------------------------------------------------
// Timers. Each uses timer A only, periodic count-down, time-out interrupt at priority 5; the
// time-out comes every load + 1 clocks of the 16 MHz system clock.
// Twelve bytes each, in flash.
struct TimerSetup {
    uint32_t base;
    uint32_t load;
    uint8_t unit;  // n of TIMERn or WTIMERn: its bit in the clock gate register
    bool wide;     // WTIMERn, gated in RCGCWTIMER (TIMERn in RCGCTIMER)
    uint8_t cfg;
    uint8_t irq;
};
static_assert(GPTMCFG_SPLIT <= 0xFF && GPTMCFG_32BIT <= 0xFF);

constexpr uint32_t kTimerPriority = 5;

constexpr TimerSetup kWashTimer = {WTIMER0_BASE, 16000000, 0, true, GPTMCFG_SPLIT, 94};
constexpr TimerSetup kDigitTimer = {TIMER1_BASE, 16000, 1, false, GPTMCFG_SPLIT, 21};
constexpr TimerSetup kScrollTimer = {TIMER2_BASE, 16000000, 2, false, GPTMCFG_32BIT, 23};
constexpr TimerSetup kBlinkTimer = {TIMER3_BASE, 8000000, 3, false, GPTMCFG_32BIT, 35};
// The upload chain: the three wait timers run 4 s each and the upload tick is 30 s, whatever
// their set-up names say.
constexpr TimerSetup kDataWaitTimer = {TIMER4_BASE, 64000000, 4, false, GPTMCFG_32BIT, 70};
constexpr TimerSetup kActionTimer = {TIMER5_BASE, 64000000, 5, false, GPTMCFG_32BIT, 92};
constexpr TimerSetup kActionWaitTimer = {WTIMER1_BASE, 64000000, 1, true, GPTMCFG_SPLIT, 96};
constexpr TimerSetup kUploadTimer = {WTIMER2_BASE, 480000000, 2, true, GPTMCFG_SPLIT, 98};

void set_priority(uint32_t irq, uint32_t priority) {
    const uint32_t reg = nvic_pri_reg(irq);
    reg_write(reg, (reg_read(reg) & ~nvic_pri_mask(irq)) | (priority << nvic_pri_shift(irq)));
}

// Leaves the timer configured, unmasked and enabled in the NVIC, but stopped. The enable
// register ignores 0 bits, so interrupts enabled before stay enabled.
void set_up_timer(const TimerSetup& t) {
    reg_set_bits(t.wide ? SYSCTL_RCGCWTIMER : SYSCTL_RCGCTIMER, 1u << t.unit);
    reg_write(t.base + GPTMCTL, 0);
    reg_write(t.base + GPTMCFG, t.cfg);
    reg_write(t.base + GPTMTAMR, GPTMTAMR_PERIODIC);
    reg_write(t.base + GPTMIMR, GPTMIMR_TATOIM);
    reg_write(t.base + GPTMTAILR, t.load);
    set_priority(t.irq, kTimerPriority);
    reg_write(nvic_en_reg(t.irq), nvic_en_bit(t.irq));
}

// ---------------------------------------------------------------------------------------------
// LED and buttons on Port F
constexpr uint32_t kPortFGate = 0x20;
constexpr uint32_t kLedPins = 0x0E;     // PF1 red, PF2 blue, PF3 green
constexpr uint32_t kButtonPins = 0x11;  // PF0 pause/resume, PF4 abort; to ground, pulled up
constexpr uint32_t kPortFIrq = 30;
constexpr uint32_t kButtonPriority = 5;

// ---------------------------------------------------------------------------------------------
// Motor drive: PWM1 generator 0 output A on PD0 (M1PWM0), direction on PA2 (low), PA3 (high).
constexpr uint32_t kPortAGate = 0x01;
constexpr uint32_t kPortBGate = 0x02;
constexpr uint32_t kPortDGate = 0x08;
constexpr uint32_t kPwm1Gate = 0x2;
constexpr uint32_t kPd0 = 0x01;
constexpr uint32_t kPd0Pwm = 0x5;          // PD0 port control field: M1PWM0, other pins 0
constexpr uint32_t kDirectionPins = 0x0C;  // PA2, PA3
constexpr uint32_t kDirectionLevels = 0x08;  // PA3 high, PA2 low
// 16 MHz / 64 = 250 kHz; count down from 50: period 51 clocks (204 us). High at load, low at
// comparator A (25) counting down: high for 25 clocks (100 us).
constexpr uint32_t kPwmLoad = 50;
constexpr uint32_t kPwmCompare = 25;
constexpr uint32_t kPwmGenHighAtLoadLowAtCmpADown = 0x8C;

// ---------------------------------------------------------------------------------------------
// Seven-segment display: segments a-g and the point on PB0-PB7, position selects on PA4-PA7.
constexpr uint32_t kSelectPins = 0xF0;
constexpr uint32_t kSelect1 = 0x10;     // PA4
constexpr uint32_t kSelect10 = 0x20;    // PA5
constexpr uint32_t kSelect100 = 0x40;   // PA6 (also the LCD's RS)
constexpr uint32_t kSelect1000 = 0x80;  // PA7 (also the LCD's E)
constexpr uint32_t kDecimalPoint = 0x80;
constexpr uint32_t kDash = 0x40;        // segment g only, for anything but a digit
constexpr uint8_t kDigitCodes[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// The select goes out before the segments, so for the moment between the two writes the new
// position shows the previous pattern. Port A bits 3 to 0 keep their levels.
// Select first, then the segments; a register that already holds its new value is not written
// again, so a pass that finds the position and the digit unchanged changes no pin.
void show_digit(uint32_t select, uint32_t code) {
    const uint32_t porta = gpio(GPIO_PORTA_BASE, GPIODATA);
    const uint32_t portb = gpio(GPIO_PORTB_BASE, GPIODATA);
    const uint32_t was = reg_read(porta);
    const uint32_t selected = (was & ~kSelectPins) | select;
    if (selected != was) reg_write(porta, selected);
    if (reg_read(portb) != code) reg_write(portb, code);
}

}  // namespace

extern "C" {

void Timer_Main_init(void) { set_up_timer(kWashTimer); }
void Timer_7seg_init(void) { set_up_timer(kDigitTimer); }
void Timer_LCD_init(void) { set_up_timer(kScrollTimer); }
void Timer_LED_init(void) { set_up_timer(kBlinkTimer); }
void Timer_log_0_8s(void) { set_up_timer(kDataWaitTimer); }
void Timer_log_1s(void) { set_up_timer(kActionTimer); }
void Timer_log_1_2s(void) { set_up_timer(kActionWaitTimer); }
void Timer_log_10s(void) { set_up_timer(kUploadTimer); }

// The LED is left off (GPIODATA keeps its reset value 0). From the enable on, a press (falling
// edge) reaches the button handler; a press flagged before the set-up is cleared first.
void LED_SW_init(void) {
    const uint32_t f = GPIO_PORTF_BASE;
    reg_set_bits(SYSCTL_RCGC2, kPortFGate);
    reg_write(gpio(f, GPIOLOCK), GPIO_LOCK_KEY);
    reg_write(gpio(f, GPIOCR), kLedPins | kButtonPins);  // PF0 is the pin that needs the commit
    reg_write(gpio(f, GPIOAMSEL), 0);
    reg_write(gpio(f, GPIODIR), kLedPins);
    reg_write(gpio(f, GPIOPUR), kButtonPins);
    reg_write(gpio(f, GPIODEN), kLedPins | kButtonPins);
    reg_clear_bits(gpio(f, GPIOIS), kButtonPins);   // edge-sensitive
    reg_clear_bits(gpio(f, GPIOIBE), kButtonPins);  // one edge
    reg_clear_bits(gpio(f, GPIOIEV), kButtonPins);  // the falling one: a press
    reg_write(gpio(f, GPIOICR), kButtonPins);
    reg_set_bits(gpio(f, GPIOIM), kButtonPins);
    set_priority(kPortFIrq, kButtonPriority);
    reg_write(nvic_en_reg(kPortFIrq), nvic_en_bit(kPortFIrq));
}

// Leaves generator 0 configured but stopped and its output disabled: run control starts the
// motor with PWM0CTL bit 0 and PWMENABLE. Must run after UART_init(0), which rewrites Port A's
// GPIODEN and GPIOPCTL whole.
void pwm_init(void) {
    const uint32_t a = GPIO_PORTA_BASE;
    const uint32_t d = GPIO_PORTD_BASE;
    reg_set_bits(SYSCTL_RCGC2, kPortAGate | kPortDGate);
    reg_set_bits(SYSCTL_RCGCPWM, kPwm1Gate);
    reg_write(SYSCTL_RCC, (reg_read(SYSCTL_RCC) & ~SYSCTL_RCC_PWMDIV_MASK) | SYSCTL_RCC_USEPWMDIV |
                              SYSCTL_RCC_PWMDIV_64);
    reg_set_bits(gpio(d, GPIOAFSEL), kPd0);
    reg_write(gpio(d, GPIOPCTL), kPd0Pwm);
    reg_set_bits(gpio(a, GPIODIR), kDirectionPins);
    reg_set_bits(gpio(d, GPIODEN), kPd0);
    reg_set_bits(gpio(a, GPIODEN), kDirectionPins);
    reg_write(PWM1_BASE + PWM0CTL, 0);  // stopped, count-down mode
    reg_write(PWM1_BASE + PWM0LOAD, kPwmLoad);
    reg_write(PWM1_BASE + PWM0CMPA, kPwmCompare);
    reg_write(PWM1_BASE + PWM0GENA, kPwmGenHighAtLoadLowAtCmpADown);
    const uint32_t data = gpio(a, GPIODATA);
    reg_write(data, (reg_read(data) & ~kDirectionPins) | kDirectionLevels);
}

// PB0-PB7 and PA4-PA7 digital outputs; PA0-PA3 keep their set-up. No level is written: every
// pin is low from reset, so no position is selected.
void seg7_init(void) {
    const uint32_t a = GPIO_PORTA_BASE;
    const uint32_t b = GPIO_PORTB_BASE;
    reg_set_bits(SYSCTL_RCGC2, kPortAGate | kPortBGate);
    reg_write(gpio(b, GPIODIR), 0xFF);
    reg_write(gpio(a, GPIODIR), (reg_read(gpio(a, GPIODIR)) & ~kSelectPins) | kSelectPins);
    reg_write(gpio(b, GPIODEN), 0xFF);
    reg_write(gpio(a, GPIODEN), (reg_read(gpio(a, GPIODEN)) & ~kSelectPins) | kSelectPins);
}

unsigned int DispMap(int n) {
    if (n < 0 || n > 9) {
        return kDash;
    }
    return kDigitCodes[n];
}

void seg7Disp1(int n) { show_digit(kSelect1, DispMap(n)); }
void seg7Disp10(int n) { show_digit(kSelect10, DispMap(n) + kDecimalPoint); }  // point after minutes
void seg7Disp100(int n) { show_digit(kSelect100, DispMap(n)); }
void seg7Disp1000(int n) { show_digit(kSelect1000, DispMap(n)); }

}  // extern "C"
