/*
 * Counts executed flash instructions and taken branches in arrays indexed by pc >> 1, one slot per
 * halfword. An IT is settled one step late: its address stays in open_it_ until the next
 * instruction shows whether the condition passed. Steps also go into a ring, from which repeated()
 * counts a skipped loop.
 */
#include "cpu/coverage_recorder.hpp"

namespace vboard::debug {

// counters_ holds raw pointers into the two vectors, which therefore must not be resized.
CoverageRecorder::CoverageRecorder(const std::uint8_t* flash)
    : flash_(flash), hits_(kFlashSize / 2), taken_(kFlashSize / 2), kinds_(kFlashSize / 2),
      counters_{hits_.data(), taken_.data()} {}

ThumbInstr CoverageRecorder::kind(std::uint32_t pc) {
    std::uint8_t& k = kinds_[pc >> 1];
    if (k == 0) {
        const ThumbInstr t = classify_at(flash_, kFlashSize, pc);
        // Flow plus 1 keeps 0 free for "not classified"; bit 7 marks a 4-byte instruction.
        k = static_cast<std::uint8_t>((static_cast<unsigned>(t.flow) + 1) | (t.len == 4 ? 0x80 : 0));
    }
    return ThumbInstr{static_cast<std::uint8_t>(k & 0x80 ? 4 : 2), static_cast<ThumbFlow>((k & 0x7F) - 1)};
}

void CoverageRecorder::count(const Step& s, std::uint64_t times) {
    if (s.pc >= kFlashSize) return;
    if (open_it_ != 0xFFFFFFFF) {
        if (s.executed) taken_[open_it_ >> 1] += times;
        open_it_ = 0xFFFFFFFF;
    }
    if (!s.executed) return;
    hits_[s.pc >> 1] += times;
    const ThumbInstr t = kind(s.pc);
    if (t.flow == ThumbFlow::CondBranch) {
        if (s.next_pc != s.pc + t.len) taken_[s.pc >> 1] += times;
    } else if (t.flow == ThumbFlow::It) {
        open_it_ = s.pc;
    }
}

void CoverageRecorder::reset(std::uint32_t, Cycle) { open_it_ = 0xFFFFFFFF; }

void CoverageRecorder::instruction(std::uint32_t pc, std::uint32_t next_pc, bool executed, Cycle) {
    const Step s{pc, next_pc, executed};
    ring_[ring_pos_++ % kRing] = s;
    count(s, 1);
}

// An exception taken right after an IT clears the IT state: its first instruction never runs.
void CoverageRecorder::exception_entry(int, std::uint32_t, Cycle, Cycle) { open_it_ = 0xFFFFFFFF; }

void CoverageRecorder::exception_return(std::uint32_t, int, Cycle) {}

void CoverageRecorder::repeated(unsigned instructions, std::uint64_t times, Cycle) {
    if (instructions == 0 || instructions > kRing) return;
    // Oldest first, so an IT is replayed before the instruction that settles it.
    for (unsigned i = instructions; i > 0; --i) count(ring_[(ring_pos_ - i) % kRing], times);
}

}  // namespace vboard::debug
