// Thumb-2 decoder of our Cortex-M4 core: one instruction at `addr` to an Op, once; the core
// caches the result by address.
#pragma once

#include <cstdint>

#include "cpu/m4_machine.hpp"

namespace vboard::m4 {

inline bool is_32bit(std::uint32_t hw1) { return (hw1 >> 11) >= 0x1D; }

// hw2 is ignored for 16-bit instructions.
void decode(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& out);

// Parts of the decoder, one per encoding space.
void decode16(std::uint32_t addr, std::uint32_t hw, Op& o);
void decode32(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& o);
void decode_fp(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& o);

void set_undefined(Op& o);

// Whether `e` is one of the specialised data-processing executors (ex_dps): one cycle unless it
// writes PC.
bool is_data_processing(Exec e);

// The most cycles one execution of `o` can take, its first cycle included. The run loop executes
// a straight run of instructions without looking at the clock when the sum of their bounds ends
// before the next event.
unsigned cycle_bound(const Op& o, std::uint32_t hw1);  // hw1: its first halfword

}  // namespace vboard::m4
