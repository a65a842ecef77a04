// The CPU core under the board, on every core: peripheral reads inside IT blocks while the
// scheduler keeps asking the core to stop, the fault reports of bad accesses, and the call and
// symbol parts of the test API.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/stack_watch.hpp"
#include "board/sudora_board.hpp"
#include "board_images.hpp"
#include "cpu/cores.hpp"

namespace {

using namespace vboard;

constexpr std::uint32_t kIctr = 0xE000E004;  // reads 4 on this chip

// An event every `period` cycles until switched off.
struct Ticker {
    Scheduler& clock;
    Cycle period;
    // Shared by pointer, so a copy of the Ticker handed on for a later event counts into the same
    // int the test reads at the end.
    std::shared_ptr<int> ticks;
    // Shared for the same reason: clearing it through the test's own Ticker also stops the copy
    // that is still waiting, so one period's events do not run on into the next period's.
    std::shared_ptr<bool> on;
    void operator()() const {
        if (!*on) return;
        ++*ticks;
        // Each event arms the next, so one call to schedule_in starts an endless chain. The check
        // of the flag comes first, so a switched-off event ends the chain without counting.
        clock.schedule_in(period, *this);
    }
};

class CoreOnBoard : public ::testing::TestWithParam<std::string> {
protected:
    // Leaves the board stopped at main with the start-up code done. A skip or a failed assertion
    // here keeps the test body from running, so the tests may use board_ unchecked.
    void SetUp() override {
        if (!sudora_test::image_exists(sudora_test::kCoreProbe)) GTEST_SKIP() << "core_probe image not built";
        board_ = std::make_unique<SudoraBoard>(BoardOptions{.core = GetParam()});
        board_->load_elf(sudora_test::image_path(sudora_test::kCoreProbe));
        ASSERT_TRUE(board_->run_to("main", cycles_from_ms(10)));
    }
    std::unique_ptr<SudoraBoard> board_;
};

TEST_P(CoreOnBoard, PeripheralReadsInsideItBlocksKeepTheConditionalInstructions) {
    SudoraBoard& b = *board_;
    // The reference without extra events: each pass adds 5, so 2000 passes give 10000.
    EXPECT_EQ(b.call("it_probe", {kIctr, 2000}).r0, 5u * 2000);
    // Again with an event every few cycles: the core is asked to stop at (nearly) every
    // instruction boundary, including those inside the IT blocks.
    for (Cycle period : {1u, 2u, 3u, 5u, 7u}) {
        SCOPED_TRACE(period);
        Ticker ticker{b.clock(), period, std::make_shared<int>(0), std::make_shared<bool>(true)};
        b.clock().schedule_in(period, ticker);
        EXPECT_EQ(b.call("it_probe", {kIctr, 500}).r0, 5u * 500);
        // Proves that the events did fire during the call; without them the sum would be right and
        // show nothing. At period 7, more than 100 ticks means the 500 passes took over 700
        // cycles.
        EXPECT_GT(*ticker.ticks, 100);
        *ticker.on = false;
    }
}

TEST_P(CoreOnBoard, CallPassesFourArgumentsAndReturnsTheResult) {
    EXPECT_EQ(board_->call("probe_add", {1, 2, 3, 4}).r0, 1u + 4 + 9 + 16);
    EXPECT_EQ(board_->call("probe_read", {0x400FE060}).r0, 0x078E3AD1u);  // RCC's reset value
}

TEST_P(CoreOnBoard, GlobalsReadAndWriteBySymbol) {
    SudoraBoard& b = *board_;
    b.write_u32("g_counter", 1000);
    b.run_for(200);
    const std::uint32_t after = b.read_u32("g_counter");
    // The image itself counts g_counter up, so the written 1000 must be where it goes on from; in
    // 200 cycles it gains something, but less than one per cycle.
    EXPECT_GT(after, 1000u);
    EXPECT_LT(after, 1200u);
    EXPECT_THROW(b.read_u32("no_such_symbol"), std::out_of_range);
}

struct BadAccess {
    const char* name;
    std::uint32_t address;
    bool write;
    const char* detail;  // part of the report
};

TEST_P(CoreOnBoard, BadAccessesEndTheRunWithAReport) {
    // The gated cases touch Port F while its clock is still off; AnOpenGateMakesThePortAnswer
    // reads the same port after opening the gate.
    const BadAccess cases[] = {
        {"gated_gpio_read", 0x400253FC, false, "clock gate"},
        {"gated_gpio_write", 0x400253FC, true, "clock gate"},
        {"unmapped_peripheral", 0x40080000, false, "unmapped"},
        {"nothing_there", 0x30000000, true, "unmapped"},
        {"reserved_below_sram_read", 0x1FFFFF00, false, "unmapped"},
        {"reserved_below_sram_write", 0x1FFFFFF8, true, "unmapped"},
        {"store_to_flash", 0x00001000, true, "read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A board of its own for each case, so that the fault and the single fault event checked
        // below can only come from this access.
        SudoraBoard b(BoardOptions{.core = GetParam()});
        b.load_elf(sudora_test::image_path(sudora_test::kCoreProbe));
        ASSERT_TRUE(b.run_to("main", cycles_from_ms(10)));
        const char* fn = c.write ? "probe_write" : "probe_read";
        EXPECT_THROW(b.call(fn, {c.address, 0x55}), std::runtime_error);
        ASSERT_TRUE(b.fault());
        EXPECT_EQ(b.fault()->report.kind, FaultKind::BusFault);
        EXPECT_EQ(b.fault()->report.address, c.address);
        // Compares only the start, so an offset after the function's name is accepted.
        EXPECT_EQ(b.fault()->symbol.rfind(fn, 0), 0u) << b.fault()->symbol;
        EXPECT_NE(b.fault()->report.detail.find(c.detail), std::string::npos) << b.fault()->report.detail;
        EXPECT_GT(b.fault()->report.cycle, 0u);
        ASSERT_EQ(b.events().of_type("fault").size(), 1u);
    }
}

TEST_P(CoreOnBoard, UnalignedLoadMultipleFaultsAlignedOneDoesNot) {
    SudoraBoard& b = *board_;
    const std::uint32_t words = b.symbol("g_below_stack").address;
    EXPECT_EQ(b.call("probe_ldm", {words}).r0, 1u) << "g_below_stack holds {1, 0, ...}";
    // Two bytes on, the address is still halfword aligned, but LDM needs a word-aligned base
    // whatever single loads allow.
    EXPECT_THROW(b.call("probe_ldm", {words + 2}), std::runtime_error);
    ASSERT_TRUE(b.fault());
    EXPECT_EQ(b.fault()->report.kind, FaultKind::Unaligned) << b.fault()->summary();
    EXPECT_EQ(b.fault()->symbol, "probe_ldm");
}

TEST_P(CoreOnBoard, SystemResetRequestRestartsTheImage) {
    SudoraBoard& b = *board_;
    // A start value the count cannot reach from zero in this test: if the reset did not clear it,
    // the check for less than 0x10000000 would fail.
    b.write_u32("g_counter", 0xF0000000);
    // The upper half, 0x05FA, is the key the register demands, and bit 2 requests the reset. The 1
    // ms limit bounds a call whose return address is lost with the restart.
    EXPECT_THROW(b.call("probe_write", {0xE000ED0C, 0x05FA0004}, cycles_from_ms(1)), std::runtime_error)
        << "the call never returns: the chip restarted";
    const auto resets = b.events().of_type("reset");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].fields["cause"], "SYSRESETREQ");
    EXPECT_LT(b.read_u32("g_counter"), 0x10000000u) << "zeroed by the reset handler, counting again";
    EXPECT_GT(b.read_u32("g_counter"), 0u);
    EXPECT_FALSE(b.fault());
    // Without the key the write does nothing.
    b.call("probe_write", {0xE000ED0C, 0x00000004}, cycles_from_ms(1));
    EXPECT_EQ(b.events().of_type("reset").size(), 1u);
}

