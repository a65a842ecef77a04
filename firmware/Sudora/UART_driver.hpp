// Numbered driver for the eight serial ports UART0 to UART7.
//
// The driver keeps no state: every call works from the port's registers at the moment of the
// call, and a port counts as set up exactly when its clock gate in SYSCTL RCGCUART is set.
// Ports run at 115,108 baud (divisor 8 + 44/64 at 16 MHz), 8N1, FIFOs off.
//
// Result codes shared by every call (callers in the controller ignore them):
#pragma once

#include <stdint.h>

inline constexpr int UART_DONE = 0;           // done
inline constexpr int UART_NOT_SET_UP = 1;     // the port's RCGCUART bit is clear
inline constexpr int UART_INVALID_PORT = 2;   // port number not 0 to 7
inline constexpr int UART_NOTHING_RECEIVED = 3;  // UART_read only: no byte waiting

extern "C" {

// Sets port iPort up: clock gates, its two pins, 115,108 baud 8N1 with FIFOs off, UART on.
// Returns 0, or 2 for an invalid port (then nothing is touched).
int UART_init(int iPort);

// Unmasks the receive interrupt of port 0 (priority 5) or port 5 (priority 3) and enables it in
// the NVIC. Returns 1 if the port is not set up, 2 for an invalid port, else 0; for any other
// valid port it sets up nothing and returns 0 (see UART_driver.cpp).
int UART_interrupt_init(int iPort);

// 1 if the port's clock gate is set, 0 if clear, 2 for an invalid port.
int UART_init_status(int iPort);

// Sends the byte *pc: waits until the transmit holding register is free, then writes UARTDR.
// Returns 0, 1 (not set up) or 2 (invalid port).
int UART_write(int iPort, const unsigned char* pc);

// Takes a received byte into *pc without waiting. Returns 0, 1, 2, or 3 when nothing is waiting
// (then *pc is left unchanged).
int UART_read(int iPort, unsigned char* pc);

// 1 if a received byte is waiting, 0 if not, 2 for an invalid port. Reads the UART's flags
// without testing its clock gate: use it only on a port that is set up.
int UART_rx_status(int iPort);

// Writes four 0/1 values about port iPort: clock gate set, receive byte waiting, transmitter
// busy, UART/TX/RX all enabled. Returns 0 (see UART_driver.cpp for ports not set up or invalid).
int UART_status(int iPort, int* init_status, int* rx_status, int* tx_status, int* uart_status);

}  // extern "C"
