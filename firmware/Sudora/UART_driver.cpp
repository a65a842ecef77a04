// Numbered driver for UART0 to UART7. No state of its own: every call works from the registers.
#include "UART_driver.hpp"

#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

namespace {

constexpr int kPortCount = 8;

// Where each UART's two pins are and how they are switched to it (eight bytes each, in flash).
struct PortWiring {
    uint32_t gpio_base;   // GPIO port of the receive and transmit pins
    uint8_t gpio_gate;    // its bit in SYSCTL RCGC2
    uint8_t afsel_group;  // the 4-bit group of GPIOAFSEL that holds the two pins
    uint8_t pins;         // the two pins' bits (GPIOAFSEL, and GPIODEN as a whole)
};

// GPIOPCTL as a whole for a UART's pins: function 1 in each of their fields, 0 elsewhere.
constexpr uint32_t uart_pctl(uint32_t pins) {
    uint32_t pctl = 0;
    for (uint32_t b = 0; b < 8; ++b)
        if (pins & (1u << b)) pctl |= 1u << (4 * b);
    return pctl;
}
static_assert(uart_pctl(0x03) == 0x00000011 && uart_pctl(0x30) == 0x00110000 && uart_pctl(0xC0) == 0x11000000);

constexpr PortWiring kWiring[kPortCount] = {
    {GPIO_PORTA_BASE, 0x01, 0x0F, 0x03},  // UART0: PA0 / PA1
    {GPIO_PORTB_BASE, 0x02, 0x0F, 0x03},  // UART1: PB0 / PB1
    {GPIO_PORTD_BASE, 0x08, 0xF0, 0xC0},  // UART2: PD6 / PD7 (PD7 locked)
    {GPIO_PORTC_BASE, 0x04, 0xF0, 0xC0},  // UART3: PC6 / PC7
    {GPIO_PORTC_BASE, 0x04, 0xF0, 0x30},  // UART4: PC4 / PC5
    {GPIO_PORTE_BASE, 0x10, 0xF0, 0x30},  // UART5: PE4 / PE5
    {GPIO_PORTD_BASE, 0x08, 0xF0, 0x30},  // UART6: PD4 / PD5
    {GPIO_PORTE_BASE, 0x10, 0x0F, 0x03},  // UART7: PE0 / PE1
};

constexpr uint32_t kUart2 = 2;  // the only port whose pins need the commit unlocked

// 115,200 baud nominal from the 16 MHz system clock: 16e6 / (16 x (8 + 44/64)) = 115,108 baud.
constexpr uint32_t kIbrd = 8;
constexpr uint32_t kFbrd = 44;
constexpr uint32_t kLcrh8N1NoFifo = UARTLCRH_WLEN_8;  // 0x60: 8 bits, FEN 0, 1 stop, no parity
constexpr uint32_t kCtlOn = UARTCTL_UARTEN | UARTCTL_TXE | UARTCTL_RXE;  // 0x301
constexpr uint32_t kCtlOffMask = 0xF01;  // UARTEN, TXE, RXE, DTR, RTS

// Receive interrupts: UART0 (console) at priority 5, UART5 (modem) at 3, so that the modem's
// handler preempts every other handler of the controller.
constexpr uint32_t kUart0Irq = 5;
constexpr uint32_t kUart5Irq = 61;
constexpr uint32_t kUart0Priority = 5;
constexpr uint32_t kUart5Priority = 3;

constexpr bool valid_port(int port) { return port >= 0 && port < kPortCount; }

uint32_t uart_reg(int port, uint32_t offset) { return uart_base(static_cast<uint32_t>(port)) + offset; }

void set_priority(uint32_t irq, uint32_t priority) {
    const uint32_t reg = nvic_pri_reg(irq);
    reg_write(reg, (reg_read(reg) & ~nvic_pri_mask(irq)) | (priority << nvic_pri_shift(irq)));
}

void enable_receive_interrupt(int port, uint32_t irq, uint32_t priority) {
    reg_write(uart_reg(port, UARTIM), UARTIM_RXIM);
    set_priority(irq, priority);
    reg_write(nvic_en_reg(irq), nvic_en_bit(irq));  // 0 bits leave the other enables alone
}

}  // namespace

