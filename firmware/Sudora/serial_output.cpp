// Serial output. Console bytes wait in three rings, each filled from one context only: the main
// loop's own lines, the echo (UART_handler) and the copy of the modem's output (UART5_handler);
// the drain takes them in that order, so the modem's copy never holds up the rest. The modem's
// bytes wait in a fourth ring, filled by the modem link in the main loop. The drain runs
// wherever the controller passes often (each main pass, the LCD waits, every put), so no handler
// waits for a transmitter. Under a flood from the modem, its console copy loses bytes (counted),
// never the echo or the controller's lines.
//
// No interrupt is masked: every ring has one writer, and the drain runs in one context at a
// time. A drain that preempts another drain stands back; since handlers nest, the preempted one
// always finishes its byte.
#include "serial_output.hpp"

#include "tm4c123gh6pm_regs.hpp"

using namespace tm4c;

extern "C" {
volatile uint32_t console_copies_dropped;
}

namespace {

template <uint32_t SIZE>
struct byte_ring {
    static_assert((SIZE & (SIZE - 1)) == 0, "a power of two: the indices run free and wrap");
    unsigned char bytes[SIZE];
    volatile uint32_t head;  // advanced by the ring's one writer
    volatile uint32_t tail;  // advanced by the drain

    bool put(unsigned char b) {
        const uint32_t h = head;
        if (h - tail >= SIZE) return false;
        bytes[h % SIZE] = b;
        head = h + 1;
        return true;
    }
    bool empty() const { return head == tail; }
    unsigned char front() const { return bytes[tail % SIZE]; }
    void pop() { tail = tail + 1; }
};

byte_ring<8> main_output;   // the main loop: the carriage return and line feed of a line
byte_ring<16> echo_output;  // UART_handler: the echo of typed characters
byte_ring<64> modem_copy;   // UART5_handler: the modem's output
// The modem's transmit ring: filled by the modem link in the main loop, one line at a time. The
// longest line is a message text or a request body, 99 characters and the carriage return.
byte_ring<128> modem_output;
volatile int32_t draining;

bool transmitter_free(uint32_t uart) { return (reg_read(uart + UARTFR) & UARTFR_TXFF) == 0; }

template <uint32_t SIZE>
bool send_from(byte_ring<SIZE>& ring) {
    if (ring.empty()) return false;
    reg_write(UART0_BASE + UARTDR, ring.front());
    ring.pop();
    return true;
}

void drain_one() {
    const bool console_waiting = !main_output.empty() || !echo_output.empty() || !modem_copy.empty();
    if (!console_waiting && modem_output.empty()) return;  // nothing to send: no register read
    if (draining != 0) return;  // a drain below this handler is under way and will finish
    draining = 1;
    if (console_waiting && transmitter_free(UART0_BASE)) {
        if (!send_from(main_output) && !send_from(echo_output)) (void)send_from(modem_copy);
    }
    if (!modem_output.empty() && transmitter_free(UART5_BASE)) {
        reg_write(UART5_BASE + UARTDR, modem_output.front());
        modem_output.pop();
    }
    draining = 0;
}

}  // namespace

// The main loop's bytes wait for a slot: the drain takes this ring first, within a frame.
extern "C" void console_write(unsigned char b) {
    while (!main_output.put(b)) drain_one();
    drain_one();
}

// A full ring (the console taking less than the typing) drops the echo.
extern "C" void console_echo(unsigned char b) {
    (void)echo_output.put(b);
    drain_one();
}

extern "C" void console_drain(void) { drain_one(); }

// The modem link's port for its console copy (modem_link.hpp): called by UART5_handler.
extern "C" void modem_port_console(unsigned char b) {
    if (!modem_copy.put(b)) console_copies_dropped = console_copies_dropped + 1;
    drain_one();
}

// The link puts a line only when the ring is idle (its last line has gone), and no line is
// longer than the ring, so a byte never finds it full; one that did would wait for a slot.
extern "C" void modem_tx_put(unsigned char b) {
    while (!modem_output.put(b)) drain_one();
}

extern "C" bool modem_tx_idle(void) { return modem_output.empty(); }

extern "C" bool serial_output_pending(void) {
    return !main_output.empty() || !echo_output.empty() || !modem_copy.empty() || !modem_output.empty();
}
