// Peripheral_Init against the register fake: the eight timer set-ups, the LED and buttons, the
// motor drive and the seven-segment driver functions.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "Peripheral_Init.hpp"
#include "register_fake.hpp"
#include "tm4c123gh6pm_regs.hpp"

namespace {

using sudora::test::RegisterFake;
using namespace tm4c;

struct TimerCase {
    const char* name;
    void (*setup)(void);
    uint32_t gate_register;
    uint32_t gate_bit;
    uint32_t base;
    uint32_t cfg;
    uint32_t load;
    uint32_t irq;
};

// In the order the controller's start-up calls them.
const TimerCase kTimers[] = {
    {"Timer_Main_init", Timer_Main_init, SYSCTL_RCGCWTIMER, 0x1, WTIMER0_BASE, 0x4, 16000000, 94},
    {"Timer_7seg_init", Timer_7seg_init, SYSCTL_RCGCTIMER, 0x2, TIMER1_BASE, 0x4, 16000, 21},
    {"Timer_LCD_init", Timer_LCD_init, SYSCTL_RCGCTIMER, 0x4, TIMER2_BASE, 0x0, 16000000, 23},
    {"Timer_LED_init", Timer_LED_init, SYSCTL_RCGCTIMER, 0x8, TIMER3_BASE, 0x0, 8000000, 35},
    {"Timer_log_0_8s", Timer_log_0_8s, SYSCTL_RCGCTIMER, 0x10, TIMER4_BASE, 0x0, 64000000, 70},
    {"Timer_log_1s", Timer_log_1s, SYSCTL_RCGCTIMER, 0x20, TIMER5_BASE, 0x0, 64000000, 92},
    {"Timer_log_1_2s", Timer_log_1_2s, SYSCTL_RCGCWTIMER, 0x2, WTIMER1_BASE, 0x4, 64000000, 96},
    {"Timer_log_10s", Timer_log_10s, SYSCTL_RCGCWTIMER, 0x4, WTIMER2_BASE, 0x4, 480000000, 98},
};

uint32_t priority_of(const RegisterFake& fake, uint32_t irq) {
    return (fake.value(nvic_pri_reg(irq)) >> nvic_pri_shift(irq)) & 0x7;
}

// Each set-up on its own: gate, stopped, configuration, load, priority 5 with the neighbours'
// fields kept, the single enable bit; the timer is stopped before it is reconfigured, and stays
// stopped even if it was running.
TEST(TimerSetup, EachTimerGetsItsValuesAndStaysStopped) {
    for (const TimerCase& t : kTimers) {
        SCOPED_TRACE(t.name);
        RegisterFake fake;
        fake.preset(t.gate_register, 0x40);              // another gate already set
        fake.preset(t.base + GPTMCTL, GPTMCTL_TAEN);       // running before the call
        fake.preset(nvic_pri_reg(t.irq), 0xFFFFFFFF);      // neighbours' fields all ones
        t.setup();

        EXPECT_EQ(fake.value(t.gate_register), 0x40 | t.gate_bit);
        EXPECT_EQ(fake.written_values(t.base + GPTMCTL), std::vector<uint32_t>{0});
        EXPECT_EQ(fake.value(t.base + GPTMCFG), t.cfg);
        EXPECT_EQ(fake.value(t.base + GPTMTAMR), 0x2u);
        EXPECT_EQ(fake.value(t.base + GPTMIMR), 0x1u);
        EXPECT_EQ(fake.value(t.base + GPTMTAILR), t.load);
        EXPECT_EQ(fake.value(nvic_pri_reg(t.irq)), (0xFFFFFFFFu & ~nvic_pri_mask(t.irq)) | (5u << nvic_pri_shift(t.irq)));
        EXPECT_EQ(fake.written_values(nvic_en_reg(t.irq)), std::vector<uint32_t>{nvic_en_bit(t.irq)});
        EXPECT_EQ(fake.accesses_of(nvic_en_reg(t.irq)).size(), 1u) << "the enable register is not read";
        EXPECT_TRUE(fake.accesses_of(t.base + GPTMICR).empty());

        EXPECT_LT(fake.first_write(t.gate_register), fake.first_write(t.base + GPTMCTL));
        EXPECT_LT(fake.first_write(t.base + GPTMCTL), fake.first_write(t.base + GPTMCFG));
        EXPECT_LT(fake.first_write(t.base + GPTMCFG), fake.first_write(t.base + GPTMTAMR));
        EXPECT_LT(fake.first_write(t.base + GPTMTAILR), fake.first_write(nvic_pri_reg(t.irq)));
        EXPECT_LT(fake.first_write(nvic_pri_reg(t.irq)), fake.first_write(nvic_en_reg(t.irq)));
    }
}

// The start-up order after the serial ports: every timer interrupt ends at priority 5, the two
// UART interrupts keep theirs (5 and 3), and no enable write carries more than its own bit.
TEST(TimerSetup, AllEightInStartUpOrderKeepTheUartPriorities) {
    RegisterFake fake;
    fake.preset(nvic_pri(1), 5u << nvic_pri_shift(5));    // UART0, interrupt 5
    fake.preset(nvic_pri(15), 3u << nvic_pri_shift(61));  // UART5, interrupt 61
    for (const TimerCase& t : kTimers) t.setup();

    for (const TimerCase& t : kTimers) {
        EXPECT_EQ(priority_of(fake, t.irq), 5u) << t.name;
        EXPECT_EQ(fake.value(t.base + GPTMCTL), 0u) << t.name;
    }
    EXPECT_EQ(priority_of(fake, 5), 5u);
    EXPECT_EQ(priority_of(fake, 61), 3u);
    for (uint32_t k = 0; k < 5; ++k) {
        for (uint32_t v : fake.written_values(nvic_en(k))) {
            EXPECT_EQ(__builtin_popcount(v), 1) << "EN" << k << " written 0x" << std::hex << v;
        }
    }
    // PRI5, PRI23 and PRI24 each hold two of the timers: both fields survive the other set-up.
    EXPECT_EQ(fake.value(nvic_pri(5)), 0xA000A000u);
    EXPECT_EQ(fake.value(nvic_pri(23)), 0x00A000A0u);
    EXPECT_EQ(fake.value(nvic_pri(24)), 0x00A000A0u);
}

TEST(LedSwitchInit, ArmsBothButtonsOnTheFallingEdgeAndLeavesTheLedOff) {
    RegisterFake fake;
    const uint32_t f = GPIO_PORTF_BASE;
    fake.preset(SYSCTL_RCGC2, 0x01);
    fake.preset(gpio(f, GPIOIS), 0xFF);
    fake.preset(gpio(f, GPIOIBE), 0xFF);
    fake.preset(gpio(f, GPIOIEV), 0xFF);
    fake.preset(gpio(f, GPIOIM), 0x04);
    fake.preset(nvic_pri(7), 0xFFFFFFFF);
    LED_SW_init();

    EXPECT_EQ(fake.value(SYSCTL_RCGC2), 0x21u);
    EXPECT_EQ(fake.value(gpio(f, GPIOLOCK)), GPIO_LOCK_KEY);
    EXPECT_EQ(fake.value(gpio(f, GPIOCR)), 0x1Fu);
    EXPECT_EQ(fake.value(gpio(f, GPIOAMSEL)), 0u);
    EXPECT_EQ(fake.value(gpio(f, GPIODIR)), 0x0Eu);
    EXPECT_EQ(fake.value(gpio(f, GPIOPUR)), 0x11u);
    EXPECT_EQ(fake.value(gpio(f, GPIODEN)), 0x1Fu);
    EXPECT_EQ(fake.value(gpio(f, GPIOIS)), 0xEEu);
    EXPECT_EQ(fake.value(gpio(f, GPIOIBE)), 0xEEu);
    EXPECT_EQ(fake.value(gpio(f, GPIOIEV)), 0xEEu);
    EXPECT_EQ(fake.written_values(gpio(f, GPIOICR)), std::vector<uint32_t>{0x11});
    EXPECT_EQ(fake.value(gpio(f, GPIOIM)), 0x15u);
    EXPECT_EQ(fake.value(nvic_pri(7)), 0xFFBFFFFFu);  // bits 23:21 = 5
    EXPECT_EQ(fake.written_values(NVIC_EN0), std::vector<uint32_t>{0x40000000});
    EXPECT_TRUE(fake.accesses_of(gpio(f, GPIODATA)).empty()) << "the LED is not written";

    // Unlock before commit; edge configured and old flags cleared before the mask opens; the
    // NVIC enable last.
    EXPECT_LT(fake.first_write(gpio(f, GPIOLOCK)), fake.first_write(gpio(f, GPIOCR)));
    EXPECT_LT(fake.first_write(gpio(f, GPIOIEV)), fake.first_write(gpio(f, GPIOICR)));
    EXPECT_LT(fake.first_write(gpio(f, GPIOICR)), fake.first_write(gpio(f, GPIOIM)));
    EXPECT_LT(fake.first_write(gpio(f, GPIOIM)), fake.first_write(NVIC_EN0));
}

TEST(PwmInit, PreparesTheMotorDriveStoppedWithItsDirection) {
    RegisterFake fake;
    const uint32_t a = GPIO_PORTA_BASE;
    const uint32_t d = GPIO_PORTD_BASE;
    constexpr uint32_t kRccReset = 0x078E3AD1;  // the chip's reset value: PIOSC, no PWM divider
    fake.preset(SYSCTL_RCC, kRccReset);
    fake.preset(SYSCTL_RCGC2, 0x20);
    fake.preset(gpio(a, GPIODIR), 0xF0);
    fake.preset(gpio(a, GPIODEN), 0x03);
    fake.preset(gpio(a, GPIODATA), 0xF7);  // PA2 high, PA3 low before: both must change
    fake.preset(gpio(d, GPIOAFSEL), 0xC0);
    fake.preset(gpio(d, GPIODEN), 0xC0);
    pwm_init();

    EXPECT_EQ(fake.value(SYSCTL_RCGC2), 0x29u);
    EXPECT_EQ(fake.value(SYSCTL_RCGCPWM) & 0x2, 0x2u);
    const uint32_t rcc = fake.value(SYSCTL_RCC);
    EXPECT_EQ(rcc & SYSCTL_RCC_USEPWMDIV, SYSCTL_RCC_USEPWMDIV);
    EXPECT_EQ((rcc >> 17) & 0x7, 0x7u) << "divide by 64";
    EXPECT_EQ(rcc & ~(SYSCTL_RCC_USEPWMDIV | SYSCTL_RCC_PWMDIV_MASK),
              kRccReset & ~(SYSCTL_RCC_USEPWMDIV | SYSCTL_RCC_PWMDIV_MASK))
        << "oscillator, PLL and SYSDIV fields untouched";
    EXPECT_EQ(fake.value(gpio(d, GPIOAFSEL)), 0xC1u);
    EXPECT_EQ(fake.value(gpio(d, GPIOPCTL)), 0x5u);
    EXPECT_EQ(fake.value(gpio(d, GPIODEN)), 0xC1u);
    EXPECT_EQ(fake.value(gpio(a, GPIODIR)), 0xFCu);
    EXPECT_EQ(fake.value(gpio(a, GPIODEN)), 0x0Fu);
    EXPECT_EQ(fake.value(gpio(a, GPIODATA)), 0xFBu) << "PA3 high, PA2 low, the rest kept";
    EXPECT_EQ(fake.value(PWM1_BASE + PWM0CTL), 0u);
    EXPECT_EQ(fake.value(PWM1_BASE + PWM0LOAD), 50u);
    EXPECT_EQ(fake.value(PWM1_BASE + PWM0CMPA), 25u);
    EXPECT_EQ(fake.value(PWM1_BASE + PWM0GENA), 0x8Cu);
    EXPECT_TRUE(fake.accesses_of(PWM1_BASE + PWMENABLE).empty()) << "the output stays disabled";
}

TEST(Seg7, InitMakesSegmentsAndSelectsOutputsKeepingPA0ToPA3) {
    RegisterFake fake;
    const uint32_t a = GPIO_PORTA_BASE;
    fake.preset(gpio(a, GPIODIR), 0x0C);
    fake.preset(gpio(a, GPIODEN), 0x0F);
    seg7_init();
    EXPECT_EQ(fake.value(SYSCTL_RCGC2) & 0x3, 0x3u);
    EXPECT_EQ(fake.value(gpio(GPIO_PORTB_BASE, GPIODIR)), 0xFFu);
    EXPECT_EQ(fake.value(gpio(GPIO_PORTB_BASE, GPIODEN)), 0xFFu);
    EXPECT_EQ(fake.value(gpio(a, GPIODIR)), 0xFCu);
    EXPECT_EQ(fake.value(gpio(a, GPIODEN)), 0xFFu);
    EXPECT_TRUE(fake.accesses_of(gpio(a, GPIODATA)).empty());
    EXPECT_TRUE(fake.accesses_of(gpio(GPIO_PORTB_BASE, GPIODATA)).empty());
    EXPECT_TRUE(fake.accesses_of(gpio(a, GPIOAFSEL)).empty());
}

TEST(Seg7, DispMapCodes) {
    const struct {
        int n;
        unsigned code;
    } cases[] = {{0, 0x3F}, {1, 0x06}, {2, 0x5B}, {3, 0x4F}, {4, 0x66}, {5, 0x6D},   {6, 0x7D},
                 {7, 0x07}, {8, 0x7F}, {9, 0x6F}, {10, 0x40}, {-1, 0x40}, {INT_MIN, 0x40}, {INT_MAX, 0x40}};
    RegisterFake fake;
    for (const auto& c : cases) EXPECT_EQ(DispMap(c.n), c.code) << c.n;
    EXPECT_TRUE(fake.log().empty()) << "DispMap touches no hardware";
}

// Each drive function: its select on PA4-PA7 first, then the segment code on Port B; Port A
// bits 3 to 0 keep their levels and only position 10 lights the point.
TEST(Seg7, DriveFunctionsSelectThenWriteTheSegments) {
    const struct {
        const char* name;
        void (*drive)(int);
        uint32_t select;
        uint32_t point;
    } drives[] = {
        {"seg7Disp1", seg7Disp1, 0x10, 0x00},
        {"seg7Disp10", seg7Disp10, 0x20, 0x80},
        {"seg7Disp100", seg7Disp100, 0x40, 0x00},
        {"seg7Disp1000", seg7Disp1000, 0x80, 0x00},
    };
    const uint32_t pa = gpio(GPIO_PORTA_BASE, GPIODATA);
    const uint32_t pb = gpio(GPIO_PORTB_BASE, GPIODATA);
    for (const auto& d : drives) {
        for (int n : {7, 0, 12}) {
            SCOPED_TRACE(::testing::Message() << d.name << "(" << n << ")");
            RegisterFake fake;
            fake.preset(pa, 0xF5);  // every select high before, PA0 and PA2 high
            d.drive(n);
            EXPECT_EQ(fake.value(pa), 0x05u | d.select);
            EXPECT_EQ(fake.written_values(pb), std::vector<uint32_t>{DispMap(n) + d.point});
            EXPECT_LT(fake.last_write(pa), fake.first_write(pb));
        }
    }
    RegisterFake fake;
    seg7Disp10(7);
    EXPECT_EQ(fake.value(pb), 0x87u);
    seg7Disp1(7);
    EXPECT_EQ(fake.value(pb), 0x07u);
}

}  // namespace