extern "C" {

int UART_init(int iPort) {
    if (!valid_port(iPort)) {
        return UART_INVALID_PORT;
    }
    const PortWiring& w = kWiring[iPort];

    // Clock gates; no ready flag is polled.
    reg_set_bits(SYSCTL_RCGCUART, 1u << iPort);
    reg_set_bits(SYSCTL_RCGC2, w.gpio_gate);

    if (static_cast<uint32_t>(iPort) == kUart2) {
        reg_write(gpio(w.gpio_base, GPIOLOCK), GPIO_LOCK_KEY);
        reg_write(gpio(w.gpio_base, GPIOCR), 0xC0);  // commit PD6 and PD7
    }

    // The pins' group of four loses any other alternate function; the other group stays.
    const uint32_t afsel = gpio(w.gpio_base, GPIOAFSEL);
    reg_write(afsel, (reg_read(afsel) & ~w.afsel_group) | w.pins);
    // Written whole: this UART's two pins are the only function and digital pins of the port.
    reg_write(gpio(w.gpio_base, GPIOPCTL), uart_pctl(w.pins));
    reg_write(gpio(w.gpio_base, GPIODEN), w.pins);

    // Let a byte still being sent finish before the UART is switched off. On a port that is
    // enabled this ends within one frame; a port with nothing to send passes at once.
    while ((reg_read(uart_reg(iPort, UARTFR)) & UARTFR_BUSY) != 0) {
    }
    const uint32_t ctl = uart_reg(iPort, UARTCTL);
    reg_write(ctl, reg_read(ctl) & ~kCtlOffMask);

    // The line control is written after the two divisor registers: that write latches them.
    reg_write(uart_reg(iPort, UARTIBRD), kIbrd);
    reg_write(uart_reg(iPort, UARTFBRD), kFbrd);
    reg_write(uart_reg(iPort, UARTLCRH), kLcrh8N1NoFifo);
    reg_write(ctl, kCtlOn);
    return UART_DONE;
}

// Only the console (0) and the modem (5) have receive handlers in the vector table. For the
// other valid ports nothing is written, not even another port's registers: an enabled receive
// interrupt there would stop the controller in the default handler. An invalid number gives 2
// and touches nothing.
int UART_interrupt_init(int iPort) {
    const int init = UART_init_status(iPort);
    if (init == UART_INVALID_PORT) {
        return UART_INVALID_PORT;
    }
    if (init == 0) {
        return UART_NOT_SET_UP;
    }
    if (iPort == 0) {
        enable_receive_interrupt(0, kUart0Irq, kUart0Priority);
    } else if (iPort == 5) {
        enable_receive_interrupt(5, kUart5Irq, kUart5Priority);
    }
    return UART_DONE;
}

int UART_init_status(int iPort) {
    if (!valid_port(iPort)) {
        return UART_INVALID_PORT;
    }
    return (reg_read(SYSCTL_RCGCUART) & (1u << iPort)) != 0 ? 1 : 0;
}

int UART_write(int iPort, const unsigned char* pc) {
    if (UART_init_status(iPort) == 0) {
        return UART_NOT_SET_UP;
    }
    if (!valid_port(iPort)) {
        return UART_INVALID_PORT;
    }
    // With the FIFOs off TXFF clears once the byte written before has moved into the
    // transmitter: at most one frame (87 us) on a port that UART_init has switched on, which is
    // the only way a port gets its clock gate. UARTDR is only written, never read, so a byte
    // just received on this port stays for its reader.
    uint32_t tx_state = UARTFR_TXFF;
    while ((tx_state & UARTFR_TXFF) != 0) {
        tx_state = reg_read(uart_reg(iPort, UARTFR));
    }
    reg_write(uart_reg(iPort, UARTDR), *pc);
    return UART_DONE;
}

int UART_read(int iPort, unsigned char* pc) {
    if (UART_init_status(iPort) == 0) {
        return UART_NOT_SET_UP;
    }
    if (!valid_port(iPort)) {
        return UART_INVALID_PORT;
    }
    const uint32_t rx_state = reg_read(uart_reg(iPort, UARTFR));
    if ((rx_state & UARTFR_RXFE) != 0) {
        return UART_NOTHING_RECEIVED;
    }
    // The error bits 11:8 are dropped.
    *pc = static_cast<unsigned char>(reg_read(uart_reg(iPort, UARTDR)) & 0xFF);
    return UART_DONE;
}

int UART_rx_status(int iPort) {
    if (!valid_port(iPort)) {
        return UART_INVALID_PORT;
    }
    return (reg_read(uart_reg(iPort, UARTFR)) & UARTFR_RXFE) == 0 ? 1 : 0;
}

// Reports on the port it is given. A port whose clock gate is clear reports 0 for the three
// UART values: its registers are not read, because an access to a gated peripheral faults. An
// invalid number reports four 0s and returns 2.
int UART_status(int iPort, int* init_status, int* rx_status, int* tx_status, int* uart_status) {
    const int init = UART_init_status(iPort);
    if (init == UART_INVALID_PORT) {
        *init_status = 0;
        *uart_status = 0;
        *tx_status = 0;
        *rx_status = 0;
        return UART_INVALID_PORT;
    }
    *init_status = init;
    if (init == 0) {
        *uart_status = 0;
        *tx_status = 0;
        *rx_status = 0;
        return UART_DONE;
    }
    *uart_status = (reg_read(uart_reg(iPort, UARTCTL)) & kCtlOn) == kCtlOn ? 1 : 0;
    const uint32_t fr = reg_read(uart_reg(iPort, UARTFR));
    *tx_status = (fr & UARTFR_BUSY) != 0 ? 1 : 0;
    *rx_status = (fr & UARTFR_RXFE) == 0 ? 1 : 0;
    return UART_DONE;
}

}  // extern "C"
