// The controller's serial-port driver, called by symbol in the real Sudora image, against the
// UART model's timing: one byte a frame, the holding register, a byte received while the port
// sends, and the overrun of a late reader. Run on the own core, whose idle-loop skipping must
// not skip a polling loop past the flag change it waits for. The start-up is not run: each test sets up UART0.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "board/sudora_board.hpp"
#include "board_images.hpp"
#include "chip/uart.hpp"
#include "parts/operator_terminal.hpp"

namespace {

using vboard::SudoraBoard;
using vboard::BoardOptions;
using vboard::Cycle;

constexpr std::uint32_t kScratch = 0x20007000;  // SRAM well above the image's data and stack
constexpr Cycle kFrame = 1390;                  // 10 bits of 139 clocks at 8 + 44/64

class SudoraUartDriver : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sudora_test::image_exists(sudora_test::kSudora)) GTEST_SKIP() << "image not built";
        board.load_elf(sudora_test::image_path(sudora_test::kSudora));
        ASSERT_EQ(board.call("UART_init", {0}).r0, 0u);
        ASSERT_EQ(board.chip().uart(0).frame_cycles(), kFrame);
    }
    vboard::CallResult write_byte(std::uint8_t b) {
        board.bus().poke(kScratch, &b, 1);
        return board.call("UART_write", {0, kScratch});
    }
    // What a receive handler does: look at RXFE, take UARTDR. The driver's UART_read has no
    // caller in the controller, so the linker leaves it out of the image.
    std::optional<std::uint32_t> take_received() {
        std::uint32_t fr = 0, dr = 0;
        EXPECT_EQ(board.bus().read(vboard::Uart::base_of(0) + vboard::Uart::FR, 4, fr), vboard::AccessResult::Ok);
        if (fr & vboard::Uart::FR_RXFE) return std::nullopt;
        EXPECT_EQ(board.bus().read(vboard::Uart::base_of(0) + vboard::Uart::DR, 4, dr), vboard::AccessResult::Ok);
        return dr;
    }
    SudoraBoard board{BoardOptions{.core = "m4"}};
};

TEST_F(SudoraUartDriver, ThirdWriteWaitsForTheFirstFrameAndBytesLeaveAFrameApart) {
    const auto first = write_byte('a');   // straight into the shift register
    const auto second = write_byte('b');  // into the holding register
    const auto third = write_byte('c');   // waits until 'a' is out and 'b' moves on
    EXPECT_EQ(first.r0, 0u);
    EXPECT_LT(first.cycles, 300u);
    EXPECT_LT(second.cycles, 300u);
    EXPECT_GT(third.cycles, kFrame - first.cycles - second.cycles - 300);
    EXPECT_LT(third.cycles, kFrame + 300);

    board.clock().advance_to(board.now() + 4 * kFrame);
    EXPECT_EQ(board.terminal().received(), "abc");
    const auto tx = board.events().of_type("console_tx");
    ASSERT_EQ(tx.size(), 3u);
    for (std::size_t i = 1; i < tx.size(); ++i)
        EXPECT_NEAR(double(tx[i].cycle - tx[i - 1].cycle), double(kFrame), 8.0) << i;
    EXPECT_EQ(board.chip().uart(0).tx_writes_lost(), 0u);
}

TEST_F(SudoraUartDriver, ByteReceivedWhileThePortSendsStaysForItsReader) {
    EXPECT_EQ(take_received(), std::nullopt);
    board.terminal().type("z");
    for (char c : {'1', '2', '3'}) EXPECT_EQ(write_byte(static_cast<std::uint8_t>(c)).r0, 0u);  // over a frame
    EXPECT_EQ(take_received(), std::optional<std::uint32_t>{'z'}) << "UART_write must not read UARTDR";
    EXPECT_EQ(take_received(), std::nullopt);
}

TEST_F(SudoraUartDriver, LateReaderLosesTheSecondByteToAnOverrun) {
    board.terminal().type("xy");
    board.clock().advance_to(board.now() + 3 * kFrame);  // time passes, the core stays put
    EXPECT_EQ(board.chip().uart(0).overruns(), 1u);
    EXPECT_EQ(take_received(), std::optional<std::uint32_t>{'x'});
    EXPECT_EQ(take_received(), std::nullopt);
    EXPECT_EQ(board.events().of_type("uart_overrun").size(), 1u);
}

}  // namespace