TEST_P(CoreOnBoard, BkptStopsTheRunAtTheInstruction) {
    SudoraBoard& b = *board_;
    const std::uint32_t bkpt = b.symbol("probe_bkpt").address;
    b.cpu().set_reg(Reg::PC, bkpt);
    const Cycle before = b.now();
    EXPECT_EQ(b.run_for(1000), StopReason::Breakpoint);
    // PC stays on the BKPT and does not move past it.
    EXPECT_EQ(b.cpu().reg(Reg::PC), bkpt);
    EXPECT_LT(b.now() - before, 10u);
    EXPECT_FALSE(b.fault());
}

// Breakpoints on the instructions right after IT blocks whose conditional instructions do not
// run: each must stop the run there, with the conditions of the blocks honoured on the way.
TEST_P(CoreOnBoard, BreakpointsRightAfterItBlocksStopTheRun) {
    SudoraBoard& b = *board_;
    const std::uint32_t second = b.symbol("probe_it_chain_second").address & ~1u;
    const std::uint32_t after = b.symbol("probe_it_chain_after").address & ~1u;
    const std::uint32_t bkpt = b.symbol("probe_bkpt").address & ~1u;
    b.add_breakpoint(second);
    b.add_breakpoint(after);
    b.cpu().set_reg(Reg::PC, b.symbol("probe_it_chain").address & ~1u);
    // Bit 0 marks Thumb state in a return address; a return with it clear would fault on this
    // core.
    b.cpu().set_reg(Reg::LR, bkpt | 1u);  // the return stops at probe_bkpt's BKPT
    struct Stop {
        std::uint32_t pc, r0;
    };
    // The stops come in program order, with R0 going 0, 3, 7 as the record of which instructions
    // ran. The breakpoints stay set, so each run must first get off the one it stands on.
    for (const Stop want : {Stop{second, 0}, Stop{after, 3}, Stop{bkpt, 7}}) {
        SCOPED_TRACE(b.describe(want.pc));
        ASSERT_EQ(b.run_for(1000), StopReason::Breakpoint);
        EXPECT_EQ(b.cpu().reg(Reg::PC), want.pc);
        EXPECT_EQ(b.cpu().reg(Reg::R0), want.r0);
    }
    EXPECT_FALSE(b.fault());
}

