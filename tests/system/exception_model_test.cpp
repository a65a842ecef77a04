// The shared exception model on every core, against the exc_model image: preemption of a
// spinning handler by a more urgent one, equal priorities waiting, the lower number first among
// equals, priority order, PRIMASK and BASEPRI holding interrupts off, tail-chaining.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "armv7m/nvic.hpp"
#include "board/sudora_board.hpp"
#include "board_images.hpp"
#include "cpu/cores.hpp"

namespace {

using namespace vboard;

struct Scenario {
    const char* name;
    std::uint32_t number;
    std::vector<std::uint32_t> log;  // n on entry of irq n, 0x80 | n on its exit
    std::uint32_t seen_while_masked;  // log length while interrupts were held off, or ~0
};

const Scenario kScenarios[] = {
    {"more_urgent_preempts_a_spinning_handler", 1, {0, 1, 0x81, 0x80}, ~0u},
    {"equal_priority_waits_for_the_return", 2, {0, 0x80, 1, 0x81}, ~0u},
    {"lower_number_first_among_equals", 3, {1, 0x81, 2, 0x82, 3, 0x83}, ~0u},
    {"most_urgent_first", 4, {2, 0x82, 3, 0x83, 1, 0x81}, ~0u},
    {"primask_holds_interrupts_off", 5, {0, 0x80}, 0},
    {"basepri_holds_off_only_the_less_urgent", 6, {1, 0x81, 0, 0x80}, 2},
};

class ExceptionModelOnCore : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!sudora_test::image_exists(sudora_test::kExcModel)) GTEST_SKIP() << "exc_model image not built";
        board_ = std::make_unique<SudoraBoard>(BoardOptions{.core = GetParam()});
        board_->load_elf(sudora_test::image_path(sudora_test::kExcModel));
        ASSERT_TRUE(board_->run_to("main", cycles_from_ms(10)));
    }
    // The exception model's trace of one scenario.
    std::vector<ExceptionTrace> traced_scenario(std::uint32_t number) {
        std::vector<ExceptionTrace> trace;
        board_->chip().exceptions().on_trace([&](const ExceptionTrace& t) { trace.push_back(t); });
        board_->call("run_scenario", {number}, cycles_from_ms(50));
        board_->chip().exceptions().on_trace(nullptr);
        return trace;
    }
    std::unique_ptr<SudoraBoard> board_;
};

TEST_P(ExceptionModelOnCore, Scenarios) {
    for (const auto& s : kScenarios) {
        SCOPED_TRACE(s.name);
        SudoraBoard& b = *board_;
        const CallResult r = b.call("run_scenario", {s.number}, cycles_from_ms(50));
        ASSERT_EQ(r.r0, s.log.size());
        std::vector<std::uint32_t> log;
        for (std::uint32_t i = 0; i < r.r0; ++i) log.push_back(b.read_u32("g_log", 4 * i));
        EXPECT_EQ(log, s.log);
        EXPECT_EQ(b.read_u32("g_seen_before_unmask"), s.seen_while_masked);
        // Every handler has returned: nothing is left active or pending.
        for (int irq = 0; irq < 4; ++irq) {
            EXPECT_FALSE(b.chip().nvic().active(exc::FirstIrq + irq)) << "irq " << irq;
            EXPECT_FALSE(b.chip().nvic().pending(exc::FirstIrq + irq)) << "irq " << irq;
        }
    }
}

TEST_P(ExceptionModelOnCore, QueuedEqualsTailChainWithoutUnstacking) {
    const auto trace = traced_scenario(3);
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].kind, ExceptionTrace::Kind::Entry);
    EXPECT_EQ(trace[0].number, 17);
    EXPECT_EQ(trace[1].kind, ExceptionTrace::Kind::TailChain);
    EXPECT_EQ(trace[1].number, 18);
    EXPECT_EQ(trace[2].kind, ExceptionTrace::Kind::TailChain);
    EXPECT_EQ(trace[2].number, 19);
    EXPECT_EQ(trace[3].kind, ExceptionTrace::Kind::Return);
    EXPECT_EQ(trace[3].sp, trace[0].sp + 32) << "one frame pushed and popped once";
    EXPECT_EQ(trace[0].sp % 8, 0u);
    // Each hands over to the next at the same depth; the last returns to thread mode.
    EXPECT_EQ(trace[1].other, 17);
    EXPECT_EQ(trace[2].other, 18);
    EXPECT_EQ(trace[3].other, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(trace[i].depth, 1) << i;
    EXPECT_EQ(trace[3].depth, 0);
}

