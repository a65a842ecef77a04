// The board's stack watch on the self-test image: the run-time SRAM test's patterns in the
// stack's lowest word, seen by a run that stops while they are there, are not an overflow; the
// same pattern left there is.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "board/stack_watch.hpp"
#include "board/sudora_board.hpp"

namespace {

using vboard::cycles_from_ms;
using vboard::StackWatch;
using vboard::StopReason;

const std::string kSelftestImage = std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Sudora/Sudora_selftest.elf";

class StackWatchOnSelftest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSelftestImage)) GTEST_SKIP() << "image not built: " << kSelftestImage;
        board.load_elf(kSelftestImage);
        ASSERT_TRUE(board.run_to("main", vboard::cycles_from_seconds(2)));
        ASSERT_EQ(board.run_for(cycles_from_ms(5)), StopReason::Limit);  // main has painted the stack
        stack = board.symbol("pui32Stack").address;
        ASSERT_EQ(board.read_u32("pui32Stack"), StackWatch::kPaint);
    }
    bool overflow_reported() { return board.stack().overflowed() || !board.events().of_type("stack_overflow").empty(); }

    vboard::SudoraBoard board{vboard::BoardOptions{.core = "m4"}};
    std::uint32_t stack = 0;
};

TEST_F(StackWatchOnSelftest, ARunStoppedInTheMiddleOfTheSramTestOfTheStacksBlockSeesNoOverflow) {
    // A breakpoint right after the block test's first store of 0x55555555 over the block's
    // first word: here, the stack's lowest word.
    const std::uint32_t fn = board.symbol("selftest_sram_block").address & ~1u;
    std::uint32_t after_first_store = 0;
    for (std::uint32_t a = fn; a < fn + 64 && after_first_store == 0; a += 2) {
        std::uint16_t op = 0;
        board.bus().peek(a, &op, 2);
        if (op == 0x6001) after_first_store = a + 2;  // str r1, [r0, #0]
    }
    ASSERT_NE(after_first_store, 0u);
    board.add_breakpoint(after_first_store);
    // The call stops at that breakpoint (not its own return), and the board looks at the stack.
    EXPECT_THROW(board.call("selftest_sram_block", {stack}), std::runtime_error);
    ASSERT_EQ(board.cpu().reg(vboard::Reg::PC), after_first_store);
    EXPECT_EQ(board.read_u32("pui32Stack"), 0x55555555u);
    EXPECT_FALSE(overflow_reported());

    // The test goes on, writes 0xAAAAAAAA and puts the words back: still no overflow.
    board.remove_breakpoint(after_first_store);
    board.add_breakpoint(vboard::kCallReturnAddress);
    EXPECT_EQ(board.run_for(cycles_from_ms(1)), StopReason::Breakpoint);
    EXPECT_EQ(board.cpu().reg(vboard::Reg::PC), vboard::kCallReturnAddress);
    EXPECT_EQ(board.read_u32("pui32Stack"), StackWatch::kPaint);
    EXPECT_FALSE(overflow_reported());
}

TEST_F(StackWatchOnSelftest, APatternThatStaysInTheLowestWordIsAnOverflow) {
    board.write_u32("pui32Stack", 0xAAAAAAAA);
    board.run_for(cycles_from_ms(2));
    board.run_for(cycles_from_ms(2));
    EXPECT_TRUE(board.stack().overflowed());
    ASSERT_EQ(board.events().of_type("stack_overflow").size(), 1u);
    EXPECT_EQ(board.events().of_type("stack_overflow")[0].fields["evidence"], "the stack's lowest word was written");
}

TEST_F(StackWatchOnSelftest, AnyOtherValueInTheLowestWordIsAnOverflowAtOnce) {
    board.write_u32("pui32Stack", 0x00001234);
    board.run_for(cycles_from_ms(1));
    EXPECT_TRUE(board.stack().overflowed());
}

}  // namespace
