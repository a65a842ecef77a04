// The Sudora image on the board's chip and part models: what the LCD module takes and shows
// after power-up, what the seven-segment display shows to the eye, the timers the set-ups leave,
// the console echo through UART0 and the motor drive signal on PD0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/sudora_board.hpp"
#include "board_images.hpp"
#include "chip/gp_timer.hpp"
#include "chip/uart.hpp"
#include "parts/hd44780_lcd.hpp"
#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"
#include "parts/seven_segment_display.hpp"

namespace {

using vboard::SudoraBoard;
using vboard::BoardOptions;
using vboard::Cycle;
using vboard::cycles_from_seconds;
using vboard::cycles_from_us;

const std::string kLcd1 = "TMODE:______ DOOR:_____ DET:_ ";
const std::string kLcd2 = "STATUS:________ MODE:_______ ER:_";

class SudoraOnBoard : public ::testing::Test {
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
    SudoraBoard board{BoardOptions{.core = "m4"}};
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
    board.run_for(cycles_from_seconds(3.05));  // the third second's scroll, the loop's turn after it
    EXPECT_EQ(board.lcd().shift(), 4);
    // Three redraws, 63 characters each, nothing else written as data.
    EXPECT_EQ(board.lcd().data_writes() - data_before, 3u * 63);
    EXPECT_EQ(board.lcd().window_line(1).substr(0, 12), "US:Idle_____");
    EXPECT_TRUE(board.lcd().violations().empty());
}

// Many passes with console lines and button presses: everything the module takes after LCD_init
// is a whole redraw (0x80, line 1, 0xC0, line 2, 0x80), a scroll shift after some of them, and
// nothing else; and the display memory ends holding the firmware's frames.
TEST_F(SudoraOnBoard, NoStrayLcdWriteOverManyPassesWithLinesAndButtons) {
    boot();
    const std::size_t from = 5;  // after LCD_init's five instructions
    for (const char* line : {"settimer 5\r", "loaddt\r", "door close\r", "nonsense\r", "door open\r"}) {
        board.terminal().type(line);
        board.run_for(cycles_from_seconds(0.4));
        board.button_pf0().press();
        board.run_for(cycles_from_seconds(0.05));
        board.button_pf0().release();
        board.run_for(cycles_from_seconds(0.3));
    }
    board.run_for(cycles_from_seconds(1.5));  // a scroll redraw shows the last rendering

    const auto& w = board.lcd().writes();
    std::size_t i = from, redraws = 0, shifts = 0;
    while (i < w.size()) {
        if (!w[i].rs && w[i].value == 0x18) {
            ++shifts;
            ++i;
            continue;
        }
        ASSERT_TRUE(!w[i].rs && w[i].value == 0x80) << "write " << i << " starts no redraw";
        ASSERT_LE(i + 66, w.size());
        for (std::size_t k = 1; k <= 30; ++k) ASSERT_TRUE(w[i + k].rs) << "write " << i + k;
        ASSERT_TRUE(!w[i + 31].rs && w[i + 31].value == 0xC0) << "write " << i + 31;
        for (std::size_t k = 32; k <= 64; ++k) ASSERT_TRUE(w[i + k].rs) << "write " << i + k;
        ASSERT_TRUE(!w[i + 65].rs && w[i + 65].value == 0x80) << "write " << i + 65;
        i += 66;
        ++redraws;
    }
    EXPECT_GE(redraws, 2u * 5 + 3) << "line-end and button redraws besides the scroll's";
    EXPECT_GE(shifts, 4u);
    EXPECT_TRUE(board.lcd().two_line());
    EXPECT_TRUE(board.lcd().violations().empty());

    const std::string lcd1 = board.read_string("LCD1"), lcd2 = board.read_string("LCD2");
    EXPECT_EQ(lcd1, "TMODE:Light_ DOOR:Open_ DET:1 ");  // the lines reached the frames
    ASSERT_EQ(lcd1.size(), 30u);
    ASSERT_EQ(lcd2.size(), 33u);
    for (std::size_t k = 0; k < lcd1.size(); ++k) EXPECT_EQ(board.lcd().ddram_at(std::uint8_t(k)), lcd1[k]) << k;
    for (std::size_t k = 0; k < lcd2.size(); ++k)
        EXPECT_EQ(board.lcd().ddram_at(std::uint8_t(0x40 + k)), lcd2[k]) << k;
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
    // Period (load + 1 clocks) of each timer the set-ups configure, and whether it counts once
    // the start-up is over: the digit and scroll timers run, the others wait for a wash.
    struct Row {
        const char* role;
        vboard::GpTimer& timer;
        Cycle period;
        bool counting;
    };
    const Row rows[] = {
        {"wash", board.chip().wide_timer(0), 16'000'001, false},
        {"digit", board.chip().timer(1), 16'001, true},
        {"scroll", board.chip().timer(2), 16'000'001, true},
        {"blink", board.chip().timer(3), 8'000'001, true},  // restarted by every redraw
        {"data wait", board.chip().timer(4), 64'000'001, false},
        {"action", board.chip().timer(5), 64'000'001, false},
        {"action wait", board.chip().wide_timer(1), 64'000'001, false},
        {"upload", board.chip().wide_timer(2), 480'000'001, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.timer.period_a(), r.period) << r.role;
        EXPECT_EQ(r.timer.counting_a(), r.counting) << r.role;
    }

    auto& digit = board.chip().timer(1);
    const auto ticks = digit.timeouts_a();
    board.run_for(cycles_from_seconds(0.5));
    const auto d = digit.timeouts_a() - ticks;
    EXPECT_GE(d, 499u);
    EXPECT_LE(d, 500u);
}

TEST_F(SudoraOnBoard, ConsoleEchoesTypedBytes) {
    boot();
    // Past the modem's start-up dialogue and power-up report, which the controller copies to the
    // console: then only the echo comes back.
    board.run_for(cycles_from_seconds(2.5));
    board.terminal().take_received();
    board.terminal().type("door");
    board.run_for(cycles_from_seconds(0.05));
    EXPECT_EQ(board.terminal().take_received(), "door");
    EXPECT_EQ(board.chip().uart(0).overruns(), 0u);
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
    // The generator's edges reach the pin at their own cycle, whatever the core's instruction
    // boundaries: every measured period is exact.
    EXPECT_EQ(board.motor().period_cycles(), cycles_from_us(204));
    EXPECT_EQ(board.motor().high_cycles(), cycles_from_us(100));
    EXPECT_DOUBLE_EQ(board.motor().frequency_hz(), 16e6 / 3264);
    EXPECT_DOUBLE_EQ(board.motor().duty(), 100.0 / 204.0);
}

}  // namespace