// The trace says at what priority each exception ran, what it preempted and how deep the nesting
// was: irq 1 (priority 3) preempting irq 0 (priority 5), which spins until it has run.
TEST_P(ExceptionModelOnCore, TraceGivesPriorityPreemptedExceptionAndDepth) {
    const auto trace = traced_scenario(1);
    using K = ExceptionTrace::Kind;
    struct Expected {
        K kind;
        int number, priority, other, depth;
    };
    const Expected expected[] = {
        {K::Entry, 16, 5, 0, 1},    // from thread mode
        {K::Entry, 17, 3, 16, 2},   // preempts irq 0
        {K::Return, 17, 3, 16, 1},  // back into irq 0
        {K::Return, 16, 5, 0, 0},   // back to thread mode
    };
    ASSERT_EQ(trace.size(), std::size(expected));
    for (std::size_t i = 0; i < trace.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace[i].kind, expected[i].kind);
        EXPECT_EQ(trace[i].number, expected[i].number);
        EXPECT_EQ(trace[i].priority, expected[i].priority);
        EXPECT_EQ(trace[i].other, expected[i].other);
        EXPECT_EQ(trace[i].depth, expected[i].depth);
    }
}

TEST_P(ExceptionModelOnCore, SvcRunsItsHandlerAtOnce) {
    const CallResult r = board_->call("svc_call", {}, cycles_from_ms(1));
    EXPECT_EQ(r.r0, 2u);
    EXPECT_EQ(board_->read_u32("g_log", 0), 0x40u);
    EXPECT_FALSE(board_->chip().nvic().active(exc::SVCall));
}

TEST_P(ExceptionModelOnCore, WfiSleepsUntilAnInterruptWakesIt) {
    SudoraBoard& b = *board_;
    // An outside source raises interrupt 0 for a moment, 2 ms from now.
    const Cycle wake = b.now() + cycles_from_ms(2);
    b.clock().schedule_at(wake, [&b] {
        b.chip().nvic().set_irq_level(0, true);
        b.chip().nvic().set_irq_level(0, false);
    });
    const CallResult r = b.call("wfi_wait", {}, cycles_from_ms(10));
    EXPECT_EQ(r.r0, 2u) << "the handler ran before WFI returned";
    EXPECT_GE(b.now(), wake);
    EXPECT_LT(b.now(), wake + 1000) << "the core woke at the interrupt, not later";
    EXPECT_LT(b.cpu().instructions_retired(), 20000u) << "asleep, not spinning";
    EXPECT_GE(b.cpu().cycles_asleep(), cycles_from_ms(2) - 1000) << "the sleep is counted";
}

// With PRIMASK set, an interrupt that comes while the core sleeps wakes it without being taken,
// and one already pending keeps it from sleeping at all; either runs at the CPSIE.
TEST_P(ExceptionModelOnCore, WfiWithInterruptsMaskedWakesAtAPendingInterrupt) {
    SudoraBoard& b = *board_;
    const Cycle wake = b.now() + cycles_from_ms(2);
    b.clock().schedule_at(wake, [&b] {
        b.chip().nvic().set_irq_level(0, true);
        b.chip().nvic().set_irq_level(0, false);
    });
    const std::uint64_t asleep = b.cpu().cycles_asleep();
    CallResult r = b.call("wfi_masked_wait", {0}, cycles_from_ms(10));
    EXPECT_EQ(r.r0, 2u * 16u) << "not taken asleep, taken after CPSIE";
    EXPECT_GE(b.now(), wake);
    EXPECT_LT(b.now(), wake + 1000);
    EXPECT_GE(b.cpu().cycles_asleep() - asleep, cycles_from_ms(2) - 1000);

    const Cycle before = b.now();
    const std::uint64_t asleep_before = b.cpu().cycles_asleep();
    r = b.call("wfi_masked_wait", {1}, cycles_from_ms(10));  // pended under the mask, before the WFI
    EXPECT_EQ(r.r0, 2u * 16u);
    EXPECT_LT(b.now() - before, 1000u) << "no sleep";
    EXPECT_EQ(b.cpu().cycles_asleep(), asleep_before);
}

INSTANTIATE_TEST_SUITE_P(Cores, ExceptionModelOnCore, ::testing::ValuesIn(core_names()));

}  // namespace
