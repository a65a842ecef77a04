// The stack watch: paints the controller's one stack (pui32Stack) when main is entered, after
// the reset handler has cleared it, and reports once, as a "stack_overflow" event, when the
// stack pointer goes below the array or the paint is gone from its lowest word.
//
// The self-test image's run-time SRAM test writes 0x55555555 and then 0xAAAAAAAA over each
// block of SRAM in turn, the stack's among them, and puts the words back a few instructions
// later. A run that stops in between (a typed line's stop, a breakpoint) finds a pattern in the
// stack's lowest word: that is taken for an overflow only when it is still there a millisecond
// later, long after the test would have put the word back.
#pragma once

#include <cstdint>
#include <optional>

#include "board/board_instrument.hpp"

namespace vboard {

class StackWatch final : public BoardInstrument {
public:
    static constexpr std::uint32_t kPaint = 0xC5C5C5C5;

    StackWatch(const Board& board, bool paint) : board_(board), paint_(paint) {}

    // Bytes of pui32Stack used so far (from the paint laid at main's entry), or nullopt when
    // the image has no such symbol or main was not reached yet.
    std::optional<std::uint32_t> high_water() const;
    // The lowest stack pointer seen; below pui32Stack means the stack overflowed.
    std::uint32_t lowest_stack_pointer() const { return lowest_sp_; }
    // True once the stack pointer went below pui32Stack or the stack's lowest word was written
    // (the stack then overwrites what lies below).
    bool overflowed() const { return overflow_reported_; }

    void chip_reset(Board& board) override;
    void slice_ended(Board& board) override;
    bool claim_stop(Board& board, StopReason why) override;

private:
    const Board& board_;
    bool paint_;
    std::optional<std::uint32_t> main_address_;
    bool painted_ = false;
    std::uint32_t lowest_sp_ = 0xFFFFFFFF;
    bool overflow_reported_ = false;
    std::optional<Cycle> pattern_since_;  // a self-test pattern in the lowest word since then
};

}  // namespace vboard
