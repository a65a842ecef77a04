// Our own core on the real images: in lockstep with the Unicorn core (same instructions, same
// registers at every sample point over the first millions of instructions), and with the
// idle-loop skip on and off (the same run to the cycle: events, clock, registers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "board/sudora_board.hpp"
#include "board_images.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_layout.hpp"
#include "cpu/m4_core.hpp"

namespace {

using namespace vboard;
using sudora_test::image_path;

M4Core& m4_of(SudoraBoard& b) { return dynamic_cast<M4Core&>(b.cpu()); }

std::string hex(std::uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

// Every register the two cores must agree on; empty when they do.
std::string register_diff(SudoraBoard& a, SudoraBoard& b) {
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
    SudoraBoard uni(BoardOptions{.core = "unicorn"});
    SudoraBoard own(BoardOptions{.core = "m4"});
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

// Runs two boards side by side in slices and fails at the first slice after which their clocks,
// instruction counts or registers differ.
void run_alike(SudoraBoard& a, SudoraBoard& b, Cycle cycles, Cycle slice) {
    for (Cycle done = 0; done < cycles; done += slice) {
        a.run_for(slice);
        b.run_for(slice);
        ASSERT_EQ(a.now(), b.now()) << "in " << a.describe(a.cpu().reg(Reg::PC)) << " and "
                                    << b.describe(b.cpu().reg(Reg::PC));
        ASSERT_EQ(a.cpu().instructions_retired(), b.cpu().instructions_retired())
            << "at cycle " << a.now() << " in " << a.describe(a.cpu().reg(Reg::PC));
        ASSERT_EQ(register_diff(a, b), "") << "at cycle " << a.now() << " in " << a.describe(a.cpu().reg(Reg::PC));
    }
}

// The same events at the same cycles, and some of them.
void expect_same_events(SudoraBoard& a, SudoraBoard& b) {
    const auto& x = a.events().events();
    const auto& y = b.events().events();
    ASSERT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(x[i].cycle, y[i].cycle) << "event " << i << " " << x[i].type;
        ASSERT_EQ(x[i].type, y[i].type) << "event " << i;
        ASSERT_EQ(x[i].fields, y[i].fields) << "event " << i;
    }
    EXPECT_GT(x.size(), 10u);  // the run did something to compare
}

// The idle-loop skip must not change anything but the wall-clock time: the same registers and
// instruction count at every sample point, the same events at the same cycles. The controller's
// main loop never idles (it steps its duties and the modem link every pass); its serial driver's
// wait for a free transmitter does, so three bytes written back to back end the comparison.
TEST(M4IdleSkip, TheControllerRunsTheSameToTheCycleWithAndWithoutIt) {
    if (!sudora_test::image_exists(sudora_test::kSudora)) GTEST_SKIP() << "Sudora not built";
    SudoraBoard skip(BoardOptions{.core = "m4"});
    SudoraBoard spin(BoardOptions{.core = "m4"});
    m4_of(spin).set_idle_skip(false);
    for (SudoraBoard* b : {&skip, &spin}) b->load_elf(image_path(sudora_test::kSudora));
    run_alike(skip, spin, cycles_from_seconds(0.5), 97);
    skip.terminal().type("settimer 5\r");
    spin.terminal().type("settimer 5\r");
    run_alike(skip, spin, cycles_from_seconds(1.5), 97);
    constexpr std::uint32_t kScratchByte = 0x20007000;
    for (const std::uint8_t b : {'a', 'b', 'c'}) {
        for (SudoraBoard* board : {&skip, &spin}) {
            board->bus().poke(kScratchByte, &b, 1);
            board->call("UART_write", {5, kScratchByte});
        }
        ASSERT_EQ(skip.now(), spin.now());
        ASSERT_EQ(skip.cpu().instructions_retired(), spin.cpu().instructions_retired());
    }
    expect_same_events(skip, spin);
    EXPECT_EQ(m4_of(spin).idle_cycles_skipped(), 0u);
    EXPECT_GT(m4_of(skip).idle_cycles_skipped(), 0u);
    std::printf("idle-loop skip jumped %llu of %llu cycles\n",
                static_cast<unsigned long long>(m4_of(skip).idle_cycles_skipped()),
                static_cast<unsigned long long>(skip.now()));
}

// Blocks translated to host code must run the controller exactly as the interpreter runs them:
// start-up, console lines, a wash with the motor, the modem and the LCD, compared at sample points
// that fall anywhere inside blocks, and the memory at the end. Also with less room for
// translations than the run needs (about 490 KB of host code): it runs full several times, and
// every translation is dropped and made anew while the controller runs.
class M4Translation : public ::testing::TestWithParam<std::size_t> {};

TEST_P(M4Translation, TheControllerRunsTheSameToTheCycleTranslatedAndInterpreted) {
    if (!sudora_test::image_exists(sudora_test::kSudora)) GTEST_SKIP() << "Sudora not built";
    SudoraBoard translated(BoardOptions{.core = "m4"});
    SudoraBoard interpreted(BoardOptions{.core = "m4"});
    if (!m4_of(translated).translating()) GTEST_SKIP() << "this host runs no translated code";
    m4_of(translated).set_translation(true, GetParam());
    m4_of(interpreted).set_translation(false);
    ASSERT_FALSE(m4_of(interpreted).translating());
    for (SudoraBoard* b : {&translated, &interpreted}) b->load_elf(image_path(sudora_test::kSudora));
    // Start-up, with its modem dialogue, until the controller takes lines.
    for (int i = 0; i < 100 && translated.read_u32("mode") == 0; ++i)
        run_alike(translated, interpreted, cycles_from_seconds(0.1), 997);
    ASSERT_NE(translated.read_u32("mode"), 0u) << "the controller did not start up";
    for (const char* line : {"settimer 5\r", "loaddt\r", "door close\r", "start\r"}) {
        translated.terminal().type(line);
        interpreted.terminal().type(line);
        run_alike(translated, interpreted, cycles_from_seconds(0.3), 997);
    }
    ASSERT_EQ(translated.read_u32("state", sudora_test::layout::kStateRunState), 1u) << "the wash did not start";
    run_alike(translated, interpreted, cycles_from_seconds(2.0), 1009);
    expect_same_events(translated, interpreted);
    const std::uint8_t* x = translated.bus().sram();
    const std::uint8_t* y = interpreted.bus().sram();
    EXPECT_TRUE(std::equal(x, x + kSramSize, y)) << "SRAM differs after the run";
    std::printf("translated code %zu bytes, room refilled %llu times\n", m4_of(translated).translated_code_bytes(),
                static_cast<unsigned long long>(m4_of(translated).translation_refills()));
    if (GetParam() < m4::BlockTranslator::kDefaultCodeBytes) {
        EXPECT_GT(m4_of(translated).translation_refills(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(CodeSpace, M4Translation,
                         ::testing::Values(m4::BlockTranslator::kDefaultCodeBytes, std::size_t{256} << 10),
                         [](const ::testing::TestParamInfo<std::size_t>& i) {
                             return i.param < m4::BlockTranslator::kDefaultCodeBytes ? std::string("Small")
                                                                                  : std::string("Default");
                         });

}  // namespace

// A call made while the board stands inside an IT block runs the function outside it, and the
// block goes on where it was afterwards (the controller's frames and digits are full of them).
TEST(M4Call, ACallFromInsideAnItBlockRunsTheFunctionOutsideIt) {
    if (!sudora_test::image_exists(sudora_test::kSudora)) GTEST_SKIP() << "Sudora not built";
    for (const char* core : {"m4", "m4-interpreter"}) {
        SCOPED_TRACE(core);
        SudoraBoard board(BoardOptions{.core = core});
        board.load_elf(image_path(sudora_test::kSudora));
        board.run_for(cycles_from_seconds(0.1));
        auto in_it_block = [&] { return (board.cpu().reg(Reg::XPSR) & 0x0600FC00u) != 0; };
        for (int i = 0; i < 200000 && !in_it_block(); ++i) board.run_for(3);
        ASSERT_TRUE(in_it_block()) << "never stopped inside an IT block";
        const std::uint32_t xpsr = board.cpu().reg(Reg::XPSR);
        EXPECT_EQ(board.call("UART_init_status", {0}).r0, 1u);
        EXPECT_EQ(board.call("UART_init_status", {9}).r0, 2u);
        EXPECT_EQ(board.cpu().reg(Reg::XPSR), xpsr) << "the block's state is back";
        board.run_for(cycles_from_seconds(0.5));
        EXPECT_FALSE(board.fault().has_value()) << board.fault()->summary();
    }
}
