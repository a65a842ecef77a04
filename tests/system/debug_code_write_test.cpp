// Code written by the debugger takes effect: a core that has decoded or translated the old
// instructions executes the new ones from the next time they are reached.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "board/sudora_board.hpp"
#include "debug/board_debug_target.hpp"
#include "board_images.hpp"

namespace vboard {
namespace {

using sudora_test::full_path::kPexlo;

class DebugCodeWrite : public ::testing::TestWithParam<const char*> {};

TEST_P(DebugCodeWrite, ABreakpointInstructionWrittenOverRunCodeStopsTheRun) {
    SudoraBoard board{BoardOptions{.core = GetParam()}};
    board.load_elf(kPexlo);
    const std::uint32_t delay = board.symbol("delayMs").address & ~1u;
    // delayMs has run many times: its instructions are decoded (or translated) by now.
    ASSERT_EQ(board.run_for_seconds(0.3), StopReason::Limit);

    debug::BoardDebugTarget target(board);
    const std::array<std::uint8_t, 2> bkpt = {0x00, 0xBE};  // BKPT #0
    ASSERT_TRUE(target.write_memory(delay, bkpt));

    EXPECT_EQ(board.run_for_seconds(1.0), StopReason::Breakpoint);
    EXPECT_EQ(board.cpu().reg(Reg::PC), delay);
}

INSTANTIATE_TEST_SUITE_P(Cores, DebugCodeWrite, ::testing::Values("m4", "unicorn"));

}  // namespace
}  // namespace vboard
