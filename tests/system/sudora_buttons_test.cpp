// The controller's button set-up (LED_SW_init) on the GPIO and NVIC models, called by symbol in
// the real Sudora image. The core is not run between the steps, so no handler clears a flag:
// the test acknowledges a press the way the button handler does (0x11 to GPIOICR).
#include <gtest/gtest.h>

#include <filesystem>

#include "armv7m/nvic.hpp"
#include "board/sudora_board.hpp"
#include "board_images.hpp"

namespace {

using sudora_test::full_path::kSudora;

constexpr std::uint32_t kPortF = 0x40025000;
constexpr std::uint32_t kMis = kPortF + 0x418;
constexpr std::uint32_t kIcr = kPortF + 0x41C;
constexpr int kPortFIrq = 30;

class SudoraButtons : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSudora)) GTEST_SKIP() << "image not built: " << kSudora;
        board.load_elf(kSudora);
    }
    std::uint32_t mis() {
        std::uint32_t v = 0;
        EXPECT_EQ(board.bus().read(kMis, 4, v), vboard::AccessResult::Ok);
        return v;
    }
    void acknowledge() { EXPECT_EQ(board.bus().write(kIcr, 4, 0x11), vboard::AccessResult::Ok); }
    bool requesting() { return board.chip().nvic().irq_level(kPortFIrq); }

    vboard::SudoraBoard board;
};

TEST_F(SudoraButtons, ArmedButtonsTakeThePressNotTheRelease) {
    board.call("LED_SW_init");
    EXPECT_TRUE(board.chip().nvic().enabled_irq(kPortFIrq));
    EXPECT_EQ(board.chip().nvic().priority(16 + kPortFIrq), 5 << 5);
    EXPECT_EQ(mis(), 0u);

    const struct {
        vboard::PushButton& button;
        std::uint32_t bit;
    } buttons[] = {{board.button_pf0(), 0x01}, {board.button_pf4(), 0x10}};
    for (const auto& b : buttons) {
        b.button.press();
        EXPECT_EQ(mis(), b.bit);
        EXPECT_TRUE(requesting());
        acknowledge();
        EXPECT_FALSE(requesting());
        b.button.release();
        EXPECT_EQ(mis(), 0u) << "a release raises nothing";
        EXPECT_FALSE(requesting());
    }
}

TEST_F(SudoraButtons, ButtonHeldBeforeTheSetUpRaisesNothingUntilTheNextPress) {
    board.button_pf4().press();
    board.call("LED_SW_init");
    EXPECT_EQ(mis(), 0u);
    EXPECT_FALSE(requesting());
    board.button_pf4().release();
    EXPECT_EQ(mis(), 0u);
    board.button_pf4().press();
    EXPECT_EQ(mis(), 0x10u);
    EXPECT_TRUE(requesting());
}

TEST_F(SudoraButtons, TwoPressesBeforeTheHandlerShowTogether) {
    board.call("LED_SW_init");
    board.button_pf0().press();
    board.button_pf4().press();
    EXPECT_EQ(mis(), 0x11u);
    acknowledge();
    EXPECT_EQ(mis(), 0u);
}

}  // namespace
