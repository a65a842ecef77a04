// The shared exception model on a register-only fake core over the real bus and NVIC model:
// the frame it stacks (with the 8-byte realignment), EXC_RETURN values, unstacking, the
// process stack, tail-chaining, the priority decision and fault escalation. The NVIC model's
// level-sensitive lines and its registers are here too, as the decisions depend on them.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "armv7m/nvic.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/exception_model.hpp"

namespace {

using namespace vboard;

// Registers only; SP is MSP or PSP by mode and CONTROL.SPSEL as on the core.
class FakeCore final : public CoreAccess {
public:
    // SP has no value of its own here: it resolves to the MSP or PSP slot on each access, so a
    // change to XPSR or CONTROL moves SP to the other stack without copying anything.
    std::uint32_t reg(Reg r) const override { return r == Reg::SP ? regs_[static_cast<int>(active_sp())] : regs_[idx(r)]; }
    void set_reg(Reg r, std::uint32_t v) override {
        if (r == Reg::SP) r = active_sp();
        regs_[idx(r)] = v;
    }

private:
    static int idx(Reg r) { return static_cast<int>(r); }
    Reg active_sp() const {
        // A non-zero exception number in the low nine bits of XPSR means handler mode, which uses
        // MSP whatever CONTROL says; CONTROL bit 1 counts in thread mode only.
        const bool handler = (regs_[idx(Reg::XPSR)] & 0x1FF) != 0;
        return !handler && (regs_[idx(Reg::CONTROL)] & 2u) ? Reg::PSP : Reg::MSP;
    }
    // Zero-initialised, so a new core starts with PRIMASK, BASEPRI, FAULTMASK and CONTROL clear.
    std::array<std::uint32_t, static_cast<int>(Reg::Count)> regs_{};
};

constexpr std::uint32_t kHandlerBase = 0x1000;  // handler of exception n at 0x1000 + 0x10 n
// The address is without the Thumb bit, as PC holds it after entry; exception 21 gives 0x1150. The
// spacing gives each exception its own address, so PC alone tells which one was entered.
std::uint32_t handler_of(int n) { return kHandlerBase + 0x10u * n; }

// A thread-mode core with a full vector table, built anew for each case so that no active or
// pending state carries over. The exception model is constructed from nvic, bus and clock, so they
// must be declared before it. Tests reach the NVIC registers through nvic directly, by offset, not
// through the bus.
struct Rig {
    Scheduler clock;
    Bus bus;
    Nvic nvic;
    ExceptionModel em{nvic, bus, clock};
    FakeCore core;

