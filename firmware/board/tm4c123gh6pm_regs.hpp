// Register interface of the TM4C123GH6PM as both firmware images use it: peripheral bases,
// register offsets (datasheet names) and the bits the firmware relies on, plus the two access
// operations. Every hardware access of the firmware goes through reg_read() and reg_write().
//
// On the target they are single volatile 32-bit loads and stores. In a host build
// (SUDORA_HOST_BUILD defined) they call the bus of whatever hosts the code: the virtual board's
// chip models or a small register fake in a unit test, through the two C functions below.
#pragma once

#include <stdint.h>

#if defined(SUDORA_HOST_BUILD)
extern "C" uint32_t sudora_bus_read(uint32_t address);
extern "C" void sudora_bus_write(uint32_t address, uint32_t value);
#endif

namespace tm4c {

inline uint32_t reg_read(uint32_t address) {
#if defined(SUDORA_HOST_BUILD)
    return sudora_bus_read(address);
#else
    return *reinterpret_cast<volatile uint32_t*>(address);
#endif
}

inline void reg_write(uint32_t address, uint32_t value) {
#if defined(SUDORA_HOST_BUILD)
    sudora_bus_write(address, value);
#else
    *reinterpret_cast<volatile uint32_t*>(address) = value;
#endif
}

// Read-modify-write helpers for registers shared by several pins or fields.
inline void reg_set_bits(uint32_t address, uint32_t bits) { reg_write(address, reg_read(address) | bits); }
inline void reg_clear_bits(uint32_t address, uint32_t bits) { reg_write(address, reg_read(address) & ~bits); }

// ---------------------------------------------------------------------------------------------
// System control
inline constexpr uint32_t SYSCTL_BASE = 0x400FE000;
inline constexpr uint32_t SYSCTL_RCC = SYSCTL_BASE + 0x060;
inline constexpr uint32_t SYSCTL_RCC2 = SYSCTL_BASE + 0x070;
inline constexpr uint32_t SYSCTL_RCGC2 = SYSCTL_BASE + 0x108;        // bit n: GPIO port A + n
inline constexpr uint32_t SYSCTL_RCGCTIMER = SYSCTL_BASE + 0x604;    // bit n: TIMERn
inline constexpr uint32_t SYSCTL_RCGCGPIO = SYSCTL_BASE + 0x608;     // bit n: GPIO port A + n
inline constexpr uint32_t SYSCTL_RCGCUART = SYSCTL_BASE + 0x618;     // bit n: UARTn
inline constexpr uint32_t SYSCTL_RCGCPWM = SYSCTL_BASE + 0x640;      // bit n: PWMn
inline constexpr uint32_t SYSCTL_RCGCWTIMER = SYSCTL_BASE + 0x65C;   // bit n: WTIMERn
inline constexpr uint32_t SYSCTL_RESC = SYSCTL_BASE + 0x05C;         // reset cause, sticky
inline constexpr uint32_t SYSCTL_RCGCWD = SYSCTL_BASE + 0x600;       // bit 0: WDT0
inline constexpr uint32_t SYSCTL_RCGCHIB = SYSCTL_BASE + 0x614;      // bit 0: hibernation module

inline constexpr uint32_t SYSCTL_RESC_EXT = 1u << 0;
inline constexpr uint32_t SYSCTL_RESC_POR = 1u << 1;
inline constexpr uint32_t SYSCTL_RESC_BOR = 1u << 2;
inline constexpr uint32_t SYSCTL_RESC_WDT0 = 1u << 3;
inline constexpr uint32_t SYSCTL_RESC_SW = 1u << 4;
inline constexpr uint32_t SYSCTL_RESC_WDT1 = 1u << 5;

inline constexpr uint32_t SYSCTL_RCC_USEPWMDIV = 1u << 20;
inline constexpr uint32_t SYSCTL_RCC_PWMDIV_SHIFT = 17;
inline constexpr uint32_t SYSCTL_RCC_PWMDIV_MASK = 0x7u << SYSCTL_RCC_PWMDIV_SHIFT;
inline constexpr uint32_t SYSCTL_RCC_PWMDIV_64 = 0x7u << SYSCTL_RCC_PWMDIV_SHIFT;

// ---------------------------------------------------------------------------------------------
// GPIO (APB aperture)
inline constexpr uint32_t GPIO_PORTA_BASE = 0x40004000;
inline constexpr uint32_t GPIO_PORTB_BASE = 0x40005000;
inline constexpr uint32_t GPIO_PORTC_BASE = 0x40006000;
inline constexpr uint32_t GPIO_PORTD_BASE = 0x40007000;
inline constexpr uint32_t GPIO_PORTE_BASE = 0x40024000;
inline constexpr uint32_t GPIO_PORTF_BASE = 0x40025000;

inline constexpr uint32_t GPIODATA = 0x3FC;   // all eight pins through the address mask
inline constexpr uint32_t GPIODIR = 0x400;    // 1 = output
inline constexpr uint32_t GPIOIS = 0x404;     // 0 edge, 1 level
inline constexpr uint32_t GPIOIBE = 0x408;    // 1 both edges
inline constexpr uint32_t GPIOIEV = 0x40C;    // 1 rising / high, 0 falling / low
inline constexpr uint32_t GPIOIM = 0x410;     // interrupt mask: 1 passes to the NVIC
inline constexpr uint32_t GPIORIS = 0x414;    // raw interrupt status
inline constexpr uint32_t GPIOMIS = 0x418;    // masked interrupt status
inline constexpr uint32_t GPIOICR = 0x41C;    // write 1 to clear an edge flag
inline constexpr uint32_t GPIOAFSEL = 0x420;  // 1 = alternate function
inline constexpr uint32_t GPIOPUR = 0x510;    // pull-up
inline constexpr uint32_t GPIOPDR = 0x514;    // pull-down
inline constexpr uint32_t GPIODEN = 0x51C;    // digital enable
inline constexpr uint32_t GPIOLOCK = 0x520;   // write the key to unlock GPIOCR
inline constexpr uint32_t GPIOCR = 0x524;     // commit (PF0, PD7 and the JTAG pins)
inline constexpr uint32_t GPIOAMSEL = 0x528;  // analog mode
inline constexpr uint32_t GPIOPCTL = 0x52C;   // port control, four bits per pin

inline constexpr uint32_t GPIO_LOCK_KEY = 0x4C4F434B;

constexpr uint32_t gpio(uint32_t port_base, uint32_t offset) { return port_base + offset; }

// ---------------------------------------------------------------------------------------------
// General-purpose timers: TIMER0-5 (16/32-bit) and WTIMER0-5 (32/64-bit)
constexpr uint32_t timer_base(uint32_t n) { return 0x40030000 + n * 0x1000; }
inline constexpr uint32_t TIMER0_BASE = 0x40030000;
inline constexpr uint32_t TIMER1_BASE = 0x40031000;
inline constexpr uint32_t TIMER2_BASE = 0x40032000;
inline constexpr uint32_t TIMER3_BASE = 0x40033000;
inline constexpr uint32_t TIMER4_BASE = 0x40034000;
inline constexpr uint32_t TIMER5_BASE = 0x40035000;
inline constexpr uint32_t WTIMER0_BASE = 0x40036000;
inline constexpr uint32_t WTIMER1_BASE = 0x40037000;
inline constexpr uint32_t WTIMER2_BASE = 0x4004C000;
inline constexpr uint32_t WTIMER3_BASE = 0x4004D000;
inline constexpr uint32_t WTIMER4_BASE = 0x4004E000;
inline constexpr uint32_t WTIMER5_BASE = 0x4004F000;

inline constexpr uint32_t GPTMCFG = 0x000;
inline constexpr uint32_t GPTMTAMR = 0x004;
inline constexpr uint32_t GPTMTBMR = 0x008;
inline constexpr uint32_t GPTMCTL = 0x00C;
inline constexpr uint32_t GPTMIMR = 0x018;
inline constexpr uint32_t GPTMRIS = 0x01C;
inline constexpr uint32_t GPTMMIS = 0x020;
inline constexpr uint32_t GPTMICR = 0x024;
inline constexpr uint32_t GPTMTAILR = 0x028;
inline constexpr uint32_t GPTMTBILR = 0x02C;
inline constexpr uint32_t GPTMTAPR = 0x038;
inline constexpr uint32_t GPTMTAR = 0x048;
inline constexpr uint32_t GPTMTAV = 0x050;

inline constexpr uint32_t GPTMCFG_32BIT = 0x0;      // one timer (64-bit on the wide blocks)
inline constexpr uint32_t GPTMCFG_SPLIT = 0x4;      // halves: 16-bit, or 32-bit on wide blocks
inline constexpr uint32_t GPTMTAMR_ONESHOT = 0x1;
inline constexpr uint32_t GPTMTAMR_PERIODIC = 0x2;
inline constexpr uint32_t GPTMCTL_TAEN = 1u << 0;
inline constexpr uint32_t GPTMCTL_TASTALL = 1u << 1;
inline constexpr uint32_t GPTMCTL_TBEN = 1u << 8;
inline constexpr uint32_t GPTMIMR_TATOIM = 1u << 0;
inline constexpr uint32_t GPTMRIS_TATORIS = 1u << 0;
inline constexpr uint32_t GPTMICR_TATOCINT = 1u << 0;

// ---------------------------------------------------------------------------------------------
// UART0-7
constexpr uint32_t uart_base(uint32_t n) { return 0x4000C000 + n * 0x1000; }
inline constexpr uint32_t UART0_BASE = 0x4000C000;
inline constexpr uint32_t UART5_BASE = 0x40011000;

inline constexpr uint32_t UARTDR = 0x000;
inline constexpr uint32_t UARTRSR = 0x004;   // receive status / error clear
inline constexpr uint32_t UARTFR = 0x018;
inline constexpr uint32_t UARTIBRD = 0x024;
inline constexpr uint32_t UARTFBRD = 0x028;
inline constexpr uint32_t UARTLCRH = 0x02C;
inline constexpr uint32_t UARTCTL = 0x030;
inline constexpr uint32_t UARTIM = 0x038;
inline constexpr uint32_t UARTRIS = 0x03C;
inline constexpr uint32_t UARTMIS = 0x040;
inline constexpr uint32_t UARTICR = 0x044;
inline constexpr uint32_t UARTCC = 0xFC8;

inline constexpr uint32_t UARTFR_BUSY = 1u << 3;
inline constexpr uint32_t UARTFR_RXFE = 1u << 4;
inline constexpr uint32_t UARTFR_TXFF = 1u << 5;
inline constexpr uint32_t UARTFR_RXFF = 1u << 6;
inline constexpr uint32_t UARTFR_TXFE = 1u << 7;
inline constexpr uint32_t UARTLCRH_FEN = 1u << 4;
inline constexpr uint32_t UARTLCRH_WLEN_8 = 0x3u << 5;
inline constexpr uint32_t UARTCTL_UARTEN = 1u << 0;
inline constexpr uint32_t UARTCTL_TXE = 1u << 8;
inline constexpr uint32_t UARTCTL_RXE = 1u << 9;
inline constexpr uint32_t UARTIM_RXIM = 1u << 4;
inline constexpr uint32_t UARTRIS_RXRIS = 1u << 4;
inline constexpr uint32_t UARTRIS_OERIS = 1u << 10;
inline constexpr uint32_t UARTICR_RXIC = 1u << 4;

// ---------------------------------------------------------------------------------------------
// PWM module 1
inline constexpr uint32_t PWM1_BASE = 0x40029000;
inline constexpr uint32_t PWMENABLE = 0x008;
inline constexpr uint32_t PWM0CTL = 0x040;
inline constexpr uint32_t PWM0LOAD = 0x050;
inline constexpr uint32_t PWM0COUNT = 0x054;
inline constexpr uint32_t PWM0CMPA = 0x058;
inline constexpr uint32_t PWM0CMPB = 0x05C;
inline constexpr uint32_t PWM0GENA = 0x060;
inline constexpr uint32_t PWM0GENB = 0x064;

inline constexpr uint32_t PWMENABLE_PWM0EN = 1u << 0;
inline constexpr uint32_t PWM0CTL_ENABLE = 1u << 0;

// ---------------------------------------------------------------------------------------------
// Watchdog timer 0 (system clock) and the hibernation module's real-time clock (32.768 kHz)
inline constexpr uint32_t WDT0_BASE = 0x40000000;
inline constexpr uint32_t WDTLOAD = 0x000;
inline constexpr uint32_t WDTVALUE = 0x004;
inline constexpr uint32_t WDTCTL = 0x008;
inline constexpr uint32_t WDTICR = 0x00C;
inline constexpr uint32_t WDTRIS = 0x010;
inline constexpr uint32_t WDTTEST = 0x418;
inline constexpr uint32_t WDTLOCK = 0xC00;
inline constexpr uint32_t WDTCTL_INTEN = 1u << 0;
inline constexpr uint32_t WDTCTL_RESEN = 1u << 1;
inline constexpr uint32_t WDTTEST_STALL = 1u << 8;
inline constexpr uint32_t WDT_UNLOCK_KEY = 0x1ACCE551;
inline constexpr uint32_t WDT_INTERRUPT = 18;

inline constexpr uint32_t HIB_BASE = 0x400FC000;
inline constexpr uint32_t HIBRTCC = 0x000;
inline constexpr uint32_t HIBCTL = 0x010;
inline constexpr uint32_t HIBRTCSS = 0x028;
inline constexpr uint32_t HIBCTL_RTCEN = 1u << 0;
inline constexpr uint32_t HIBCTL_CLK32EN = 1u << 6;
inline constexpr uint32_t HIBCTL_WRC = 1u << 31;
inline constexpr uint32_t HIBRTCSS_MASK = 0x7FFF;

// ---------------------------------------------------------------------------------------------
// Cortex-M4 private peripherals: NVIC and the coprocessor access register
inline constexpr uint32_t NVIC_BASE = 0xE000E000;
constexpr uint32_t nvic_en(uint32_t k) { return NVIC_BASE + 0x100 + 4 * k; }   // ENk
constexpr uint32_t nvic_dis(uint32_t k) { return NVIC_BASE + 0x180 + 4 * k; }  // DISk
constexpr uint32_t nvic_pend(uint32_t k) { return NVIC_BASE + 0x200 + 4 * k; } // PENDk
constexpr uint32_t nvic_pri(uint32_t n) { return NVIC_BASE + 0x400 + 4 * n; }  // PRIn
inline constexpr uint32_t NVIC_EN0 = nvic_en(0);
inline constexpr uint32_t NVIC_EN1 = nvic_en(1);
inline constexpr uint32_t NVIC_EN2 = nvic_en(2);
inline constexpr uint32_t NVIC_EN3 = nvic_en(3);
inline constexpr uint32_t NVIC_EN4 = nvic_en(4);

// Bit of interrupt `irq` in its ENk register, and the register.
constexpr uint32_t nvic_en_reg(uint32_t irq) { return nvic_en(irq / 32); }
constexpr uint32_t nvic_en_bit(uint32_t irq) { return 1u << (irq % 32); }
// Priority field of interrupt `irq`: bits 8j + 7 to 8j + 5 of PRI(irq / 4), j = irq % 4.
constexpr uint32_t nvic_pri_reg(uint32_t irq) { return nvic_pri(irq / 4); }
constexpr uint32_t nvic_pri_shift(uint32_t irq) { return 8 * (irq % 4) + 5; }
constexpr uint32_t nvic_pri_mask(uint32_t irq) { return 0x7u << nvic_pri_shift(irq); }

constexpr uint32_t nvic_dis_reg(uint32_t irq) { return nvic_dis(irq / 32); }

inline constexpr uint32_t CPACR = 0xE000ED88;
inline constexpr uint32_t CPACR_CP10_CP11_FULL = 0xF00000;

}  // namespace tm4c
