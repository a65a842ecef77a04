// The controller's serial output. Only the drain writes UART0 and UART5: one byte to each
// whenever its transmit holding register is free, never waiting. See serial_output.cpp.
#pragma once

#include <stdint.h>

extern "C" {

extern volatile uint32_t console_copies_dropped;  // modem bytes left out of the console copy

// Sends the next byte waiting for the console and for the modem, if their transmitters take it
// now; never waits. The main loop, the LCD waits and every put call it.
void console_drain(void);
// A byte of the main loop's own for the console (the line end); waits for a slot in its ring.
void console_write(unsigned char b);
// UART_handler's echo of a typed byte; dropped when the console takes less than the typing.
void console_echo(unsigned char b);
// UART5_handler's copy of a modem byte for the console (dropped, and counted, when full) is the
// modem link's port function modem_port_console (modem_link.hpp), defined here.
// The modem link's bytes for the modem, in order (main loop only).
void modem_tx_put(unsigned char b);
bool modem_tx_idle(void);
// Bytes wait in any of the rings: the loop keeps draining them instead of sleeping.
bool serial_output_pending(void);

}  // extern "C"