    Rig() {
        for (int n = 1; n < exc::Count; ++n) {
            // Bit 0 marks a Thumb handler; entry refuses a vector without it.
            const std::uint32_t v = handler_of(n) | 1u;
            bus.poke(4u * n, &v, 4);
        }
        // Only the Thumb bit is set; exception number 0 means thread mode.
        core.set_reg(Reg::XPSR, 0x01000000);
        core.set_reg(Reg::MSP, 0x20001000);
        core.set_reg(Reg::PC, 0x400);
        // Each register gets a different value (R12 is 0x10C), so a stacked word shows which
        // register it came from.
        for (int r = 0; r <= 12; ++r) core.set_reg(static_cast<Reg>(r), 0x100u + r);
        core.set_reg(Reg::LR, 0x777);
    }
    std::uint32_t word(std::uint32_t a) const {
        std::uint32_t v = 0;
        bus.peek(a, &v, 4);
        return v;
    }
    // n is an interrupt number; the exception number is 16 + n. Priorities sit in the top three
    // bits of their byte: irq(4, 3) writes 0x10 to the enable bank at 0x100 and 0x60 to the byte
    // at 0x404.
    void irq(int n, int level) {  // enable interrupt n at priority level (0-7)
        nvic.write(0x100 + 4 * (n / 32), 1u << (n % 32), 4);
        nvic.write(0x400 + n, static_cast<std::uint32_t>(level) << 5, 1);
    }
    int ipsr() const { return static_cast<int>(core.reg(Reg::XPSR) & 0x1FF); }
};

TEST(ExceptionModel, EntryStacksEightWordsRealignedAndReturnRestoresThem) {
    const struct {
        // The frame is 32 bytes on an 8-byte boundary. 0x20001000 - 0x20 is 0x20000FE0; 0x20000FFC
        // first drops 4 bytes to 0x20000FF8, and the frame then starts at 0x20000FD8.
        std::uint32_t sp, frame;
        bool realigned;
    } cases[] = {{0x20001000, 0x20000FE0, false}, {0x20000FFC, 0x20000FD8, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sp);
        Rig rig;
        rig.core.set_reg(Reg::MSP, c.sp);
        rig.core.set_reg(Reg::XPSR, 0x61000000);  // Z and C flags set
        // enter() is called directly, without exception_to_take(), so interrupt 5 needs no enable
        // or priority. The last argument is the address to return to, stacked as the seventh word.
        ASSERT_GT(rig.em.enter(rig.core, 16 + 5, 0x400), 0);
        EXPECT_EQ(rig.core.reg(Reg::MSP), c.frame);
        // Stacking order from the lowest address: R0 to R3, R12, LR, return address, xPSR. Bit 9
        // of the stacked xPSR records the 4-byte realignment, the only trace of it that the return
        // can go by.
        const std::uint32_t expect[8] = {0x100, 0x101, 0x102, 0x103, 0x10C, 0x777, 0x400,
                                         0x61000000u | (c.realigned ? 1u << 9 : 0u)};
        for (int i = 0; i < 8; ++i) EXPECT_EQ(rig.word(c.frame + 4 * i), expect[i]) << "word " << i;
        EXPECT_EQ(rig.core.reg(Reg::LR), kExcReturnThreadMsp);
        EXPECT_EQ(rig.ipsr(), 21);
        EXPECT_EQ(rig.core.reg(Reg::PC), handler_of(21));
        EXPECT_TRUE(rig.nvic.active(21));

        for (int r = 0; r <= 3; ++r) rig.core.set_reg(static_cast<Reg>(r), 0xDEAD);  // the handler's work
        rig.core.set_reg(Reg::R12, 0xDEAD);
        // The flags are lost, as a handler's own work would lose them, but the exception number
        // stays 21: with 0 there the return would be refused as coming from thread mode.
        rig.core.set_reg(Reg::XPSR, 0x01000015);
        ASSERT_GT(rig.em.exit(rig.core, kExcReturnThreadMsp), 0);
        EXPECT_EQ(rig.core.reg(Reg::MSP), c.sp) << "the realignment is undone";
        EXPECT_EQ(rig.core.reg(Reg::PC), 0x400u);
        // The realignment mark, bit 9, belongs to the stacked word only and must not reach the
        // live XPSR.
        EXPECT_EQ(rig.core.reg(Reg::XPSR), 0x61000000u);
        EXPECT_EQ(rig.core.reg(Reg::R0), 0x100u);
        EXPECT_EQ(rig.core.reg(Reg::R12), 0x10Cu);
        EXPECT_EQ(rig.core.reg(Reg::LR), 0x777u);
        EXPECT_FALSE(rig.nvic.active(21));
    }
}

TEST(ExceptionModel, NestedEntryReturnsToHandlerMode) {
    Rig rig;
    rig.irq(0, 5);
    rig.irq(1, 3);
    ASSERT_GT(rig.em.enter(rig.core, 16, 0x400), 0);
    const std::uint32_t outer_sp = rig.core.reg(Reg::MSP);
    // The return address lies inside the outer handler, as if exception 17 had interrupted it
    // three halfwords in.
    ASSERT_GT(rig.em.enter(rig.core, 17, handler_of(16) + 6), 0);
    EXPECT_EQ(rig.core.reg(Reg::LR), kExcReturnHandler);
    // Execution priority is the raw priority byte, 0x60 here, not the level 3. Both exceptions are
    // active and the more urgent one counts, not the outer one's 0xA0.
    EXPECT_EQ(rig.em.execution_priority(rig.core), 3 << 5);
    ASSERT_GT(rig.em.exit(rig.core, kExcReturnHandler), 0);
    EXPECT_EQ(rig.ipsr(), 16);
    EXPECT_EQ(rig.core.reg(Reg::PC), handler_of(16) + 6);
    EXPECT_EQ(rig.core.reg(Reg::MSP), outer_sp);
    // The first entry left this value in LR and the second stacked it with the rest; without it
    // the outer handler could not return to thread mode.
    EXPECT_EQ(rig.core.reg(Reg::LR), kExcReturnThreadMsp) << "the outer handler's LR is back";
}

TEST(ExceptionModel, ThreadOnTheProcessStack) {
    Rig rig;
    rig.core.set_reg(Reg::PSP, 0x20000800);
    // CONTROL bit 1 (SPSEL) puts thread mode on the process stack.
    rig.core.set_reg(Reg::CONTROL, 2);
    ASSERT_GT(rig.em.enter(rig.core, 16, 0x400), 0);
    EXPECT_EQ(rig.core.reg(Reg::PSP), 0x200007E0u);
    EXPECT_EQ(rig.core.reg(Reg::MSP), 0x20001000u) << "nothing on the main stack";
    EXPECT_EQ(rig.core.reg(Reg::LR), kExcReturnThreadPsp);
    // SP now reads MSP because the exception number is no longer 0.
    EXPECT_EQ(rig.core.reg(Reg::SP), 0x20001000u) << "handlers run on the main stack";
    ASSERT_GT(rig.em.exit(rig.core, kExcReturnThreadPsp), 0);
    EXPECT_EQ(rig.core.reg(Reg::PSP), 0x20000800u);
    // SPSEL has to be set after the return, or thread code would go on using the main stack.
    EXPECT_EQ(rig.core.reg(Reg::CONTROL) & 2u, 2u);
    EXPECT_EQ(rig.core.reg(Reg::SP), 0x20000800u);
}

TEST(ExceptionModel, ReturnTailChainsIntoAWaitingExceptionWithoutUnstacking) {
    Rig rig;
    rig.irq(0, 5);
    rig.irq(1, 5);
    ASSERT_GT(rig.em.enter(rig.core, 16, 0x400), 0);
    const std::uint32_t frame = rig.core.reg(Reg::MSP);
    rig.nvic.set_pending(17);
    EXPECT_EQ(rig.em.exception_to_take(rig.core), 0) << "equal priority waits";
    // A marker: the stacked R0 is 0x100, so unstacking between the two handlers would overwrite
    // it.
    rig.core.set_reg(Reg::R0, 0xBEEF);
    ASSERT_GT(rig.em.exit(rig.core, kExcReturnThreadMsp), 0);
    EXPECT_EQ(rig.ipsr(), 17);
    EXPECT_EQ(rig.core.reg(Reg::PC), handler_of(17));
    EXPECT_EQ(rig.core.reg(Reg::MSP), frame) << "the frame stays stacked";
    EXPECT_EQ(rig.core.reg(Reg::R0), 0xBEEFu) << "no unstacking in between";
    EXPECT_EQ(rig.core.reg(Reg::LR), kExcReturnThreadMsp);
    // The second return finds nothing pending and unstacks the frame that the first entry made, so
    // thread mode resumes at 0x400 with its own R0.
    ASSERT_GT(rig.em.exit(rig.core, kExcReturnThreadMsp), 0);
    EXPECT_EQ(rig.ipsr(), 0);
    EXPECT_EQ(rig.core.reg(Reg::PC), 0x400u);
    EXPECT_EQ(rig.core.reg(Reg::R0), 0x100u);
}

// Each row sets up one state and asks exception_to_take() for its decision; nothing is entered as
// a result. The rows name interrupts, while the expected value is an exception number: interrupt 4
// is 20.
TEST(ExceptionModel, WhatToTakeAtABoundary) {
    struct Pend {
        int irq, level;
    };
    const struct {
        const char* name;
        int active_level;  // -1: thread mode
        std::vector<Pend> pending;
        // basepri is a raw priority byte, not a level: 4 << 5 is 0x80, which holds off level 4 and
        // lets level 3 (0x60) through. 0 masks nothing.
        std::uint32_t primask, basepri, faultmask;
        int expect;  // exception number or 0
    } cases[] = {
        {"thread_takes_anything", -1, {{4, 7}}, 0, 0, 0, 20},
        {"equal_waits", 5, {{4, 5}}, 0, 0, 0, 0},
        {"less_urgent_waits", 5, {{4, 6}}, 0, 0, 0, 0},
        {"more_urgent_preempts", 5, {{4, 3}}, 0, 0, 0, 20},
        {"lowest_number_among_equals", -1, {{9, 5}, {3, 5}, {7, 5}}, 0, 0, 0, 19},
        {"most_urgent_before_lower_number", -1, {{3, 6}, {9, 2}}, 0, 0, 0, 25},
        {"primask_holds_off_level_0", -1, {{4, 0}}, 1, 0, 0, 0},
        {"basepri_holds_off_its_level", -1, {{4, 4}}, 0, 4 << 5, 0, 0},
        {"basepri_lets_more_urgent_through", -1, {{4, 3}}, 0, 4 << 5, 0, 20},
        {"faultmask_holds_off", -1, {{4, 0}}, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Interrupt 0 plays the running handler. Its level is set before entry, and the pending
        // rows use other interrupts so that they do not change it.
        if (c.active_level >= 0) {
            rig.irq(0, c.active_level);
            ASSERT_GT(rig.em.enter(rig.core, 16, 0x400), 0);
        }
        for (const auto& p : c.pending) {
            rig.irq(p.irq, p.level);
            rig.nvic.set_pending(16 + p.irq);
        }
        // The masks are set last, so they bear on the decision alone and not on the entry above.
        rig.core.set_reg(Reg::PRIMASK, c.primask);
        rig.core.set_reg(Reg::BASEPRI, c.basepri);
        rig.core.set_reg(Reg::FAULTMASK, c.faultmask);
        EXPECT_EQ(rig.em.exception_to_take(rig.core), c.expect);
    }
}

// Pending is kept apart from enabled: the request made while the interrupt was disabled is still
// there once irq() enables it.
TEST(ExceptionModel, APendingDisabledInterruptIsNotTaken) {
    Rig rig;
    rig.nvic.set_pending(16 + 4);
    EXPECT_EQ(rig.em.exception_to_take(rig.core), 0);
    rig.irq(4, 5);
    EXPECT_EQ(rig.em.exception_to_take(rig.core), 20);
}

TEST(ExceptionModel, FaultsEscalateToHardFaultAndLockUpInIt) {
    Rig rig;
    // raise_fault() only marks an exception pending and returns true; the entry is a separate
    // step. A false result means that no handler can take the fault, the lock-up case.
    EXPECT_TRUE(rig.em.raise_fault(rig.core, FaultKind::UndefinedInstruction));
    EXPECT_TRUE(rig.nvic.pending(exc::HardFault)) << "the usage fault is not enabled: forced to hard fault";
    EXPECT_NE(rig.nvic.read(0xD2C, 4) & (1u << 30), 0u) << "HFSR.FORCED";
    EXPECT_EQ(rig.em.exception_to_take(rig.core), exc::HardFault);
    ASSERT_GT(rig.em.enter(rig.core, exc::HardFault, 0x400), 0);
    EXPECT_FALSE(rig.em.raise_fault(rig.core, FaultKind::BusFault)) << "a fault in the hard fault handler";
    // With PRIMASK set only NMI and hard fault get through.
    Rig masked;
    masked.core.set_reg(Reg::PRIMASK, 1);
    masked.nvic.set_pending(exc::HardFault);
    EXPECT_EQ(masked.em.exception_to_take(masked.core), exc::HardFault);
}

// Each refused transition returns a negative value and leaves its reason in last_fault(). The
// detail text is compared by a fragment, so that part of the wording is fixed by these rows.
TEST(ExceptionModel, BadTransitionsAreReportedNotPerformed) {
    const struct {
        const char* name;
        std::function<int(Rig&)> act;
        const char* detail;
    } cases[] = {
        {"return_in_thread_mode", [](Rig& r) { return r.em.exit(r.core, kExcReturnThreadMsp); }, "thread mode"},
        {"bad_exc_return",
         [](Rig& r) {
             r.em.enter(r.core, 16, 0x400);
             // Not one of the return values the model supports, although an exception is active
             // and a return is otherwise possible.
             return r.em.exit(r.core, 0xFFFFFFF5);
         },
         "unsupported exception return"},
        {"return_to_handler_with_none_active",
         [](Rig& r) {
             r.em.enter(r.core, 16, 0x400);
             // Exception 16 was entered from thread mode, so once it is finished there is no outer
             // handler to go back to.
             return r.em.exit(r.core, kExcReturnHandler);
         },
         "none left active"},
        {"vector_without_thumb_bit",
         [](Rig& r) {
             const std::uint32_t zero = 0;
             // Overwrites the vector the rig wrote for exception 57 (interrupt 41) with 0, which
             // has bit 0 clear.
             r.bus.poke(4 * 57, &zero, 4);
             return r.em.enter(r.core, 57, 0x400);
         },
         "not a Thumb handler"},
        {"stack_in_nowhere",
         [](Rig& r) {
             // The stack points where no memory is mapped, so writing the frame fails.
             r.core.set_reg(Reg::MSP, 0x30000000);
             return r.em.enter(r.core, 16, 0x400);
         },
         "stacking"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        EXPECT_LT(c.act(rig), 0);
        // Stops the test here if no fault was recorded, since the next line dereferences it.
        ASSERT_NE(rig.em.last_fault(), nullptr);
        EXPECT_NE(rig.em.last_fault()->detail.find(c.detail), std::string::npos) << rig.em.last_fault()->detail;
    }
}

// --- the NVIC model ---

TEST(NvicModel, InterruptLinesAreLevelSensitive) {
    Nvic nvic;
    // set_irq_level() takes the interrupt number; pending(), activate() and deactivate() take the
    // exception number, 46 here.
    const int n = 16 + 30;
    nvic.set_irq_level(30, true);
    EXPECT_TRUE(nvic.pending(n));
    nvic.activate(n);
    EXPECT_FALSE(nvic.pending(n)) << "entry clears pending; an active line does not pend";
    nvic.deactivate(n);
    EXPECT_TRUE(nvic.pending(n)) << "still high after the return: taken again";
    nvic.activate(n);
    nvic.set_irq_level(30, false);
    nvic.deactivate(n);
    EXPECT_FALSE(nvic.pending(n)) << "the handler cleared the flag";
    // A pulse while not active is latched.
    nvic.set_irq_level(30, true);
    nvic.set_irq_level(30, false);
    EXPECT_TRUE(nvic.pending(n));
    // Clearing the pending bit while the line is still high does not stick.
    nvic.set_irq_level(30, true);
    // 0x280 is the clear-pending register of interrupts 0 to 31. It can remove a latched request,
    // but a high line makes the interrupt pending again.
    nvic.write(0x280, 1u << 30, 4);
    EXPECT_TRUE(nvic.pending(n));
    nvic.set_irq_level(30, false);
    // With the line low, the same write takes effect.
    nvic.write(0x280, 1u << 30, 4);
    EXPECT_FALSE(nvic.pending(n));
}

TEST(NvicModel, EnableBanksActOnOnesOnlyAndPrioritiesKeepBits7To5) {
    Nvic nvic;
    nvic.write(0x100, 0x40000000, 4);  // EN0: interrupt 30
    // The second bank starts at interrupt 32, so bit 29 is interrupt 61.
    nvic.write(0x104, 0x20000000, 4);  // EN1: interrupt 61
    nvic.write(0x100, 0x00000000, 4);  // a 0 does nothing
    EXPECT_TRUE(nvic.enabled_irq(30));
    EXPECT_TRUE(nvic.enabled_irq(61));
    EXPECT_EQ(nvic.read(0x100, 4), 0x40000000u);
    nvic.write(0x180, 0x40000000, 4);  // DIS0
    EXPECT_FALSE(nvic.enabled_irq(30));
    EXPECT_TRUE(nvic.enabled_irq(61));

    // PRI7 bits 23:21 hold interrupt 30's priority; a read-modify-write as the firmware does.
    nvic.write(0x41C, (nvic.read(0x41C, 4) & 0xFF00FFFFu) | (5u << 21), 4);
    EXPECT_EQ(nvic.priority(16 + 30), 0xA0);
    nvic.write(0x400 + 61, 0xFF, 1);  // byte access; the low five bits do not exist
    EXPECT_EQ(nvic.priority(16 + 61), 0xE0);
    // Interrupt 61 is the second byte of the word for 60 to 63; its neighbours stay 0.
    EXPECT_EQ(nvic.read(0x43C, 4), 0x0000E000u);
}

TEST(NvicModel, SystemControlRegisters) {
    Nvic nvic;
    nvic.write(0xD04, 1u << 28, 4);  // ICSR.PENDSVSET
    EXPECT_TRUE(nvic.pending(exc::PendSV));
    EXPECT_EQ((nvic.read(0xD04, 4) >> 12) & 0x1FF, static_cast<std::uint32_t>(exc::PendSV)) << "VECTPENDING";
    nvic.write(0xD04, 1u << 27, 4);  // PENDSVCLR
    EXPECT_FALSE(nvic.pending(exc::PendSV));

    // STIR takes an interrupt number, so 5 pends exception 21.
    nvic.write(0xF00, 5, 4);  // STIR
    EXPECT_TRUE(nvic.pending(16 + 5));

    nvic.write(0xD0C, 3u << 8, 4);  // AIRCR without its key: ignored
    EXPECT_EQ(nvic.read(0xD0C, 4), 0xFA050000u);
    // The write key 0x05FA must be in the upper half. It reads back as 0xFA05, so a value that was
    // read cannot be written back as it is.
    nvic.write(0xD0C, 0x05FA0000u | (3u << 8), 4);
    EXPECT_EQ(nvic.read(0xD0C, 4), 0xFA050300u);

    // CP10 and CP11, the floating-point unit's access fields, are bits 23:20; the other bits read
    // as 0.
    nvic.write(0xD88, 0xFFFFFFFF, 4);  // CPACR: only CP10 and CP11 exist
    EXPECT_EQ(nvic.read(0xD88, 4), 0x00F00000u);
    // CPUID, with the Cortex-M4 part number 0xC24 in bits 15:4.
    EXPECT_EQ(nvic.read(0xD00, 4), 0x410FC241u);
}

// The next exception to take, against its definition over every exception number: enabled and
// pending (set pending, or a line held high while not active), the most urgent group priority,
// then sub-priority, then the lowest number. Random states of the enables, pends, lines, active
// exceptions, priorities, PRIGROUP and SHCSR's enables, from a fixed seed.
TEST(NvicModel, TheNextExceptionIsTheMostUrgentEnabledPendingOne) {
    std::mt19937 rng(20270103);
    // Takes the remainder of the raw generator output instead of using a library distribution,
    // whose results may differ between standard libraries; the same seed thus gives the same
    // rounds everywhere.
    const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    for (int round = 0; round < 400; ++round) {
        Nvic nvic;
        nvic.write(0xD0C, 0x05FA0000u | ((rng() % 8) << 8), 4);       // PRIGROUP
        nvic.write(0xD24, (rng() & 7u) << 16, 4);                       // SHCSR: MemManage, BusFault, UsageFault
        for (std::uint32_t b = 0; b < 5; ++b) nvic.write(0x100 + 4 * b, static_cast<std::uint32_t>(rng()), 4);
        // Starts at 4 because reset, NMI and hard fault have fixed priorities. System exceptions
        // have their priority bytes from 0xD18, interrupts from 0x400.
        for (int n = 4; n < exc::Count; ++n) {
            if (n >= exc::FirstIrq) nvic.write(0x400 + (n - exc::FirstIrq), rng() & 0xFF, 1);
            else nvic.write(0xD18 + (n - 4), rng() & 0xFF, 1);
        }
        // The order of steps produces the mixed states: activating clears a pend, a later
        // set_pending() can pend an active exception again, and a line that is raised and then
        // dropped can leave a latched request behind.
        for (int n = 1; n < exc::Count; ++n) {
            const int irq = n - exc::FirstIrq;
            if (irq >= 0 && chance(6)) nvic.set_irq_level(irq, true);
            if (chance(5)) nvic.activate(n);
            if (chance(6)) nvic.set_pending(n);
            if (irq >= 0 && chance(3)) nvic.set_irq_level(irq, false);
        }
        int best = 0;
        for (int n = 1; n < exc::Count; ++n) {
            if (!nvic.enabled(n) || !nvic.pending(n)) continue;
            // The comparisons are strict and n rises, so a full tie keeps the lower number. The
            // test for best == 0 comes first, so that no priority is asked for exception 0.
            const bool first = best == 0 || nvic.group_priority(n) < nvic.group_priority(best) ||
                               (nvic.group_priority(n) == nvic.group_priority(best) &&
                                nvic.sub_priority(n) < nvic.sub_priority(best));
            if (first) best = n;
        }
        // Both sides give 0 when nothing qualifies. Active exceptions do not limit the result:
        // whether the winner may preempt them is decided in exception_to_take().
        ASSERT_EQ(nvic.highest_pending(), best) << "round " << round;
    }
}

}  // namespace
