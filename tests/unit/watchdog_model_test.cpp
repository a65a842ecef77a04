// The WDT0 model on its own clock: counting from WDTLOAD, the interrupt at the first time-out,
// the chip reset at the second, the lock, INTEN that only a reset clears, and STALL while the
// debugger halts the core. The hibernation module's crystal count with a skewed system clock.
// SYSCTL's reset cause.
#include <gtest/gtest.h>

#include "chip/hibernation.hpp"
#include "chip/sysctl.hpp"
#include "chip/watchdog.hpp"
#include "model_fixture.hpp"

namespace vboard {
namespace {

using W = Watchdog;

// Drives the watchdog, hibernation and system control models through their registers and checks
// counts, flags and resets at exact cycles. Time moves through run_for, so each timed expectation
// holds for a precise number of cycles. WatchdogRig ties a watchdog to the fixture's clock,
// interrupt lines and log, and its reset callback only counts resets. Its start writes LOAD before
// CTL, because INTEN sets the count going. The callback keeps the rig's address, so a rig must
// stay where it was built.
struct WatchdogRig : vboard::testing::ModelFixture {
    Watchdog wdt{clock, irq, &log};
    int resets = 0;
    WatchdogRig() { wdt.on_chip_reset([this] { ++resets; }); }
    void start(std::uint32_t load, std::uint32_t ctl) {
        wdt.write(W::LOAD, load, 4);
        wdt.write(W::CTL, ctl, 4);
    }
};

// With LOAD at 1000 the interrupt is due at 400 + 599 + 1 = 1000 cycles and the reset at 2000. The
// single-cycle steps catch either one coming early or late.
TEST(WatchdogModel, InterruptAtTheFirstTimeOutResetAtTheSecond) {
    WatchdogRig r;
    r.start(1000, W::CTL_INTEN | W::CTL_RESEN);
    r.run_for(400);
    EXPECT_EQ(r.wdt.read(W::VALUE, 4), 600u);
    r.run_for(599);
    EXPECT_FALSE(r.irq.level(W::kIrq));
    r.run_for(1);
    EXPECT_TRUE(r.irq.level(W::kIrq)) << "first time-out at LOAD cycles";
    EXPECT_EQ(r.wdt.read(W::RIS, 4), 1u);
    EXPECT_EQ(r.wdt.read(W::MIS, 4), 1u);
    EXPECT_EQ(r.resets, 0);
    r.run_for(999);
    EXPECT_EQ(r.resets, 0);
    r.run_for(1);
    EXPECT_EQ(r.resets, 1) << "the flag still set at the second time-out resets the chip";
}

TEST(WatchdogModel, ClearingTheInterruptReloadsAndHoldsTheResetOff) {
    WatchdogRig r;
    r.start(1000, W::CTL_INTEN | W::CTL_RESEN);
    // Ten feeds 900 cycles apart span 9000 cycles, nine whole periods, without one time-out.
    for (int i = 0; i < 10; ++i) {
        r.run_for(900);
        r.wdt.write(W::ICR, 0, 4);  // fed in time: reloaded, never a time-out
    }
    EXPECT_EQ(r.wdt.timeouts(), 0u);
    r.run_for(1000);  // first time-out
    // The write itself clears the flag, even with the value 0. With the flag still set, the
    // time-out 1000 cycles on would count as the second and reset the chip.
    r.wdt.write(W::ICR, 0, 4);
    EXPECT_FALSE(r.irq.level(W::kIrq));
    r.run_for(1000);  // a first time-out again, not a second
    EXPECT_EQ(r.resets, 0);
    EXPECT_TRUE(r.irq.level(W::kIrq));
}

TEST(WatchdogModel, WithoutResetEnableTheSecondTimeOutOnlyKeepsTheFlag) {
    WatchdogRig r;
    r.start(100, W::CTL_INTEN);
    // The count reloads although nothing clears the flag: 1000 cycles at LOAD 100 make 10
    // time-outs.
    r.run_for(1000);
    EXPECT_EQ(r.resets, 0);
    EXPECT_EQ(r.wdt.timeouts(), 10u);
    EXPECT_TRUE(r.irq.level(W::kIrq));
}

TEST(WatchdogModel, LockedRegistersIgnoreWritesAndIntEnStaysSet) {
    WatchdogRig r;
    r.start(1000, W::CTL_INTEN | W::CTL_RESEN);
    // A value other than kUnlockKey locks, and the three refused writes below share one log entry.
    r.wdt.write(W::LOCK, 0, 4);
    EXPECT_EQ(r.wdt.read(W::LOCK, 4), 1u);
    r.wdt.write(W::LOAD, 50, 4);
    r.wdt.write(W::ICR, 0, 4);
    r.wdt.write(W::CTL, 0, 4);
    EXPECT_EQ(r.wdt.read(W::LOAD, 4), 1000u);
    EXPECT_EQ(r.log.of_type("watchdog_locked_write").size(), 1u) << "noted once";
    // Two periods of 1000 end in one reset, so CTL kept RESEN despite the write of 0.
    r.run_for(2000);
    EXPECT_EQ(r.resets, 1) << "a locked watchdog cannot be fed";

    // A fresh rig that is left unlocked, so that the write to CTL below meets only the rule for
    // INTEN and not the lock.
    WatchdogRig u;
    u.start(1000, W::CTL_INTEN);
    u.wdt.write(W::LOCK, W::kUnlockKey, 4);
    EXPECT_EQ(u.wdt.read(W::LOCK, 4), 0u);
    u.wdt.write(W::CTL, 0, 4);
    EXPECT_EQ(u.wdt.read(W::CTL, 4) & W::CTL_INTEN, W::CTL_INTEN) << "INTEN clears only by reset";
    u.wdt.reset();
    EXPECT_EQ(u.wdt.read(W::CTL, 4), 0u);
    EXPECT_EQ(u.wdt.read(W::LOAD, 4), 0xFFFFFFFFu);
    EXPECT_FALSE(u.wdt.running());
}

TEST(WatchdogModel, StallStopsTheCountOnlyWhileTheCoreIsHalted) {
    for (const bool stall : {false, true}) {
        WatchdogRig r;
        r.start(1000, W::CTL_INTEN | W::CTL_RESEN);
        if (stall) r.wdt.write(W::TEST, W::TEST_STALL, 4);
        r.run_for(300);
        r.wdt.set_core_halted(true);
        // With STALL the count stays at 1000 - 300 = 700. Without it 5300 cycles pass in all, the
        // second time-out falls at 2000, and resets must still be exactly 1 at the end.
        r.run_for(5000);  // the rest of the board's time goes on
        r.wdt.set_core_halted(false);
        if (stall) {
            EXPECT_EQ(r.wdt.read(W::VALUE, 4), 700u);
            EXPECT_EQ(r.wdt.timeouts(), 0u);
        } else {
            EXPECT_EQ(r.resets, 1) << "without STALL it runs on while the core is halted";
        }
    }
}

TEST(HibernationModel, CrystalTicksAgainstTheSystemClock) {
    struct Case {
        double percent;  // the system clock's error
        std::uint64_t cycles;
        std::uint64_t ticks;
    };
    // One second of crystal is 16e6 cycles, 16.8e6 with the system clock 5 % fast, 15.2e6 slow.
    for (const Case c : {Case{0, 16'000'000, 32768}, Case{5, 16'800'000, 32768}, Case{-5, 15'200'000, 32768},
                         Case{0, 488, 0}, Case{0, 489, 1}}) {
        // Only whole ticks count. One tick is 16e6 / 32768 = 488.28 cycles, so 488 cycles give 0
        // and 489 give 1.
        vboard::testing::ModelFixture f;
        Hibernation hib{f.clock};
        // One percent is 10000 ppm, so 5 becomes 50000.
        hib.set_system_clock_error_ppm(static_cast<std::int64_t>(c.percent * 10000));
        hib.write(Hibernation::CTL, Hibernation::CTL_CLK32EN | Hibernation::CTL_RTCEN, 4);
        f.run_for(c.cycles);
        EXPECT_EQ(hib.ticks(), c.ticks) << c.percent << " % after " << c.cycles;
        // RTCC has the whole seconds and RTCSS the ticks left over: 32768 ticks read as 1 and 0.
        EXPECT_EQ(hib.read(Hibernation::RTCC, 4) * 32768ull + hib.read(Hibernation::RTCSS, 4), c.ticks);
    }
    vboard::testing::ModelFixture f;
    Hibernation hib{f.clock};
    f.run_for(1'000'000);
    EXPECT_EQ(hib.ticks(), 0u) << "stopped until both CLK32EN and RTCEN are set";
    hib.write(Hibernation::CTL, Hibernation::CTL_RTCEN, 4);
    f.run_for(1'000'000);
    EXPECT_EQ(hib.ticks(), 0u);
    EXPECT_NE(hib.read(Hibernation::CTL, 4) & Hibernation::CTL_WRC, 0u) << "writes complete at once";
    // Loaded while the count is stopped. After 8e6 cycles, half a second, RTCC is still 7 and
    // RTCSS has reached 32768 / 2 = 16384.
    hib.write(Hibernation::RTCLD, 7, 4);
    hib.write(Hibernation::CTL, Hibernation::CTL_CLK32EN | Hibernation::CTL_RTCEN, 4);
    f.run_for(8'000'000);
    EXPECT_EQ(hib.read(Hibernation::RTCC, 4), 7u);
    EXPECT_EQ(hib.read(Hibernation::RTCSS, 4), 16384u);
}

TEST(SysctlModel, ResetCauseIsStickyUntilWrittenOrPowerOn) {
    Sysctl s;
    s.power_on();
    EXPECT_EQ(s.read(0x05C, 4), resc::kPowerOn);
    // note_reset adds its cause to those already in 0x05C, so both bits are expected after the
    // reset.
    s.note_reset(resc::kWatchdog0);
    s.reset();
    EXPECT_EQ(s.read(0x05C, 4), resc::kPowerOn | resc::kWatchdog0) << "a chip reset keeps the causes";
    s.write(0x05C, 0, 4);
    EXPECT_EQ(s.read(0x05C, 4), 0u);
    s.note_reset(resc::kExternal);
    // Power-on replaces the causes instead of adding to them: the external one noted just before
    // is gone.
    s.power_on();
    EXPECT_EQ(s.read(0x05C, 4), resc::kPowerOn);
    s.write(0x600, 1, 4);
    EXPECT_TRUE(s.clocked(Gate::Watchdog, 0));
    s.write(0x614, 1, 4);
    EXPECT_TRUE(s.clocked(Gate::Hibernation, 0));
}

}  // namespace
}  // namespace vboard