TEST_P(CoreOnBoard, AnOpenGateMakesThePortAnswer) {
    SudoraBoard& b = *board_;
    EXPECT_EQ(b.call("probe_write", {0x400FE108, 0x20}).cycles > 0, true);  // RCGC2: Port F
    EXPECT_EQ(b.call("probe_read", {0x40025400}).r0, 0u);                   // GPIODIR reads
    EXPECT_FALSE(b.fault());
}

TEST_P(CoreOnBoard, StackHighWaterAndAnOverflowBelowTheStack) {
    SudoraBoard& b = *board_;
    const auto at_main = b.stack().high_water();
    ASSERT_TRUE(at_main) << "the stack is painted when main is reached";
    EXPECT_EQ(b.call("probe_stack", {4}).r0, 4u);
    const auto used = b.stack().high_water();
    ASSERT_TRUE(used);
    // That is at least 128 bytes more than at main.
    EXPECT_GE(*used, *at_main + 64 + 4 * 16) << "the call frame and four levels of at least 16 bytes";
    EXPECT_LT(*used, 512u);
    EXPECT_FALSE(b.stack().overflowed());
    EXPECT_TRUE(b.events().of_type("stack_overflow").empty());

    // 24 times 24 is 576 bytes, before counting what main already uses.
    EXPECT_EQ(b.call("probe_stack", {24}).r0, 24u);  // 24 levels of 24 bytes do not fit in 512
    EXPECT_TRUE(b.stack().overflowed());
    // A core that leaves this value at 0xFFFFFFFF has no lowest SP to compare, yet the overflow
    // must be reported there too.
    if (b.cpu().lowest_stack_pointer() != 0xFFFFFFFF) {  // the core tracks SP
        EXPECT_LT(b.stack().lowest_stack_pointer(), b.symbol("pui32Stack").address);
    }
    const auto ev = b.events().of_type("stack_overflow");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].fields["stack_start"], b.symbol("pui32Stack").address);
}

// Runs every test above once for each name in core_names(), which GetParam() hands to the board's
// options.
INSTANTIATE_TEST_SUITE_P(Cores, CoreOnBoard, ::testing::ValuesIn(core_names()));

}  // namespace
