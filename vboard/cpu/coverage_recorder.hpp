// Line and branch coverage of a run, counted per instruction address in flash: how often each
// instruction executed, and for every conditional branch (B<cond>, CBZ, CBNZ) how often it was
// taken and how often it fell through, and for every IT instruction how often its first
// instruction's condition passed and failed. Code in SRAM is not counted.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/bus.hpp"
#include "cpu/execution_observer.hpp"
#include "cpu/thumb_flow.hpp"

namespace vboard::debug {

struct BranchCounts {
    std::uint64_t taken = 0;
    std::uint64_t not_taken = 0;
};

class CoverageRecorder final : public ExecutionObserver {
public:
    // `flash`: the image's flash as the core executes it (kFlashSize bytes), read to classify
    // instructions.
    explicit CoverageRecorder(const std::uint8_t* flash);

    // Executions of the instruction at `pc` (a condition-failed one in an IT block not counted).
    std::uint64_t hits(std::uint32_t pc) const { return pc < kFlashSize ? hits_[pc >> 1] : 0; }
    // The two ways of the conditional branch or IT instruction at `pc`.
    BranchCounts branch(std::uint32_t pc) const {
        if (pc >= kFlashSize) return {};
        return {taken_[pc >> 1], hits_[pc >> 1] - taken_[pc >> 1]};
    }
    const InstructionCounters* counters() override { return &counters_; }
    const std::uint8_t* flash() const { return flash_; }

    void reset(std::uint32_t pc, Cycle cycle) override;
    void instruction(std::uint32_t pc, std::uint32_t next_pc, bool executed, Cycle cycle) override;
    void exception_entry(int number, std::uint32_t handler, Cycle before, Cycle after) override;
    void exception_return(std::uint32_t pc, int ipsr, Cycle after) override;
    void repeated(unsigned instructions, std::uint64_t times, Cycle cycle) override;

private:
    // What one reported instruction did, kept for repeated().
    struct Step {
        std::uint32_t pc;
        std::uint32_t next_pc;
        bool executed;
    };
    void count(const Step& s, std::uint64_t times);
    ThumbInstr kind(std::uint32_t pc);

    const std::uint8_t* flash_;
    std::vector<std::uint64_t> hits_;     // by flash halfword
    std::vector<std::uint64_t> taken_;    // by flash halfword: branches taken, ITs passed
    std::vector<std::uint8_t> kinds_;     // ThumbFlow + 1 and length, by halfword; 0: not classified
    InstructionCounters counters_;
    std::uint32_t open_it_ = 0xFFFFFFFF;  // an IT whose first instruction comes next
    static constexpr unsigned kRing = 64;  // more than the longest idle loop the core skips
    std::array<Step, kRing> ring_{};
    unsigned ring_pos_ = 0;
};

}  // namespace vboard::debug
