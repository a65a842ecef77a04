// The household-appliance self-tests (built only with SUDORA_SELFTEST, see CMakeLists.txt):
// what they find, where they run and the safe state they lead to.
//
// At reset, before the data copy (ResetISR calls the first three in this order):
//   selftest_cpu_registers   both bit patterns through r0-r12
//   selftest_march_sram      March C- over the whole 32 KB of SRAM, word by word
//   selftest_after_ram_test  CRC-32 of the flash image against the value the build linked in;
//                            records the first failure for selftest_init
// While running (selftest_pass_end, once per pass of the main loop):
//   - the program flow: the pass's steps ran in order (selftest_flow) -> the watchdog is fed;
//   - one slice of the flash CRC, one 32-byte SRAM block (save, test, restore, interrupts
//     masked for that block only), the two guard words below the stack, and the system clock
//     against the hibernation module's 32.768 kHz crystal.
// A failure puts the machine in the safe state: motor off, wash, blink and upload timers off,
// the LED red, the fault code on the LCD's error digit, starts refused until the next reset.
// WDT0 (interrupt 18, the most urgent priority) times out when the loop stops feeding it: its
// handler puts the outputs in the safe state and records the fault; the second time-out resets
// the chip, and the next start-up finds WDT0 in the reset cause and reports it.
#pragma once

#include <stdint.h>

// Fault codes, shown as the LCD's error digit.
inline constexpr char SELFTEST_CPU = 'C';
inline constexpr char SELFTEST_RAM = 'R';
inline constexpr char SELFTEST_FLASH = 'F';
inline constexpr char SELFTEST_STACK = 'S';
inline constexpr char SELFTEST_CLOCK = 'K';
inline constexpr char SELFTEST_WATCHDOG = 'W';

extern "C" {

// --- at reset (no stack until the March test has run) ---
uint32_t selftest_cpu_registers(void);  // 0 or SELFTEST_CPU; uses r0-r12, keeps lr
uint32_t selftest_march_sram(void);     // 0 or SELFTEST_RAM; keeps r8 and the fault record
void selftest_after_ram_test(uint32_t cpu_result, uint32_t ram_result);

// --- at start-up, once the controller's own set-up is done ---
// Reads and clears the reset cause, reports a watchdog reset, starts the crystal clock, the
// clock reference timer (WTIMER5A) and the watchdog; enters the safe state if a reset test failed.
void selftest_init(void);

// --- per pass ---
void selftest_pass_begin(void);           // step 1; in the safe state, drops button requests
void selftest_flow(uint32_t step);        // step `step` (2, 3, ...) of the pass begins
void selftest_pass_end(uint32_t steps);   // the pass ran `steps` steps: check, test one slice, feed

// 0 while no test has failed, else the fault code.
char selftest_fault(void);
// The text message to send about the fault, once (then 0): the caller sends it if the modem
// answers.
const char* selftest_take_message(void);
// Puts the machine in the safe state with `code` (the first fault's code stays).
void selftest_safe_state(char code);

void WDT0_handler(void);  // interrupt 18

// The record of a fault that the watchdog's reset must not lose: in memory that neither the
// data copy nor the zeroing touches (and the March test puts back).
extern uint32_t selftest_record;
}
