// The controller's LCD and console on the virtual board: what the HD44780 model takes from
// power-up, the scrolling window, and no stray byte over many passes of lines and presses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parts/hd44780_lcd.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_controller_fixture.hpp"

namespace sudora::system_test {
namespace {

using Write = vboard::Hd44780Lcd::Write;

const std::string kTemplate1 = "TMODE:______ DOOR:_____ DET:_ ";
const std::string kTemplate2 = "STATUS:________ MODE:_______ ER:_";

// The writes as a string of tokens: "I3C" for an instruction, "D" for every data byte.
std::vector<std::string> tokens(const std::vector<Write>& writes, size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < writes.size(); ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "I%02X", writes[i].value);
        out.push_back(writes[i].rs ? "D" : buf);
    }
    return out;
}

std::string data_of(const std::vector<Write>& writes, size_t from, size_t count) {
    std::string s;
    for (size_t i = from; i < from + count; ++i) s.push_back(static_cast<char>(writes[i].value));
    return s;
}

class SudoraDisplay : public SudoraController {};

TEST_F(SudoraDisplay, FromPowerUpTheModuleTakesEveryInstructionAndEndsInTwoLineMode) {
    boot();
    const auto& w = board.lcd().writes();
    ASSERT_GE(w.size(), 5u + 66u + 67u);
    const std::vector<std::string> init = {"I3C", "I08", "I01", "I06", "I0F"};
    EXPECT_EQ(tokens({w.begin(), w.begin() + 5}), init);
    for (const size_t redraw : {size_t{5}, size_t{5 + 66}}) {
        EXPECT_EQ(tokens({w.begin() + redraw, w.begin() + redraw + 1}), std::vector<std::string>{"I80"});
        EXPECT_EQ(data_of(w, redraw + 1, 30), kTemplate1);
        EXPECT_FALSE(w[redraw + 31].rs);
        EXPECT_EQ(w[redraw + 31].value, 0xC0);
        EXPECT_EQ(data_of(w, redraw + 32, 33), kTemplate2);
        EXPECT_FALSE(w[redraw + 65].rs);
        EXPECT_EQ(w[redraw + 65].value, 0x80);
    }
    EXPECT_FALSE(w[5 + 132].rs);
    EXPECT_EQ(w[5 + 132].value, 0x18) << "the first pass shifts once";
    EXPECT_TRUE(board.lcd().two_line());
    EXPECT_TRUE(board.lcd().eight_bit());
    EXPECT_TRUE(board.lcd().display_on());
    EXPECT_TRUE(board.lcd().cursor_on());
    EXPECT_TRUE(board.lcd().blink_on());
    EXPECT_EQ(board.lcd().address_counter(), 0);
    EXPECT_TRUE(board.lcd().violations().empty());
}

// Over many passes with console lines and button presses the module takes whole redraws and
// single shifts only, never a byte of its own, and the window shows the frames moved on by the
// number of shifts.
TEST_F(SudoraDisplay, ManyPassesOfLinesAndPressesWriteNoStrayByte) {
    boot();
    const size_t after_boot = board.lcd().writes().size();
    const double booted_at = board.seconds();
    const std::vector<std::string> lines = {"settimer 15", "loaddt", "bogus", "", "door close", "door open",
                                            "settimer 7", "door close"};
    for (const std::string& line : lines) {
        enter(line);
        press("PF0");
        run(0.35);
    }
    press("PF4");  // an abort while idle: teardown and message, then the state is reset
    run(1.2);

    const auto& w = board.lcd().writes();
    const auto t = tokens(w, after_boot);
    size_t i = 0, redraws = 0, shifts = 0;
    while (i < t.size()) {
        if (t[i] == "I18" && i > 0 && t[i - 1] == "I80") {
            ++shifts;
            ++i;
            continue;
        }
        ASSERT_LE(i + 66, t.size()) << "a cut redraw at write " << i;
        ASSERT_EQ(t[i], "I80") << "stray write at " << i;
        for (size_t k = 1; k <= 30; ++k) ASSERT_EQ(t[i + k], "D") << i + k;
        ASSERT_EQ(t[i + 31], "IC0") << i + 31;
        for (size_t k = 32; k <= 64; ++k) ASSERT_EQ(t[i + k], "D") << i + k;
        ASSERT_EQ(t[i + 65], "I80") << i + 65;
        ++redraws;
        i += 66;
    }
    EXPECT_GE(redraws, (lines.size() - 1) + lines.size() + 1);  // accepted lines and presses redraw
    // At most one shift per scroll tick (one a second; a tick the loop misses while it waits for
    // the modem is not made up), none from the many other redraws.
    const double elapsed = board.seconds() - booted_at;
    EXPECT_GE(shifts, 2u);
    EXPECT_LE(static_cast<double>(shifts), elapsed + 1.0);
    EXPECT_TRUE(board.lcd().two_line());
    EXPECT_TRUE(board.lcd().violations().empty());

    // The last redraw carries the frames of the state after the abort, and the window sits at
    // the number of shifts made since power-up.
    run(1.1);
    const std::string line1 = board.read_string("LCD1");
    const std::string line2 = board.read_string("LCD2");
    EXPECT_EQ(line1, "TMODE:______ DOOR:Open_ DET:0 ");
    EXPECT_EQ(line2, "STATUS:Idle_____MODE:Prewash ER:0");
    size_t all_shifts = 0;
    for (const Write& x : board.lcd().writes()) all_shifts += !x.rs && x.value == 0x18;
    const std::string row1 = line1 + std::string(10, ' ');
    const std::string row2 = line2 + std::string(7, ' ');
    const size_t k = all_shifts % 40;
    const auto window = [&](const std::string& row) { return (row + row).substr(k, 16); };
    EXPECT_EQ(board.lcd().shown_line(0), window(row1)) << all_shifts << " shifts";
    EXPECT_EQ(board.lcd().shown_line(1), window(row2));
}

// Lines typed on the terminal reach the interpreter, whose error code the frame shows.
TEST_F(SudoraDisplay, ConsoleLinesSetTheErrorDigit) {
    boot();
    struct Case {
        const char* line;
        std::int32_t error;
    };
    const Case cases[] = {{"", 5}, {"start", 4}, {"settimer 5", 0}, {"start", 3}, {"loaddt", 0},
                          {"start", 1}, {"door open", 0}, {"settimer 100", 5}, {"LOADDT", 5}};
    for (const Case& c : cases) {
        enter(c.line);
        EXPECT_EQ(global("error"), c.error) << c.line;
    }
    EXPECT_EQ(machine(kTime), 300);
    EXPECT_EQ(machine(kDetergent), 1);
    run(1.1);  // the next scroll redraw shows the digit
    EXPECT_EQ(board.read_string("LCD2").back(), '5');
    EXPECT_EQ(board.lcd().ddram_at(0x60), '5');
    EXPECT_NE(board.terminal().received().find("settimer 100\r\n"), std::string::npos);
}

}  // namespace
}  // namespace sudora::system_test
