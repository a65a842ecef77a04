#include <gtest/gtest.h>

#include "chip/gp_timer.hpp"
#include "model_fixture.hpp"

namespace vboard {
namespace {

using testing::ModelFixture;
using W = GpTimer::Width;

struct TimerTest : ModelFixture, ::testing::Test {
    // A periodic (or one-shot) timer A set up the way the firmware's set-ups do it.
    void set_up(GpTimer& t, std::uint32_t cfg, std::uint32_t mode, std::uint32_t load, std::uint32_t imr = 1) {
        t.write(GpTimer::CTL, 0, 4);
        t.write(GpTimer::CFG, cfg, 4);
        t.write(GpTimer::TAMR, mode, 4);
        t.write(GpTimer::IMR, imr, 4);
        t.write(GpTimer::TAILR, load, 4);
    }
    std::uint32_t ris(GpTimer& t) { return t.read(GpTimer::RIS, 4); }
};

struct PeriodCase {
    W width;
    std::uint32_t cfg, tailr, tapr, tbilr;
    Cycle period;
};

TEST_F(TimerTest, PeriodIsLoadPlusOneTimesPrescale) {
    const PeriodCase cases[] = {
        {W::Narrow, 0x4, 16'000, 0, 0, 16'001},              // digit timer: 16-bit half, 1 ms
        {W::Narrow, 0x0, 16'000'000, 0, 0, 16'000'001},      // scroll timer: 32-bit, 1 s
        {W::Narrow, 0x4, 0x12345, 0, 0, 0x2346},             // a 16-bit half ignores bits 31:16
        {W::Narrow, 0x4, 999, 3, 0, 4'000},                  // prescaler divides by 4
        {W::Wide, 0x4, 480'000'000, 0, 0, 480'000'001},      // upload timer: 32-bit half, 30 s
        {W::Wide, 0x0, 5, 0, 1, (Cycle{1} << 32) + 6},       // 64-bit: TBILR is the upper word
    };
    for (const auto& c : cases) {
        GpTimer t{c.width, 1, clock, irq};
        set_up(t, c.cfg, 0x2, c.tailr);
        t.write(GpTimer::TAPR, c.tapr, 4);
        t.write(GpTimer::TBILR, c.tbilr, 4);
        EXPECT_EQ(t.period_a(), c.period) << t.name() << " cfg " << c.cfg << " load " << c.tailr;
    }
}

TEST_F(TimerTest, PeriodicTimeOutsRaiseTheFlagAndLineUntilCleared) {
    GpTimer t{W::Narrow, 1, clock, irq};
    set_up(t, 0x4, 0x2, 16'000);
    run_for(50'000);
    EXPECT_EQ(ris(t), 0u);  // stopped after set-up: nothing counts

    const Cycle start = clock.now();
    t.write(GpTimer::CTL, 1, 4);
    run_to(start + 16'000);
    EXPECT_EQ(ris(t), 0u);
    run_to(start + 16'001);
    EXPECT_EQ(ris(t), 1u);
    EXPECT_EQ(t.read(GpTimer::MIS, 4), 1u);
    EXPECT_TRUE(irq.level(21));

    t.write(GpTimer::ICR, 1, 4);
    EXPECT_EQ(ris(t), 0u);
    EXPECT_FALSE(irq.level(21));
    run_to(start + 3 * 16'001);
    EXPECT_EQ(t.timeouts_a(), 3u);
    EXPECT_TRUE(t.counting_a());
    EXPECT_EQ(t.read(GpTimer::CTL, 4), 1u);
}

TEST_F(TimerTest, MaskedTimeOutSetsOnlyTheRawFlag) {
    GpTimer t{W::Narrow, 3, clock, irq};
    set_up(t, 0x0, 0x2, 100, /*imr=*/0);
    t.write(GpTimer::CTL, 1, 4);
    run_for(101);
    EXPECT_EQ(ris(t), 1u);
    EXPECT_EQ(t.read(GpTimer::MIS, 4), 0u);
    EXPECT_FALSE(irq.level(35));
    t.write(GpTimer::IMR, 1, 4);  // unmasking a set flag raises the line
    EXPECT_TRUE(irq.level(35));
}

TEST_F(TimerTest, OneShotDelayTimesOutOnceAndClearsTaen) {
    // The LCD delay: stop, split, one-shot, load 26240, run with stall.
    GpTimer t{W::Narrow, 0, clock, irq};
    set_up(t, 0x4, 0x1, 26'240, /*imr=*/0);
    const Cycle start = clock.now();
    t.write(GpTimer::CTL, GpTimer::CTL_TAEN | GpTimer::CTL_TASTALL, 4);
    run_to(start + 26'240);
    EXPECT_EQ(ris(t), 0u);
    run_to(start + 26'241);
    EXPECT_EQ(ris(t), 1u);
    EXPECT_EQ(t.read(GpTimer::CTL, 4), GpTimer::CTL_TASTALL);
    EXPECT_FALSE(t.counting_a());
    t.write(GpTimer::ICR, 1, 4);
    run_for(100'000);
    EXPECT_EQ(ris(t), 0u);
    EXPECT_EQ(t.timeouts_a(), 1u);
}

TEST_F(TimerTest, CounterValueIsComputedFromTheClock) {
    GpTimer t{W::Narrow, 2, clock, irq};
    set_up(t, 0x0, 0x2, 1'000);
    t.write(GpTimer::CTL, 1, 4);
    EXPECT_EQ(t.read(GpTimer::TAV, 4), 1'000u);
    run_for(250);
    EXPECT_EQ(t.read(GpTimer::TAV, 4), 750u);
    EXPECT_EQ(t.read(GpTimer::TAR, 4), 750u);
    run_for(751);  // one time-out, reloaded
    EXPECT_EQ(t.read(GpTimer::TAV, 4), 1'000u);
    run_for(10);
    t.write(GpTimer::CTL, 0, 4);
    run_for(500);
    EXPECT_EQ(t.read(GpTimer::TAV, 4), 990u);  // stopped: the value holds
}

TEST_F(TimerTest, CountingUpRunsFromZeroToTheLoad) {
    GpTimer t{W::Narrow, 3, clock, irq};
    set_up(t, 0x0, 0x2 | 0x10, 1'000);  // periodic, TACDIR
    t.write(GpTimer::CTL, 1, 4);
    EXPECT_EQ(t.read(GpTimer::TAV, 4), 0u);
    run_for(250);
    EXPECT_EQ(t.read(GpTimer::TAV, 4), 250u);
    run_for(750);
    EXPECT_EQ(t.timeouts_a(), 0u);
    run_for(1);  // load + 1 clocks
    EXPECT_EQ(t.timeouts_a(), 1u);
    EXPECT_EQ(t.read(GpTimer::TAV, 4), 0u);
}

TEST_F(TimerTest, EnableStartsAFullPeriodAndRewritingTaenKeepsCounting) {
    GpTimer t{W::Narrow, 2, clock, irq};
    set_up(t, 0x0, 0x2, 999);
    t.write(GpTimer::CTL, 1, 4);
    run_for(600);
    t.write(GpTimer::CTL, 1, 4);  // already running: no restart
    run_for(400);
    EXPECT_EQ(t.timeouts_a(), 1u);
    run_for(300);
    t.write(GpTimer::CTL, 0, 4);
    const Cycle restart = clock.now();
    t.write(GpTimer::CTL, 1, 4);  // 0 -> 1: a whole new period
    run_to(restart + 999);
    EXPECT_EQ(t.timeouts_a(), 1u);
    run_to(restart + 1'000);
    EXPECT_EQ(t.timeouts_a(), 2u);
}

TEST_F(TimerTest, IntervalWriteWhileCountingReloadsUnlessDeferred) {
    GpTimer now_t{W::Narrow, 4, clock, irq};
    GpTimer deferred{W::Narrow, 5, clock, irq};
    set_up(now_t, 0x0, 0x2, 1'000);
    set_up(deferred, 0x0, 0x2 | 0x100, 1'000);  // TAILD: load at the next time-out
    now_t.write(GpTimer::CTL, 1, 4);
    deferred.write(GpTimer::CTL, 1, 4);
    run_for(100);
    now_t.write(GpTimer::TAILR, 50, 4);
    deferred.write(GpTimer::TAILR, 50, 4);
    run_for(51);
    EXPECT_EQ(now_t.timeouts_a(), 1u);
    EXPECT_EQ(deferred.timeouts_a(), 0u);
    run_to(1'001);
    EXPECT_EQ(deferred.timeouts_a(), 1u);
    run_to(1'001 + 51);
    EXPECT_EQ(deferred.timeouts_a(), 2u);
}

TEST_F(TimerTest, SplitTimerBHasItsOwnEnableFlagAndLine) {
    GpTimer t{W::Wide, 1, clock, irq};
    set_up(t, 0x4, 0x2, 1'000, GpTimer::INT_TATO | GpTimer::INT_TBTO);
    t.write(GpTimer::TBMR, 0x1, 4);
    t.write(GpTimer::TBILR, 300, 4);
    t.write(GpTimer::CTL, GpTimer::CTL_TBEN, 4);
    run_for(301);
    EXPECT_EQ(ris(t), GpTimer::INT_TBTO);
    EXPECT_TRUE(irq.level(97));
    EXPECT_FALSE(irq.level(96));
    EXPECT_FALSE(t.counting_a());

    // Unsplit, TBEN does not start anything of its own.
    GpTimer whole{W::Narrow, 4, clock, irq};
    set_up(whole, 0x0, 0x2, 1'000);
    whole.write(GpTimer::CTL, 0x101, 4);
    EXPECT_TRUE(whole.counting_a());
    EXPECT_FALSE(whole.counting_b());
}

// A core runs due events at its next instruction boundary, a few cycles late; the time-outs must
// still come every load + 1 clocks, not every load + 1 + lateness.
TEST_F(TimerTest, LateDispatchDoesNotStretchThePeriod) {
    GpTimer t{W::Narrow, 1, clock, irq};
    set_up(t, 0x4, 0x2, 999);
    t.write(GpTimer::CTL, 1, 4);
    while (clock.now() < 100 * 1'000 + 3) {  // the core moves 7 cycles an instruction
        clock.set_now(clock.now() + 7);
        clock.run_due();
    }
    EXPECT_EQ(t.timeouts_a(), 100u);
    EXPECT_EQ(t.read(GpTimer::TAV, 4), 999u - (clock.now() - 100'000));  // counted from the due cycle
}

TEST(TimerNumbers, BasesAndInterruptsOfEachBlock) {
    const std::uint32_t wide_bases[6] = {0x40036000, 0x40037000, 0x4004C000, 0x4004D000, 0x4004E000, 0x4004F000};
    const int narrow_irq[6] = {19, 21, 23, 35, 70, 92};
    for (int n = 0; n < 6; ++n) {
        EXPECT_EQ(GpTimer::base_of(W::Narrow, n), 0x40030000u + 0x1000u * n);
        EXPECT_EQ(GpTimer::base_of(W::Wide, n), wide_bases[n]);
        EXPECT_EQ(GpTimer::irq_a_of(W::Narrow, n), narrow_irq[n]);
        EXPECT_EQ(GpTimer::irq_a_of(W::Wide, n), 94 + 2 * n);
    }
}

}  // namespace
}  // namespace vboard
