// CPSID/CPSIE set and clear the mask they name, on both cores: I is PRIMASK, F is FAULTMASK.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "board/sudora_board.hpp"
#include "armv7m/nvic.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/cores.hpp"
#include "cpu/exception_model.hpp"

namespace vboard {
namespace {

class Cps : public ::testing::TestWithParam<const char*> {};

TEST_P(Cps, EachFormChangesTheMaskItNames) {
    Bus bus;
    Scheduler clock;
    Nvic nvic;
    ExceptionModel exceptions{nvic, bus, clock};
    bus.map(kScsBase, kScsSize, nvic);
    const std::vector<std::uint16_t> code = {
        0xB672,          // 100: cpsid i
        0xF3EF, 0x8010,  // 102: mrs r0, primask
        0xF3EF, 0x8113,  // 106: mrs r1, faultmask
        0xB662,          // 10a: cpsie i
        0xB671,          // 10c: cpsid f
        0xF3EF, 0x8210,  // 10e: mrs r2, primask
        0xF3EF, 0x8313,  // 112: mrs r3, faultmask
        0xB661,          // 116: cpsie f
        0xF3EF, 0x8413,  // 118: mrs r4, faultmask
        0xE7FE,          // 11c: b .
    };
    const std::uint32_t vectors[2] = {kSramBase + kSramSize, 0x101};
    bus.poke(0, vectors, sizeof vectors);
    bus.poke(0x100, code.data(), code.size() * 2);
    auto cpu = make_core(GetParam(), bus, clock, exceptions);
    cpu->reset();
    for (Reg r : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4}) cpu->set_reg(r, 0xAA);
    cpu->run(200);
    EXPECT_EQ(cpu->reg(Reg::PC), 0x11Cu);
    EXPECT_EQ(cpu->reg(Reg::R0), 1u) << "cpsid i sets PRIMASK";
    EXPECT_EQ(cpu->reg(Reg::R1), 0u) << "cpsid i leaves FAULTMASK";
    EXPECT_EQ(cpu->reg(Reg::R2), 0u) << "cpsie i clears PRIMASK; cpsid f leaves it";
    EXPECT_EQ(cpu->reg(Reg::R3), 1u) << "cpsid f sets FAULTMASK";
    EXPECT_EQ(cpu->reg(Reg::R4), 0u) << "cpsie f clears FAULTMASK";
}

INSTANTIATE_TEST_SUITE_P(Cores, Cps, ::testing::Values("m4", "unicorn"));

}  // namespace
}  // namespace vboard
