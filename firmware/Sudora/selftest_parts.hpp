// The pieces of the self-tests, as selftest.cpp puts them together (see selftest.hpp).
#pragma once

#include <stdint.h>

namespace selftest {

// Flash: the CRC-32 of [0, the linked checksum) against the checksum.
bool flash_image_intact();      // the whole image at once (at reset)
void flash_slices_begin();
bool flash_slice();             // the next slice; false when a finished round did not match
inline constexpr uint32_t kFlashSliceBytes = 32;

// SRAM at run time: one block per call, all of SRAM in turn.
bool sram_next_block();
inline constexpr uint32_t kSramBlockBytes = 32;

// The system clock against the crystal.
void clock_check_begin();
bool clock_in_bounds();         // false once a window's count is out of bounds

// The guard words below the stack.
void stack_guard_set();
bool stack_guard_intact();

// The watchdog.
void watchdog_start();
void watchdog_feed();

}  // namespace selftest

extern "C" {
// SRAM block test in assembly: returns 0 if the 8 words at `block` hold both patterns;
// masks interrupts while it runs and puts the words back.
uint32_t selftest_sram_block(uint32_t* block);
}
