// The GPIO model's commit register: only the protected pins' commit bits can be cleared, as on
// the chip (JTAG PC0-3, NMI PD7, PF0); every other bit reads 1 and stays committed.
#include <gtest/gtest.h>

#include <cstdint>

#include "board/sudora_board.hpp"
#include "chip/gpio.hpp"

namespace {

using vboard::SudoraBoard;
using vboard::Port;

constexpr std::uint32_t kLock = 0x520, kCommit = 0x524, kDigitalEnable = 0x51C, kKey = 0x4C4F434B;

TEST(GpioCommitModel, OnlyProtectedPinsCommitBitsAreWritable) {
    const struct {
        Port port;
        std::uint8_t protected_pins;
        std::uint8_t den_reset;
    } cases[] = {
        {Port::A, 0x00, 0x00}, {Port::B, 0x00, 0x00}, {Port::C, 0x0F, 0x0F},
        {Port::D, 0x80, 0x00}, {Port::E, 0x00, 0x00}, {Port::F, 0x01, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.port));
        SudoraBoard board;
        auto& gpio = board.chip().gpio(c.port);
        gpio.write(kLock, kKey, 4);
        gpio.write(kCommit, 0x00, 4);  // uncommit whatever can be uncommitted
        EXPECT_EQ(gpio.read(kCommit, 4), std::uint32_t(0xFF & ~c.protected_pins));
        gpio.write(kDigitalEnable, 0xFF, 4);
        EXPECT_EQ(gpio.read(kDigitalEnable, 4), std::uint32_t((0xFF & ~c.protected_pins) | c.den_reset))
            << "an uncommitted pin keeps its digital enable";

        gpio.write(kLock, kKey, 4);
        gpio.write(kCommit, 0xFF, 4);
        EXPECT_EQ(gpio.read(kCommit, 4), 0xFFu);
    }
}

// The demo's Port F set-up commits PF0 alone (GPIOCR <- 0x01): PF1-PF4 must stay committed, so
// its GPIODEN and GPIOPUR writes reach every pin.
TEST(GpioCommitModel, CommittingPF0AloneKeepsTheOtherPinsWritable) {
    SudoraBoard board;
    auto& f = board.chip().gpio(Port::F);
    f.write(kLock, kKey, 4);
    f.write(kCommit, 0x01, 4);
    f.write(kDigitalEnable, 0x1F, 4);
    EXPECT_EQ(f.read(kDigitalEnable, 4), 0x1Fu);
}

}  // namespace
