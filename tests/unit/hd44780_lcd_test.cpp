#include <memory>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lcd_bus_driver.hpp"
#include "model_fixture.hpp"
#include "parts/hd44780_lcd.hpp"
#include "parts/seven_segment_display.hpp"

namespace vboard {
namespace {

using testing::kLcd1Template;
using testing::kLcd2Template;
using testing::ModelFixture;
using testing::SharedBusDriver;

struct LcdTest : ModelFixture, ::testing::Test {
    Hd44780Lcd lcd{pins, clock, &log};
    SharedBusDriver bus{pins, clock};

    void past_power_up() { bus.wait_cycles(cycles_from_ms(31)); }
    // Every byte the module took, instructions and data, in order.
    std::vector<std::uint8_t> taken_bytes() const {
        std::vector<std::uint8_t> v;
        for (const auto& w : lcd.writes()) v.push_back(w.value);
        return v;
    }
};

TEST_F(LcdTest, PowerOnStateIsOneLineDisplayOffIncrementBusy) {
    EXPECT_TRUE(lcd.eight_bit());
    EXPECT_FALSE(lcd.two_line());
    EXPECT_FALSE(lcd.display_on());
    EXPECT_TRUE(lcd.increment());
    EXPECT_EQ(lcd.shift(), 0);
    EXPECT_TRUE(lcd.busy());
    bus.wait_cycles(cycles_from_ms(10) - 1);
    EXPECT_TRUE(lcd.busy());
    bus.wait_cycles(1);
    EXPECT_FALSE(lcd.busy());
    EXPECT_EQ(lcd.window_line(0), std::string(16, ' '));
}

// The driver's init starts with E low, so the function set that would select 2 lines makes no
// falling edge: the module stays in its 1-line power-on mode and the line-2 address 0xC0 is
// position 64 of the one 80-character line; LCD2's 33 characters run to 0x4F and wrap to 0x00.
TEST_F(LcdTest, MissedFirstFunctionSetLeavesOneLineModeAndLine2LandsElsewhere) {
    past_power_up();
    bus.init_sequence();
    bus.redraw(kLcd1Template, kLcd2Template);

    EXPECT_FALSE(lcd.two_line());
    ASSERT_FALSE(lcd.writes().empty());
    EXPECT_EQ(lcd.writes().front().value, 0x08);  // 0x3C was never taken
    for (int i = 0; i < 16; ++i) EXPECT_EQ(lcd.ddram_at(std::uint8_t(0x40 + i)), kLcd2Template[i]);
    for (int i = 16; i < 33; ++i) EXPECT_EQ(lcd.ddram_at(std::uint8_t(i - 16)), kLcd2Template[i]);
    EXPECT_EQ(lcd.window_line(0), kLcd2Template.substr(16, 16));
    EXPECT_EQ(lcd.window_line(1), std::string(16, ' '));  // the second row is not driven
    EXPECT_TRUE(lcd.violations().empty());
}

// With E raised before the first instruction every byte is taken: the exact bytes, the state
// afterwards, and no timing violation with the driver's delays.
TEST_F(LcdTest, InitWithERaisedFirstTakesEveryByteInTwoLineMode) {
    past_power_up();
    bus.port_a_high(0x80);
    bus.init_sequence();
    bus.redraw(kLcd1Template, kLcd2Template);

    std::vector<std::uint8_t> expected = {0x3C, 0x08, 0x01, 0x06, 0x0F, 0x80};
    expected.insert(expected.end(), kLcd1Template.begin(), kLcd1Template.end());
    expected.push_back(0xC0);
    expected.insert(expected.end(), kLcd2Template.begin(), kLcd2Template.end());
    expected.push_back(0x80);
    EXPECT_EQ(taken_bytes(), expected);

    EXPECT_TRUE(lcd.two_line());
    EXPECT_TRUE(lcd.display_on());
    EXPECT_TRUE(lcd.cursor_on());
    EXPECT_TRUE(lcd.blink_on());
    EXPECT_EQ(lcd.address_counter(), 0x00);
    EXPECT_EQ(lcd.data_writes(), 63u);
    EXPECT_EQ(lcd.window_line(0), kLcd1Template.substr(0, 16));
    EXPECT_EQ(lcd.window_line(1), kLcd2Template.substr(0, 16));
    EXPECT_EQ(lcd.ddram_at(0x1E), ' ');
    EXPECT_EQ(lcd.ddram_at(0x61), ' ');
    EXPECT_TRUE(lcd.violations().empty()) << lcd.violations().front().what;
}

struct ShiftCase {
    bool two_line;
    int shifts;
    int first_position;  // DDRAM position (within the line) that column 0 shows
};

TEST_F(LcdTest, WindowAfterKLeftShifts) {
    const ShiftCase cases[] = {{true, 1, 1}, {true, 5, 5}, {true, 39, 39}, {true, 40, 0}, {true, 45, 5},
                               {false, 40, 40}, {false, 80, 0}};
    // Pins keeps every listener for its own lifetime, so each case's module must outlive the
    // loop: a module destroyed at the end of its case would be called by the next case's pins.
    std::vector<std::unique_ptr<Hd44780Lcd>> modules;
    for (const auto& c : cases) {
        Hd44780Lcd& m = *modules.emplace_back(std::make_unique<Hd44780Lcd>(pins, clock));
        past_power_up();
        bus.port_a_high(0x80);
        bus.plain(c.two_line ? 0x38 : 0x30, SharedBusDriver::kShort);
        bus.plain(0x01, SharedBusDriver::kLong);
        bus.plain(0x80, SharedBusDriver::kShort);
        const int line = c.two_line ? 40 : 80;
        for (int i = 0; i < line; ++i) bus.data(static_cast<std::uint8_t>('0' + i % 64));
        if (c.two_line) {
            bus.framed(0xC0);
            for (int i = 0; i < 40; ++i) bus.data(static_cast<std::uint8_t>('A' + i % 26));
        }
        bus.plain(0x80, SharedBusDriver::kShort);
        for (int k = 0; k < c.shifts; ++k) bus.plain(0x18, SharedBusDriver::kShort);

        std::string want1, want2;
        for (int i = 0; i < 16; ++i) {
            const int p = (c.first_position + i) % line;
            want1 += static_cast<char>('0' + p % 64);
            want2 += c.two_line ? static_cast<char>('A' + p % 26) : ' ';
        }
        EXPECT_EQ(m.window_line(0), want1) << c.shifts << (c.two_line ? " two-line" : " one-line");
        EXPECT_EQ(m.window_line(1), want2) << c.shifts;
        EXPECT_EQ(m.address_counter(), 0x00) << "shifting does not move the address";
    }
}

TEST_F(LcdTest, AddressCounterWrapsAsTheLineModeSays) {
    past_power_up();
    bus.port_a_high(0x80);
    bus.plain(0x38, SharedBusDriver::kShort);
    bus.plain(0xA7, SharedBusDriver::kShort);  // 0x27, the end of line 1
    bus.data('x');
    EXPECT_EQ(lcd.address_counter(), 0x40);
    bus.plain(0xE7, SharedBusDriver::kShort);  // 0x67, the end of line 2
    bus.data('y');
    EXPECT_EQ(lcd.address_counter(), 0x00);

    bus.plain(0x30, SharedBusDriver::kShort);  // one line: 80 positions
    bus.plain(0xCF, SharedBusDriver::kShort);  // 0x4F
    bus.data('z');
    EXPECT_EQ(lcd.address_counter(), 0x00);
    EXPECT_EQ(lcd.ddram_at(0x4F), 'z');
}

struct BusyCase {
    std::uint8_t first;
    double gap_us;  // from E falling on the first instruction to E falling on the next
    bool violation;
};

TEST_F(LcdTest, WriteWhileBusyIsExecutedAndRecorded) {
    const BusyCase cases[] = {{0x01, 1000, true}, {0x01, 1530, false}, {0x02, 1500, true},
                              {0x06, 30, true}, {0x06, 38, false}};
    // Pins keeps every listener for its own lifetime, so each case's module must outlive the
    // loop: a module destroyed at the end of its case would be called by the next case's pins.
    std::vector<std::unique_ptr<Hd44780Lcd>> modules;
    for (const auto& c : cases) {
        Hd44780Lcd& m = *modules.emplace_back(std::make_unique<Hd44780Lcd>(pins, clock));
        past_power_up();
        bus.port_a_high(0x80);
        bus.plain(0x38, SharedBusDriver::kShort);
        bus.plain(c.first, c.gap_us - SharedBusDriver::kStoreGap / 16.0);
        bus.plain(0x0C, SharedBusDriver::kShort);
        EXPECT_EQ(m.violations().size(), c.violation ? 1u : 0u) << int(c.first) << " gap " << c.gap_us;
        EXPECT_TRUE(m.display_on()) << "the late instruction is executed anyway";
        if (!m.violations().empty()) {
            EXPECT_EQ(m.violations()[0].value, 0x0C);
        }
    }
    // And within the power-up time.
    Hd44780Lcd fresh{pins, clock};
    bus.wait_us(5000);
    bus.plain(0x38, SharedBusDriver::kShort);
    ASSERT_EQ(fresh.violations().size(), 1u);
    EXPECT_FALSE(log.of_type("lcd_violation").empty());
}

// After a redraw E is high and the bus holds 0x80. A seven-segment step selecting position 100
// drives E low and RS high in one store: a data write of 0x80 at address 0, and the next redraw
// (whose plain-form 0x80 then makes no falling edge) writes line 1 one position late.
TEST_F(LcdTest, SevenSegmentStepAfterRedrawIsAStrayDataWrite) {
    past_power_up();
    bus.port_a_high(0x80);
    bus.init_sequence();
    bus.redraw(kLcd1Template, kLcd2Template);
    const auto before = lcd.writes().size();

    bus.port_a_high(0x40);  // seg7Disp100: select written first
    bus.port_b(0x3F);
    ASSERT_EQ(lcd.writes().size(), before + 1);
    EXPECT_TRUE(lcd.writes().back().rs);
    EXPECT_EQ(lcd.writes().back().value, 0x80);
    EXPECT_EQ(lcd.ddram_at(0x00), 0x80);
    EXPECT_EQ(lcd.window_line(0)[0], '?');
    EXPECT_FALSE(lcd.violations().empty());  // RS moved with E's falling edge

    bus.redraw(kLcd1Template, kLcd2Template);
    EXPECT_EQ(lcd.window_line(0), "?" + kLcd1Template.substr(0, 15));
}

TEST_F(LcdTest, DisplayControlClearAndEntryShift) {
    past_power_up();
    bus.port_a_high(0x80);
    bus.plain(0x38, SharedBusDriver::kShort);
    bus.plain(0x0C, SharedBusDriver::kShort);
    EXPECT_TRUE(lcd.display_on());
    EXPECT_FALSE(lcd.cursor_on());
    bus.plain(0x04, SharedBusDriver::kShort);  // decrement
    bus.plain(0x85, SharedBusDriver::kShort);
    bus.data('a');
    EXPECT_EQ(lcd.address_counter(), 0x04);
    bus.framed(0x18);
    bus.plain(0x01, SharedBusDriver::kLong);  // clear: blanks, address 0, shift undone, I/D = 1
    EXPECT_EQ(lcd.ddram_at(0x05), ' ');
    EXPECT_EQ(lcd.shift(), 0);
    EXPECT_TRUE(lcd.increment());

    bus.plain(0x07, SharedBusDriver::kShort);  // increment and shift the display on each write
    bus.data('p');
    bus.data('q');
    EXPECT_EQ(lcd.shift(), 2);
    bus.framed(0x1C);  // one shift right (framed: RS settles before E falls)
    EXPECT_EQ(lcd.shift(), 1);
    bus.plain(0x02, SharedBusDriver::kLong);   // return home
    EXPECT_EQ(lcd.shift(), 0);
    EXPECT_EQ(lcd.window_line(0).substr(0, 2), "pq");
    EXPECT_TRUE(lcd.violations().empty()) << lcd.violations().front().what << " " << int(lcd.violations().front().value);
}

TEST_F(LcdTest, FourBitBusTakesTwoHalves) {
    past_power_up();
    bus.port_a_high(0x80);
    bus.plain(0x28, SharedBusDriver::kShort);  // 4-bit, 2 lines (one 8-bit transfer)
    EXPECT_FALSE(lcd.eight_bit());
    for (std::uint8_t half : {0x80, 0x30}) bus.plain(half, SharedBusDriver::kShort);  // 0x83
    for (std::uint8_t half : {0x40, 0x80}) bus.data(half);                            // 'H'
    EXPECT_EQ(lcd.ddram_at(0x03), 'H');
}

TEST_F(LcdTest, OneEventPerVisibleChangeNotPerWrite) {
    past_power_up();
    bus.port_a_high(0x80);
    bus.init_sequence();
    bus.wait_us(10'000);
    const auto events_before = log.of_type("lcd").size();
    bus.redraw(kLcd1Template, kLcd2Template);
    bus.wait_us(10'000);
    auto events = log.of_type("lcd");
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().fields["line1"], kLcd1Template.substr(0, 16));
    EXPECT_EQ(events.back().fields["line2"], kLcd2Template.substr(0, 16));
    EXPECT_EQ(events.back().fields["display_on"], true);

    bus.redraw(kLcd1Template, kLcd2Template);  // same text again: nothing new to show
    bus.wait_us(10'000);
    EXPECT_EQ(log.of_type("lcd").size(), events_before + 1);
    bus.shift_form(0x18);
    bus.wait_us(10'000);
    events = log.of_type("lcd");
    ASSERT_EQ(events.size(), events_before + 2);
    EXPECT_EQ(events.back().fields["line1"], kLcd1Template.substr(1, 16));
}

}  // namespace
}  // namespace vboard

namespace vboard {
namespace {

// Any pin activity at all, however wrong, leaves the module in a state it can show: every byte
// value as instruction and data, in both line modes and both bus widths, at random spacing.
TEST(LcdRobustness, RandomBusActivityKeepsAShowableState) {
    testing::ModelFixture f;
    Hd44780Lcd lcd{f.pins, f.clock, &f.log};
    SevenSegmentDisplay seg7{f.pins, f.clock, &f.log};
    std::uint32_t x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    for (int i = 0; i < 200'000; ++i) {
        const std::uint32_t r = next();
        const std::uint8_t bit = static_cast<std::uint8_t>((r >> 8) & 7);
        const bool on = (r >> 12) & 1;
        if ((r >> 16) & 1) f.pins.set_chip_drive(PinId{Port::B, bit}, on ? Drive::High : Drive::Low);
        else f.pins.set_chip_drive(PinId{Port::A, static_cast<std::uint8_t>(4 + (bit & 3))}, on ? Drive::High : Drive::Low);
        f.run_for((r >> 20) & 0x3F);
    }
    f.run_for(cycles_from_ms(30));
    EXPECT_GT(lcd.writes().size(), 1000u);
    for (int row = 0; row < 2; ++row) {
        const std::string line = lcd.window_line(row);
        ASSERT_EQ(line.size(), 16u);
        for (char c : line) EXPECT_TRUE(c >= 0x20 && c <= 0x7E);
    }
    const auto c = lcd.cursor();
    EXPECT_TRUE(c.line == 0 || c.line == 1);
    EXPECT_GE(c.col, 0);
    EXPECT_LT(c.col, 80);
    EXPECT_GE(seg7.text().size(), 4u);
    for (const auto& e : f.log.events()) EXPECT_NO_THROW((void)e.to_json().dump());  // valid UTF-8 JSON
}

}  // namespace
}  // namespace vboard
