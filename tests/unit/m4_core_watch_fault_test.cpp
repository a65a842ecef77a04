// Our core's data watchpoints and its architectural fault handling, on a bare core (memory and
// NVIC only) with small hand-assembled programs.
#include <gtest/gtest.h>

#include <vector>

#include "chip/nvic.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/exception_model.hpp"
#include "cpu/m4_core.hpp"

namespace {

using namespace vboard;

struct Rig {
    Bus bus;
    Scheduler clock;
    Nvic nvic;
    ExceptionModel exceptions{nvic, bus, clock};
    M4Core core{bus, clock, exceptions};

    // Code at 0x100; vector 3 (hard fault) at 0x200, where a B . waits.
    explicit Rig(const std::vector<std::uint16_t>& code) {
        bus.map(kScsBase, kScsSize, nvic);
        std::uint32_t vectors[16] = {kSramBase + kSramSize, 0x101};
        for (int i = 2; i < 16; ++i) vectors[i] = 0x201;
        bus.poke(0, vectors, sizeof vectors);
        bus.poke(0x100, code.data(), code.size() * 2);
        const std::uint16_t spin = 0xE7FE;
        bus.poke(0x200, &spin, 2);
        core.reset();
    }
};

// movw r1, #0x100; movt r1, #0x2000; adds r0, #1; str r0, [r1, #4]; ldr r2, [r1]; b 108
const std::vector<std::uint16_t> kStoreLoop = {0xF240, 0x1100, 0xF2C2, 0x0100, 0x3001, 0x6048, 0x680A, 0xE7FB};

TEST(M4Watchpoints, StopRightAfterTheAccessOfTheWatchedKind) {
    struct Case {
        std::uint32_t addr, len;
        WatchKind kind;
        bool write;
        std::uint32_t pc_of_access;
    };
    const Case cases[] = {
        {0x20000104, 4, WatchKind::Write, true, 0x10A},   // the str
        {0x20000106, 1, WatchKind::Write, true, 0x10A},   // one byte inside the stored word
        {0x20000100, 4, WatchKind::Read, false, 0x10C},   // the ldr
        {0x20000100, 8, WatchKind::Access, true, 0x10A},  // both: the str comes first
    };
    for (const Case& c : cases) {
        Rig rig(kStoreLoop);
        ASSERT_TRUE(rig.core.add_watchpoint(c.addr, c.len, c.kind));
        EXPECT_EQ(rig.core.run(1000), StopReason::Watchpoint);
        ASSERT_TRUE(rig.core.watch_hit());
        EXPECT_EQ(rig.core.watch_hit()->pc, c.pc_of_access);
        EXPECT_EQ(rig.core.watch_hit()->write, c.write);
        EXPECT_EQ(rig.core.reg(Reg::PC), c.pc_of_access + 2);  // the access completed
        EXPECT_EQ(rig.core.reg(Reg::R0), 1u);
        rig.core.remove_watchpoint(c.addr, c.len, c.kind);
        EXPECT_EQ(rig.core.run(rig.clock.now() + 1000), StopReason::Limit);
    }
}

TEST(M4Faults, ArchitecturalHandlingEscalatesABusFaultToTheHardFaultHandler) {
    // movw r1, #0; movt r1, #0x3000; ldr r0, [r1]  (nothing answers at 0x30000000)
    Rig rig({0xF240, 0x0100, 0xF2C3, 0x0100, 0x6808, 0xBF00});
    rig.core.set_fault_handling(FaultHandling::Architectural);
    const StopReason r = rig.core.run(1000);
    // The configurable faults are off, so the bus fault becomes a hard fault; its handler is
    // the B . at 0x200, where the core stops with a report.
    EXPECT_EQ(r, StopReason::Fault);
    ASSERT_TRUE(rig.core.fault());
    EXPECT_EQ(rig.core.fault()->kind, FaultKind::DefaultHandler);
    EXPECT_EQ(rig.core.fault()->pc, 0x200u);
    EXPECT_EQ(rig.core.reg(Reg::XPSR) & 0x1FF, 3u);
    ASSERT_TRUE(rig.core.last_raised_fault());
    EXPECT_EQ(rig.core.last_raised_fault()->kind, FaultKind::BusFault);
    EXPECT_EQ(rig.core.last_raised_fault()->address, 0x30000000u);
    // The stacked return address is the faulting load.
    std::uint32_t stacked_pc = 0;
    rig.bus.peek(rig.core.reg(Reg::SP) + 24, &stacked_pc, 4);
    EXPECT_EQ(stacked_pc, 0x108u);
}

TEST(M4Faults, StopHandlingEndsTheRunAtTheFaultingInstruction) {
    Rig rig({0xF240, 0x0100, 0xF2C3, 0x0100, 0x6808, 0xBF00});
    EXPECT_EQ(rig.core.run(1000), StopReason::Fault);
    ASSERT_TRUE(rig.core.fault());
    EXPECT_EQ(rig.core.fault()->kind, FaultKind::BusFault);
    EXPECT_EQ(rig.core.fault()->pc, 0x108u);
    EXPECT_EQ(rig.core.fault()->address, 0x30000000u);
    EXPECT_EQ(rig.core.reg(Reg::XPSR) & 0x1FF, 0u);  // no exception was taken
}

}  // namespace
