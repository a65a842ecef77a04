// Our core's data watchpoints and its architectural fault handling, on a bare core (memory and
// NVIC only) with small hand-assembled programs.
#include <gtest/gtest.h>

#include <vector>

#include "armv7m/nvic.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/exception_model.hpp"
#include "cpu/m4_core.hpp"

namespace {

using namespace vboard;

struct WatchRig {
    Bus bus;
    Scheduler clock;
    Nvic nvic;
    ExceptionModel exceptions{nvic, bus, clock};
    M4Core core{bus, clock, exceptions};

    // Code at 0x100; vector 3 (hard fault) at 0x200, where a B . waits.
    explicit WatchRig(const std::vector<std::uint16_t>& code, std::uint32_t ccr = 0x200) {
        bus.map(kScsBase, kScsSize, nvic);
        bus.write(0xE000ED14, 4, ccr);  // CCR: UNALIGN_TRP bit 3, DIV_0_TRP bit 4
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
        WatchRig rig(kStoreLoop);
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
    WatchRig rig({0xF240, 0x0100, 0xF2C3, 0x0100, 0x6808, 0xBF00});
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
    WatchRig rig({0xF240, 0x0100, 0xF2C3, 0x0100, 0x6808, 0xBF00});
    EXPECT_EQ(rig.core.run(1000), StopReason::Fault);
    ASSERT_TRUE(rig.core.fault());
    EXPECT_EQ(rig.core.fault()->kind, FaultKind::BusFault);
    EXPECT_EQ(rig.core.fault()->pc, 0x108u);
    EXPECT_EQ(rig.core.fault()->address, 0x30000000u);
    EXPECT_EQ(rig.core.reg(Reg::XPSR) & 0x1FF, 0u);  // no exception was taken
}

// Which accesses fault on alignment and division by zero, by the CCR trap bits.
TEST(M4Faults, AlignmentAndDivideTrapsFollowTheArchitecture) {
    constexpr std::uint32_t kPlain = 0x200, kUnalignTrp = 0x208, kDiv0Trp = 0x210;
    // movw r1, #lo; movt r1, #0x2000; then the instruction at 0x108
    auto at = [](std::uint32_t lo, std::vector<std::uint16_t> tail) {
        std::vector<std::uint16_t> c = {static_cast<std::uint16_t>(0xF240 | ((lo >> 12) & 15)),
                                        static_cast<std::uint16_t>((((lo >> 8) & 7) << 12) | (1 << 8) | (lo & 0xFF)),
                                        0xF2C2, 0x0100};
        c.insert(c.end(), tail.begin(), tail.end());
        c.push_back(0xBF00);
        c.push_back(0xE7FE);
        return c;
    };
    struct Case {
        const char* name;
        std::vector<std::uint16_t> code;
        std::uint32_t ccr;
        FaultKind kind;  // None: runs on to the final B .
    };
    const Case cases[] = {
        {"unaligned ldr, no trap", at(0x101, {0x6808}), kPlain, FaultKind::None},
        {"unaligned ldr, UNALIGN_TRP", at(0x101, {0x6808}), kUnalignTrp, FaultKind::Unaligned},
        {"unaligned ldrh, UNALIGN_TRP", at(0x101, {0x8808}), kUnalignTrp, FaultKind::Unaligned},
        {"unaligned ldrb never faults", at(0x101, {0x7808}), kUnalignTrp, FaultKind::None},
        {"unaligned ldm always faults", at(0x102, {0xC905}), kPlain, FaultKind::Unaligned},
        {"unaligned ldrd always faults", at(0x102, {0xE9D1, 0x0200}), kPlain, FaultKind::Unaligned},
        {"unaligned ldrex always faults", at(0x102, {0xE851, 0x0F00}), kPlain, FaultKind::Unaligned},
        {"sdiv by zero, no trap", at(0x100, {0x2005, 0x2100, 0xFB90, 0xF2F1}), kPlain, FaultKind::None},
        {"sdiv by zero, DIV_0_TRP", at(0x100, {0x2005, 0x2100, 0xFB90, 0xF2F1}), kDiv0Trp, FaultKind::DivideByZero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchRig rig(c.code, c.ccr);
        const StopReason r = rig.core.run(1000);
        if (c.kind == FaultKind::None) {
            EXPECT_EQ(r, StopReason::Limit);
            EXPECT_FALSE(rig.core.fault());
        } else {
            EXPECT_EQ(r, StopReason::Fault);
            ASSERT_TRUE(rig.core.fault());
            EXPECT_EQ(rig.core.fault()->kind, c.kind);
            EXPECT_GE(rig.core.fault()->pc, 0x108u);
        }
    }
    // Without the trap a division by zero gives 0.
    WatchRig rig(at(0x100, {0x2005, 0x2100, 0xFB90, 0xF2F1}));
    rig.core.run(1000);
    EXPECT_EQ(rig.core.reg(Reg::R2), 0u);
}

}  // namespace
