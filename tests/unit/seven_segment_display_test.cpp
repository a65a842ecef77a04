#include <gtest/gtest.h>

#include <string>

#include "lcd_bus_driver.hpp"
#include "model_fixture.hpp"
#include "parts/seven_segment_display.hpp"

namespace vboard {
namespace {

using testing::ModelFixture;
using testing::SharedBusDriver;

constexpr std::uint8_t kCodes[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

struct Seg7Test : ModelFixture, ::testing::Test {
    SevenSegmentDisplay display{pins, clock, &log};
    SharedBusDriver bus{pins, clock};

    // The main loop's seven-segment step, a pass every `pass_us`, the digit timer moving the
    // position every millisecond: position 1 tens of seconds, 10 minutes with the point, 100
    // tens of minutes.
    void multiplex(int seconds_left, double ms, double pass_us = 25) {
        const Cycle end = clock.now() + cycles_from_ms(ms);
        const int min = seconds_left / 60, sec = seconds_left % 60;
        while (clock.now() < end) {
            const int place = static_cast<int>((clock.now() / cycles_from_ms(1)) % 3);
            const std::uint8_t select = static_cast<std::uint8_t>(0x10 << place);
            const std::uint8_t code = place == 0   ? kCodes[sec / 10]
                                      : place == 1 ? std::uint8_t(kCodes[min % 10] | 0x80)
                                                   : kCodes[min / 10];
            bus.port_a_high(select);
            bus.port_b(code);
            bus.wait_us(pass_us);
        }
    }
};

TEST_F(Seg7Test, RemainingTimesReadAsTheEyeSeesThem) {
    const std::pair<int, const char*> cases[] = {
        {1800, " 30.0"}, {754, " 12.3"}, {300, " 05.0"}, {59, " 00.5"}, {9, " 00.0"}, {0, " 00.0"}};
    for (const auto& [seconds, text] : cases) {
        multiplex(seconds, 40);
        const auto p = display.perceive();
        EXPECT_EQ(p.text, text) << seconds << " s";
        EXPECT_EQ(p.shown[3], 0) << "position 1000 never lights as a digit";
        EXPECT_EQ(p.shown[1] & 0x80, 0x80);
        EXPECT_EQ((p.shown[0] | p.shown[2]) & 0x80, 0);
    }
    // Every change of the reading is one event, and the last says what is shown now.
    const auto events = log.of_type("seg7");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().fields["text"], " 00.0");
    for (const auto& e : events) EXPECT_EQ(e.fields["text"].get<std::string>().find('?'), std::string::npos);
}

TEST_F(Seg7Test, HeldLoopLeavesOnePositionLitAndTheOthersFade) {
    multiplex(754, 40);
    bus.port_a_high(0x20);  // the loop stops with position 10 driven
    bus.port_b(kCodes[2] | 0x80);
    bus.wait_us(5'000);
    EXPECT_EQ(display.text(), " 12.3") << "persistence: 5 ms are not yet seen";
    bus.wait_us(25'000);
    EXPECT_EQ(display.text(), "  2. ");
    EXPECT_EQ(log.of_type("seg7").back().fields["text"], "  2. ");
}

TEST_F(Seg7Test, LcdTrafficOnTheSharedBusIsFaintNotADigit) {
    multiplex(754, 30);
    // A redraw's data writes: RS (position 100) high throughout, E (position 1000) in pulses,
    // characters on the segment lines for 2.6 ms.
    const std::string text = "TMODE:______ DOOR:_____ DET:_ STATUS:________ MODE:_______ ER:_";
    for (const char c : text) bus.data(static_cast<std::uint8_t>(c));
    bus.port_a_high(0x80);
    bus.port_b(0x80);
    multiplex(754, 6);
    const auto p = display.perceive();
    EXPECT_EQ(p.text, " 12.3");
    EXPECT_NE(p.faint[2], 0) << "the characters crossing position 100 leave a faint pattern";
    EXPECT_NE(p.faint[3], 0);
    EXPECT_GT(p.duty[2][6], 0.0);
    EXPECT_LT(p.duty[3][7], 0.2);
}

TEST(Seg7Decode, PatternsAndTextForm) {
    for (int d = 0; d < 10; ++d) EXPECT_EQ(SevenSegmentDisplay::decode(kCodes[d]), '0' + d);
    EXPECT_EQ(SevenSegmentDisplay::decode(0x40), '-');
    EXPECT_EQ(SevenSegmentDisplay::decode(0x00), ' ');
    EXPECT_EQ(SevenSegmentDisplay::decode(0x5F), '?');
    EXPECT_EQ(SevenSegmentDisplay::text_of({0x80, 0x40, 0x00, 0x3F}), "0 - .");
}

}  // namespace
}  // namespace vboard
