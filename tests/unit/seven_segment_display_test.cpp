/*
 * Checks that the display, fed by pin levels and the simulated clock, reads as a person would see
 * it. One test drives random levels and compares the readings with an independent sum over the
 * complete list of levels, so it holds whatever bookkeeping the display uses. The fixture's tests
 * instead imitate the board's loop through the bus driver, then stop it or mix in LCD writes. A
 * reading depends on the time already run, so these tests let the clock advance before they look.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "lcd_bus_driver.hpp"
#include "model_fixture.hpp"
#include "parts/seven_segment_display.hpp"

namespace vboard {
namespace {

using testing::ModelFixture;
using testing::SharedBusDriver;

constexpr std::uint8_t kCodes[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// A base is built before the members, so pins, clock and log exist before display and bus take
// hold of them, and outlive both.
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
            // The position follows the absolute clock, so a second call carries on where the digit
            // timer stands. For 754 s, min is 12 and sec 34: places 0, 1 and 2 get 3, 2 with the
            // point, and 1, read as 12.3.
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

// What the eye sees, worked out from every level the pins held in the window, the plain way:
// for each place, the time each pattern was lit (a map), the longest shown when bright enough.
// The display must see the same, whatever the history it keeps and however it sums it.
SevenSegmentDisplay::Perception perceived_from_levels(const std::vector<std::tuple<Cycle, std::uint8_t, std::uint8_t>>& levels,
                                                      Cycle now, const SevenSegmentSettings& settings) {
    constexpr int kPlaces = SevenSegmentDisplay::kPlaces;
    // Until a full window has run, the start stays at cycle 0, though duty is still divided by the
    // whole window.
    const Cycle from = now > settings.window ? now - settings.window : 0;
    std::array<std::map<std::uint8_t, Cycle>, kPlaces> by_pattern;
    std::array<std::array<Cycle, 8>, kPlaces> seg{};
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto [start, selects, pattern] = levels[i];
        // A level lasts until the next entry starts, the last one until now; of two entries at one
        // cycle the first has no length and is skipped below.
        const Cycle end = i + 1 < levels.size() ? std::get<0>(levels[i + 1]) : now;
        const Cycle s = std::max(start, from), e = std::min(end, now);
        if (e <= s || selects == 0 || pattern == 0) continue;
        for (int p = 0; p < kPlaces; ++p) {
            if (!(selects & (1u << p))) continue;
            by_pattern[p][pattern] += e - s;
            for (int b = 0; b < 8; ++b)
                if (pattern & (1u << b)) seg[p][b] += e - s;
        }
    }
    SevenSegmentDisplay::Perception r;
    std::array<Cycle, kPlaces> best_time{};
    std::array<std::uint8_t, kPlaces> best{};
    Cycle brightest = 0;
    for (int p = 0; p < kPlaces; ++p) {
        for (const auto& [pattern, t] : by_pattern[p]) {
            // The map runs through the patterns in rising order and only a longer time replaces
            // the best, so with equal times the smaller wins: 0x06 before 0x3F. The display has to
            // break ties the same way.
            if (t > best_time[p]) {
                best_time[p] = t;
                best[p] = pattern;
            }
        }
        brightest = std::max(brightest, best_time[p]);
    }
    const double window = static_cast<double>(settings.window);
    for (int p = 0; p < kPlaces; ++p) {
        const double t = static_cast<double>(best_time[p]);
        const bool seen = best_time[p] > 0 && t >= settings.seen_ratio * static_cast<double>(brightest) &&
                          t >= settings.min_duty * window;
        r.shown[p] = seen ? best[p] : 0;
        for (int b = 0; b < 8; ++b) {
            r.duty[p][b] = static_cast<double>(seg[p][b]) / window;
            // Faint holds the segments lit at some time but not in the shown pattern: with 0x06
            // shown and 0x5B lit more briefly, 0x59 is left.
            if (seg[p][b] > 0 && !(r.shown[p] & (1u << b))) r.faint[p] |= std::uint8_t(1u << b);
        }
    }
    r.text = SevenSegmentDisplay::text_of(r.shown);
    return r;
}

TEST(Seg7Perception, TheDisplaySeesWhatEveryLevelInTheWindowAddsUpTo) {
    for (const std::uint32_t seed : {3u, 17u, 4242u}) {
        SCOPED_TRACE(seed);
        ModelFixture f;
        SevenSegmentDisplay display{f.pins, f.clock, &f.log};
        std::mt19937 random(seed);
        std::vector<std::tuple<Cycle, std::uint8_t, std::uint8_t>> levels{{0, 0, 0}};
        // A few digits, ties of equal time, the LCD's bytes crossing the bus, long dark spells.
        const std::uint8_t patterns[] = {0x3F, 0x06, 0x5B, 0x86, 0x7F, 0x40, 0x00, 0xFF};
        for (int step = 0; step < 20000; ++step) {
            const std::uint32_t what = random() % 8;
            if (what < 3) {
                const auto selects = static_cast<std::uint8_t>(random() % 5 == 0 ? random() % 16 : 1u << (random() % 4));
                // The pins change one by one, but the clock stands still until run_for, so the
                // steps between have no length and need no entry in levels.
                for (std::uint8_t b = 4; b < 8; ++b)
                    f.pins.set_chip_drive(PinId{Port::A, b}, (selects >> (b - 4)) & 1 ? Drive::High : Drive::Low);
            } else if (what < 6) {
                const std::uint8_t pattern = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : patterns[random() % 8];
                for (std::uint8_t b = 0; b < 8; ++b)
                    f.pins.set_chip_drive(PinId{Port::B, b}, (pattern >> b) & 1 ? Drive::High : Drive::Low);
            }
            levels.emplace_back(f.clock.now(), static_cast<std::uint8_t>(f.pins.port_levels(Port::A) >> 4),
                                f.pins.port_levels(Port::B));
            const std::uint32_t gap = random() % 16;
            // Whole multiples of 16000 cycles make equal times likely, which exercises the tie
            // rule; the gap of 500000 is the long spell without a change.
            f.run_for(gap < 12 ? 1 + random() % 20000 : gap < 15 ? 16000 * (1 + random() % 3) : 500000);
            if (step % 7 == 0) {
                const auto seen = display.perceive();
                const auto expected = perceived_from_levels(levels, f.clock.now(), SevenSegmentSettings{});
                ASSERT_EQ(seen.text, expected.text) << "at cycle " << f.clock.now();
                ASSERT_EQ(seen.shown, expected.shown);
                ASSERT_EQ(seen.faint, expected.faint);
                // Doubles are compared exactly. This holds while the display sums whole cycles and
                // divides once by the window, as the reference does; adding up fractions could
                // differ in the last bit.
                ASSERT_EQ(seen.duty, expected.duty);
            }
        }
    }
}

TEST_F(Seg7Test, RemainingTimesReadAsTheEyeSeesThem) {
    // Seconds are cut, not rounded: 59 s reads 00.5, and 9 s already reads 00.0.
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
    // A question mark is what decode gives for an unknown pattern, so none may appear even while
    // one reading gives way to the next.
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
    // The 1 shown at position 100 is 0x06, without bit 6, so the digit itself adds no time to this
    // segment.
    EXPECT_GT(p.duty[2][6], 0.0);
    EXPECT_LT(p.duty[3][7], 0.2);
}

TEST(Seg7Decode, PatternsAndTextForm) {
    for (int d = 0; d < 10; ++d) EXPECT_EQ(SevenSegmentDisplay::decode(kCodes[d]), '0' + d);
    EXPECT_EQ(SevenSegmentDisplay::decode(0x40), '-');
    EXPECT_EQ(SevenSegmentDisplay::decode(0x00), ' ');
    EXPECT_EQ(SevenSegmentDisplay::decode(0x5F), '?');
    // The array starts at position 1, the text at position 1000. A point follows its character and
    // adds to the length: 0x80 alone becomes a blank and a point, so four places give five
    // characters here.
    EXPECT_EQ(SevenSegmentDisplay::text_of({0x80, 0x40, 0x00, 0x3F}), "0 - .");
}

}  // namespace
}  // namespace vboard
