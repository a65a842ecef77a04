// Our own core on the real images: in lockstep with the Unicorn core (same instructions, same
// registers at every sample point over the first millions of instructions), and with the
// idle-loop skip on and off (the same run to the cycle: events, clock, registers).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "board/board.hpp"
#include "board_images.hpp"
#include "cpu/m4_core.hpp"

namespace {

using namespace vboard;
using sudora_test::image_path;

M4Core& m4_of(Board& b) { return dynamic_cast<M4Core&>(b.cpu()); }

std::string hex(std::uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

// Every register the two cores must agree on; empty when they do.
std::string register_diff(Board& a, Board& b) {
    static const Reg regs[] = {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7, Reg::R8,
                               Reg::R9, Reg::R10, Reg::R11, Reg::R12, Reg::SP, Reg::LR, Reg::PC, Reg::XPSR,
                               Reg::PRIMASK, Reg::BASEPRI};
    std::string d;
    for (Reg r : regs) {
        // xPSR: the flags and the exception number; the IT bits are compared through the PC.
        std::uint32_t x = a.cpu().reg(r), y = b.cpu().reg(r);
        if (r == Reg::XPSR) x &= 0xF80F01FF, y &= 0xF80F01FF;
        if (x != y) d += " reg" + std::to_string(static_cast<int>(r)) + " " + hex(x) + " vs " + hex(y);
    }
    return d;
}

struct LockstepCase {
    const char* image;
    Cycle cycles;  // one cycle per instruction: this many instructions
    Cycle slice;   // registers compared after every slice
    bool modem_replies = false;  // the image talks to the modem within the run
};

class Lockstep : public ::testing::TestWithParam<LockstepCase> {};

TEST_P(Lockstep, OurCoreFollowsUnicornInstructionForInstruction) {
    const LockstepCase c = GetParam();
    if (!sudora_test::image_exists(c.image)) GTEST_SKIP() << c.image << " not built";
    // With the modem on UART5: its receive interrupts arrive inside the IT blocks of the
    // soft-float routines too.
    Board uni(BoardOptions{.core = "unicorn"});
    Board own(BoardOptions{.core = "m4"});
    m4_of(own).set_cycle_model(CycleModel::OnePerInstruction);
    uni.load_elf(image_path(c.image));
    own.load_elf(image_path(c.image));
    std::uint32_t last_pc = 0;
    while (uni.now() < c.cycles) {
        const StopReason ru = uni.run_for(c.slice);
        // Unicorn finishes an IT block before it stops: bring ours to the same cycle.
        const StopReason ro = own.run_for(uni.now() - own.now());
        ASSERT_EQ(uni.now(), own.now());
        ASSERT_EQ(ru, ro) << "at cycle " << uni.now();
        std::string d = register_diff(uni, own);
        if (!d.empty() && (own.cpu().reg(Reg::XPSR) & 0x1FF) != (uni.cpu().reg(Reg::XPSR) & 0x1FF) &&
            (own.cpu().reg(Reg::XPSR) & 0x1FF) != 0) {
            // An exception due at the sample's boundary: ours takes its entry before returning at
            // the limit, Unicorn at the start of its next run. One cycle on, both must be at the
            // same instruction of the handler.
            uni.run_for(1);
            own.run_for(uni.now() - own.now());
            d = register_diff(uni, own);
        }
        ASSERT_EQ(d, "") << "at cycle " << uni.now() << ", in " << uni.describe(uni.cpu().reg(Reg::PC))
                         << " (last agreed at " << uni.describe(last_pc) << ")";
        last_pc = uni.cpu().reg(Reg::PC);
        if (ru != StopReason::Limit) break;
    }
    EXPECT_GE(own.now(), c.cycles);
    EXPECT_EQ(uni.events().events().size(), own.events().events().size());
    // The modem's replies (and so UART5's receive interrupts) fell inside the compared run.
    if (c.modem_replies) {
        EXPECT_FALSE(uni.events().of_type("modem_tx").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Images, Lockstep,
                         ::testing::Values(LockstepCase{sudora_test::kPexlo.c_str(), 5'000'000, 997},
                                           LockstepCase{sudora_test::kSudora.c_str(), 10'000'000, 997, true}),
                         [](const auto& info) { return info.index == 0 ? std::string("Pexlo") : std::string("Sudora"); });

// The idle-loop skip must not change anything but the wall-clock time: the same registers and
// instruction count at every sample point, the same events at the same cycles.
TEST(M4IdleSkip, TheControllerRunsTheSameToTheCycleWithAndWithoutIt) {
    if (!sudora_test::image_exists(sudora_test::kSudora)) GTEST_SKIP() << "Sudora not built";
    Board skip(BoardOptions{.core = "m4"});
    Board spin(BoardOptions{.core = "m4"});
    m4_of(spin).set_idle_skip(false);
    for (Board* b : {&skip, &spin}) b->load_elf(image_path(sudora_test::kSudora));
    auto both = [&](Cycle cycles) {
        for (Cycle done = 0; done < cycles; done += 97) {
            skip.run_for(97);
            spin.run_for(97);
            ASSERT_EQ(skip.now(), spin.now()) << "in " << skip.describe(skip.cpu().reg(Reg::PC)) << " and "
                                              << spin.describe(spin.cpu().reg(Reg::PC));
            ASSERT_EQ(skip.cpu().instructions_retired(), spin.cpu().instructions_retired())
                << "at cycle " << skip.now() << " in " << skip.describe(skip.cpu().reg(Reg::PC));
            ASSERT_EQ(register_diff(skip, spin), "") << "at cycle " << skip.now();
        }
    };
    both(cycles_from_seconds(0.5));
    skip.terminal().type("settimer 5\r");
    spin.terminal().type("settimer 5\r");
    both(cycles_from_seconds(1.5));
    const auto& a = skip.events().events();
    const auto& b = spin.events().events();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].cycle, b[i].cycle) << "event " << i << " " << a[i].type;
        ASSERT_EQ(a[i].type, b[i].type) << "event " << i;
        ASSERT_EQ(a[i].fields, b[i].fields) << "event " << i;
    }
    EXPECT_GT(a.size(), 10u);  // the run did something to compare
    EXPECT_EQ(m4_of(spin).idle_cycles_skipped(), 0u);
    EXPECT_GT(m4_of(skip).idle_cycles_skipped(), 0u);
    std::printf("idle-loop skip jumped %llu of %llu cycles\n",
                static_cast<unsigned long long>(m4_of(skip).idle_cycles_skipped()),
                static_cast<unsigned long long>(skip.now()));
}

}  // namespace
