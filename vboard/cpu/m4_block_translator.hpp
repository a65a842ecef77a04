// Translation of the core's blocks (straight runs of decoded flash instructions) into x86-64
// host code.
//
// Translated blocks run one after the other without returning to the core: at its end a block
// jumps straight into its successor when that is known at translation (a patched jmp rel32), or
// looks up its translation by its address, and goes on into it while its cycle
// bound ends before the next event, as the core's block loop would.
//
// A translated block does what the block loop of the interpreter does, instruction by
// instruction, without the loop: for every instruction it charges the first cycle, writes PC for
// the executor and calls the executor the decoder chose; after each call it looks at
// m.attention and leaves right after the instruction that raised it. The commonest instructions
// are not called but emitted inline with the same effect on registers, flags, memory and the
// clock (data processing with an immediate, a register or a register shifted by a constant;
// single loads and stores with an immediate offset in SRAM or flash; literal loads; PUSH/POP;
// B, BL, CBZ/CBNZ and conditional branches). Inline loads and stores are one host access
// through a window onto the guest's address space (core/guest_memory.hpp); the executor does
// anything else: the peripherals' space, an access that traps in the window (and the place of
// the access from then on: pages with a watchpoint on them trap too). IT blocks are
// part of a block: each conditional instruction tests its condition inline, and ITSTATE is kept
// in the machine at every point where an executor can look at it or the block can be left.
//
// Everything an instruction's cycle count, fault or device access depends on is therefore
// exactly as in the interpreter; tests run both and compare.
#pragma once

#include <cstdint>
#include <memory>

#include "cpu/execution_observer.hpp"
#include "cpu/m4_machine.hpp"

namespace vboard::m4 {

// One instruction of a block: its decoded Op, its address, and the IT state it executes under
// (0 outside an IT block).
struct BlockInstr {
    const Op* op;
    std::uint32_t pc;
    std::uint8_t itstate;
};

// Translated code of one block; run it with BlockTranslator::run.
using BlockCode = const void*;

// The core's block table entry, by flash address / 2.
struct BlockEntry {
    std::uint16_t count = 0;  // instructions; 0: not built yet
    std::uint16_t bound = 0;  // the most cycles they can take together
    std::uint32_t end = 0;    // the address after the last instruction
    BlockCode code = nullptr; // its translation, if any
};

class BlockTranslator {
public:
    static constexpr std::size_t kDefaultCodeBytes = 8u << 20;
    // The most instructions a block may have.
    static constexpr unsigned kMaxBlockInstrs = 64;
    // Room for the longest block (64 instructions of at most a few hundred bytes each).
    static constexpr std::size_t kMaxBlockCodeBytes = 64 * 512;
    static constexpr std::size_t kMinCodeBytes = 2 * kMaxBlockCodeBytes;

    // The code is written for this machine (its fields' places are baked in), into a code space
    // of `code_bytes` (at least kMinCodeBytes).
    explicit BlockTranslator(const Machine& m, std::size_t code_bytes = kDefaultCodeBytes);
    ~BlockTranslator();
    BlockTranslator(const BlockTranslator&) = delete;
    BlockTranslator& operator=(const BlockTranslator&) = delete;

    // Whether this host can run translated code (x86-64 Linux; the constructor throws when it
    // gets no executable memory).
    static bool supported();

    // Translates `count` instructions (at most kMaxBlockInstrs); `end_itstate` is the IT state after the last one, `bound`
    // the most cycles they can take together. Returns nullptr when the code space is full
    // (clear() and translate again).
    BlockCode translate(const BlockInstr* instrs, unsigned count, std::uint8_t end_itstate, unsigned bound);

    // Runs the block at `code`, and from its end on every following block that is translated,
    // in flash, and whose cycle bound ends before m.limit (m.itstate 0 between blocks). Returns
    // how many instructions it went through. When m.attention is set on return, the last of
    // them raised it and m.pc is its address (m.jumped and m.npc as its executor left them);
    // otherwise m.npc is where execution goes on and m.jumped is false.
    std::uint64_t run(Machine& m, BlockCode code) const;

    // After run(): whether it left through a block's jump to a successor known at translation
    // (now at m.npc) that is not linked yet. link() makes that jump go straight to the
    // successor's translation from now on (clear() undoes every link with the blocks).
    bool unlinked() const;
    void link(BlockCode target);
    // How many jumps link() has patched since construction.
    std::uint64_t links_made() const;

    // Forgets every translation and every link (their code may be overwritten from now on).
    void clear();
    // Blocks translated from now on add each instruction to `counters` (nullptr: they count
    // nothing): before it executes, in the way it executes under an IT condition; a conditional
    // branch's taken way and an IT's first instruction passing count to `taken`. Call clear()
    // too, so that no block translated before goes on running.
    void set_counters(const InstructionCounters* counters);
    std::size_t code_bytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vboard::m4
