// The Sudora image on the board's chip and part models: what the LCD module takes and shows
// after power-up, what the seven-segment display shows to the eye, the timers the set-ups leave,
// the console echo through UART0 and the motor drive signal on PD0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.hpp"
#include "board_images.hpp"

namespace {

using vboard::Board;
using vboard::BoardOptions;
using vboard::Cycle;
using vboard::cycles_from_seconds;
using vboard::cycles_from_us;

const std::string kLcd1 = "TMODE:______ DOOR:_____ DET:_ ";
const std::string kLcd2 = "STATUS:________ MODE:_______ ER:_";

class SudoraOnBoard : public testing::Test {
protected:
    void SetUp() override {
        if (!sudora_test::image_exists(sudora_test::kSudora)) GTEST_SKIP() << "image not built";
        board.load_elf(sudora_test::image_path(sudora_test::kSudora));
    }
    // Runs until the first scroll step has shifted the display: start-up is over and the main
    // loop has made its first pass.
    void boot() {
        ASSERT_TRUE(board.run_until(
            [this] {
                for (const auto& w : board.lcd().writes())
                    if (!w.rs && w.value == 0x18) return true;
                return false;
            },
            cycles_from_seconds(30)))
            << (board.fault() ? board.fault()->summary() : "no first scroll within 30 s");
    }
    static BoardOptions fast() {
        BoardOptions o;
        o.core = "m4";
        return o;
    }

    Board board{fast()};
};

TEST_F(SudoraOnBoard, LcdTakesEveryStartUpByteAndEndsInTwoLineMode) {
    boot();
    std::vector<std::uint8_t> redraw = {0x80};
    redraw.insert(redraw.end(), kLcd1.begin(), kLcd1.end());
    redraw.push_back(0xC0);
    redraw.insert(redraw.end(), kLcd2.begin(), kLcd2.end());
    redraw.push_back(0x80);
    std::vector<std::uint8_t> expected = {0x3C, 0x08, 0x01, 0x06, 0x0F};
    expected.insert(expected.end(), redraw.begin(), redraw.end());  // start-up redraw
    expected.insert(expected.end(), redraw.begin(), redraw.end());  // first pass: templates again
    expected.push_back(0x18);

    std::vector<std::uint8_t> taken;
    for (const auto& w : board.lcd().writes()) taken.push_back(w.value);
    EXPECT_EQ(taken, expected);

    const auto& lcd = board.lcd();
    EXPECT_TRUE(lcd.two_line());
    EXPECT_TRUE(lcd.display_on());
    EXPECT_TRUE(lcd.cursor_on());
    EXPECT_TRUE(lcd.blink_on());
    EXPECT_EQ(lcd.address_counter(), 0x00);
    EXPECT_EQ(lcd.shift(), 1);
    EXPECT_EQ(lcd.window_line(0), kLcd1.substr(1, 16));
    EXPECT_EQ(lcd.window_line(1), kLcd2.substr(1, 16));
    for (const auto& v : lcd.violations()) ADD_FAILURE() << "LCD timing violation: " << v.what;
}

TEST_F(SudoraOnBoard, ScrollShiftsOncePerSecondWithoutStrayWrites) {
    boot();
    const auto data_before = board.lcd().data_writes();
    board.run_for(cycles_from_seconds(3.0));
    EXPECT_EQ(board.lcd().shift(), 4);
    // Three redraws, 63 characters each, nothing else written as data.
    EXPECT_EQ(board.lcd().data_writes() - data_before, 3u * 63);
    EXPECT_EQ(board.lcd().window_line(1).substr(0, 12), "US:Idle_____");
    EXPECT_TRUE(board.lcd().violations().empty());
}

TEST_F(SudoraOnBoard, SevenSegmentReadsTheRemainingTimeSteadily) {
    boot();
    board.run_for(cycles_from_seconds(0.1));
    EXPECT_EQ(board.seg7().text(), " 00.0");
    // Over two more seconds, with their LCD redraws crossing the shared bus, the reading holds.
    const auto events_before = board.events().of_type("seg7").size();
    board.run_for(cycles_from_seconds(2.0));
    EXPECT_EQ(board.events().of_type("seg7").size(), events_before);
    EXPECT_EQ(board.seg7().text(), " 00.0");
    const auto p = board.seg7().perceive();
    EXPECT_EQ(p.shown[3], 0) << "position 1000 shows no digit";
}

TEST_F(SudoraOnBoard, TimersAfterStartUp) {
    boot();
    auto& digit = board.timer(1);
    auto& scroll = board.timer(2);
    auto& wash = board.wide_timer(0);
    EXPECT_TRUE(digit.counting_a());
    EXPECT_EQ(digit.period_a(), 16'001u);
    EXPECT_TRUE(scroll.counting_a());
    EXPECT_EQ(scroll.period_a(), 16'000'001u);
    EXPECT_FALSE(wash.counting_a()) << "the wash timer waits for a start";
    EXPECT_EQ(wash.period_a(), 16'000'001u);
    EXPECT_EQ(board.wide_timer(2).period_a(), 480'000'001u);  // upload timer, 30 s

    const auto ticks = digit.timeouts_a();
    board.run_for(cycles_from_seconds(0.5));
    const auto d = digit.timeouts_a() - ticks;
    EXPECT_GE(d, 499u);
    EXPECT_LE(d, 500u);
}

TEST_F(SudoraOnBoard, ConsoleEchoesTypedBytes) {
    boot();
    board.terminal().take_received();
    board.terminal().type("door");
    board.run_for(cycles_from_seconds(0.05));
    EXPECT_EQ(board.terminal().take_received(), "door");
    EXPECT_EQ(board.uart(0).overruns(), 0u);
}

TEST_F(SudoraOnBoard, MotorSignalOnceGeneratorAndOutputAreEnabled) {
    boot();
    EXPECT_FALSE(board.motor().running());
    EXPECT_TRUE(board.motor().pa3());
    EXPECT_FALSE(board.motor().pa2());
    // What run control does to start the drum.
    constexpr std::uint32_t kPwm0Ctl = 0x40029040, kPwmEnable = 0x40029008;
    std::uint32_t ctl = 0;
    ASSERT_EQ(board.bus().read(kPwm0Ctl, 4, ctl), vboard::AccessResult::Ok);
    ASSERT_EQ(board.bus().write(kPwm0Ctl, 4, ctl | 1), vboard::AccessResult::Ok);
    ASSERT_EQ(board.bus().write(kPwmEnable, 4, 1), vboard::AccessResult::Ok);
    board.run_for(cycles_from_seconds(0.01));
    ASSERT_TRUE(board.motor().running());
    // The generator's edges are exact; the pin sees each at the core's next instruction boundary,
    // so a single measured period may be off by an instruction's few cycles.
    EXPECT_NEAR(double(board.motor().period_cycles()), double(cycles_from_us(204)), 4.0);
    EXPECT_NEAR(double(board.motor().high_cycles()), double(cycles_from_us(100)), 4.0);
    EXPECT_NEAR(board.motor().duty(), 100.0 / 204.0, 0.002);
}

}  // namespace
