// Status frames, the LCD driver as the module sees it, and the seven-segment step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller_rig.hpp"
#include "interrupt_handlers.hpp"
#include "main.hpp"
#include "tm4c123gh6pm_regs.hpp"

namespace sudora::test {
namespace {

using namespace tm4c;

// The flag in front of the byte is the register select: false for an instruction, true for a
// character.
std::vector<TakenLcdByte> instruction(uint8_t b) { return {{false, b}}; }
std::vector<TakenLcdByte> characters(const std::string& s) {
    std::vector<TakenLcdByte> out;
    for (const char c : s) out.push_back({true, static_cast<uint8_t>(c)});
    return out;
}
// Takes its left side by value, so the expected byte streams below can be chained from
// temporaries.
std::vector<TakenLcdByte> operator+(std::vector<TakenLcdByte> a, const std::vector<TakenLcdByte>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The stream of one full redraw: 0x80 goes before the first line, 0xC0 before the second, and a
// closing 0x80 goes back to the start. With 30 and 33 characters that makes 66 bytes.
std::vector<TakenLcdByte> redraw(const std::string& l1, const std::string& l2) {
    return instruction(0x80) + characters(l1) + instruction(0xC0) + characters(l2) + instruction(0x80);
}

// The underscores mark the places of the values; a value with no text to show appears as
// underscores too.
const std::string kTemplate1 = "TMODE:______ DOOR:_____ DET:_ ";
const std::string kTemplate2 = "STATUS:________ MODE:_______ ER:_";

// From power-up the module takes every instruction, the function set first, and E is low after
// every operation, so the seven-segment steps in between never write a stray byte.
TEST(LcdDriver, BytesTheModuleTakesFromPowerUpThroughTheFirstPass) {
    // Start-up is called directly here, so that its own bytes to the module are still there to be
    // compared.
    ControllerRig rig;
    controller_startup();
    const auto init = instruction(0x3C) + instruction(0x08) + instruction(0x01) + instruction(0x06) +
                      instruction(0x0F);
    EXPECT_EQ(rig.lcd_taken(), init + redraw(kTemplate1, kTemplate2));
    EXPECT_FALSE(rig.lcd_e_high());
    EXPECT_EQ(rig.reg(TIMER1_BASE + GPTMCTL), 1u);
    EXPECT_EQ(rig.reg(TIMER2_BASE + GPTMCTL), 1u);

    rig.clear_lcd();
    main_pass();  // first pass: the scroll step redraws the templates and shifts
    EXPECT_EQ(rig.lcd_taken(), redraw(kTemplate1, kTemplate2) + instruction(0x18));
    EXPECT_FALSE(rig.lcd_e_high());
    // The pass used up the request for a scroll step, so later passes leave the display alone
    // until something asks again.
    EXPECT_EQ(next_instr_rdy, 0);

    rig.clear_lcd();
    // The digit step runs on every pass while the three redraw requests come at passes 100, 150
    // and 200, far enough apart to be counted one by one.
    for (int pass = 0; pass < 300; ++pass) {
        if (pass % 7 == 0) Timer_7seg_handler();
        if (pass == 100) rig.type("settimer 15\r");
        if (pass == 150) {
            rig.regs().preset(gpio(GPIO_PORTF_BASE, GPIOMIS), 0x01);
            Switch_handler();
        }
        if (pass == 200) Timer_LCD_handler();
        main_pass();
    }
    // Exactly the redraws asked for: the line's, the button's and one scroll with its shift.
    const std::vector<TakenLcdByte>& taken = rig.lcd_taken();
    int instructions_0x18 = 0;
    int redraw_starts = 0;
    for (const TakenLcdByte& b : taken) {
        // The register select is tested as well, since a character with the same value would be no
        // instruction.
        if (!b.rs && b.byte == 0x18) ++instructions_0x18;
        // 0xC0 occurs once per redraw, whereas 0x80 occurs twice, so it is the one to count.
        if (!b.rs && b.byte == 0xC0) ++redraw_starts;
    }
    EXPECT_EQ(instructions_0x18, 1);
    EXPECT_EQ(redraw_starts, 3);
    // Three redraws of 66 bytes and one shift make 199. The total catches extra bytes that the two
    // counts above would miss.
    EXPECT_EQ(taken.size(), 3 * 66u + 1u) << "a stray byte was written";
}

// Only selector 1 gets the long delay. The log is cleared for each selector, so every expected
// list also proves that the register was written exactly once.
TEST(LcdDriver, DelayLoadsAndTheTimerLeftCleared) {
    ControllerRig rig;
    for (const auto& [sel, load] : std::vector<std::pair<int, uint32_t>>{{1, 26240}, {0, 640}, {2, 640}}) {
        rig.regs().clear_log();
        start_lcd_delay(sel);
        EXPECT_EQ(rig.regs().written_values(TIMER0_BASE + GPTMTAILR), std::vector<uint32_t>{load});
        EXPECT_EQ(rig.regs().written_values(TIMER0_BASE + GPTMTAMR), std::vector<uint32_t>{0x1});
        EXPECT_EQ(rig.regs().written_values(TIMER0_BASE + GPTMICR), std::vector<uint32_t>{0x1});
        EXPECT_EQ(rig.reg(TIMER0_BASE + GPTMCTL), 0x3u);
    }
}

// The initialisers of s follow the order of machine_state: power, door, time, mode, detergent, run
// state, wash complete. The stage is kept apart because it lives in its own global.
struct RenderCase {
    const char* what;
    machine_state s;
    int32_t stage, error;
    const char* line1;
    const char* line2;
};

class Render : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Render, FieldsFromTheMachineState) {
    const RenderCase& c = GetParam();
    ControllerRig rig;
    // Start from the templates, to see which fields are rewritten.
    frames_init();
    ASSERT_EQ(std::string(LCD1), kTemplate1);
    ASSERT_EQ(std::string(LCD2), kTemplate2);
    state.power = 0;
    state.door = c.s.door;
    state.time = c.s.time;
    state.mode = c.s.mode;
    state.detergent = c.s.detergent;
    state.run_state = c.s.run_state;
    state.wash_complete = c.s.wash_complete;
    mode = c.stage;
    error = c.error;
    render_step();
    EXPECT_EQ(std::string(LCD1), c.line1) << c.what;
    EXPECT_EQ(std::string(LCD2), c.line2) << c.what;
}

// A status text is nine characters wide and so covers the blank before MODE: as well, as in
// "Idle_____MODE:". Completion wins over the run state, and a locked door (2) shows as
// underscores. Error 7 is still printed, while 9 and -1 leave the underscore.
const RenderCase kRenderCases[] = {
    {"idle after reset", {0, 0, 0, 0, 0, 0, 0}, 3, 0, "TMODE:______ DOOR:Open_ DET:0 ",
     "STATUS:Idle_____MODE:Prewash ER:0"},
    {"15 minutes in its wash stage", {0, 2, 500, 2, 1, 1, 0}, 2, 0, "TMODE:Normal DOOR:_____ DET:1 ",
     "STATUS:Running__MODE:Wash___ ER:0"},
    {"light, closed, paused", {0, 1, 100, 1, 1, 2, 0}, 1, 3, "TMODE:Light_ DOOR:Close DET:1 ",
     "STATUS:Paused___MODE:Spin___ ER:3"},
    {"completion over the run state", {0, 1, 0, 3, 1, 0, 1}, 3, 6, "TMODE:HeavY_ DOOR:Close DET:1 ",
     "STATUS:Complete_MODE:Prewash ER:6"},
    {"values outside the tables", {0, 7, 0, 9, 5, 4, 0}, 8, 9, "TMODE:______ DOOR:_____ DET:_ ",
     "STATUS:________ MODE:_______ ER:_"},
    {"error 7 is still a digit", {0, 0, 0, 0, 0, 0, 0}, 0, 7, "TMODE:______ DOOR:Open_ DET:0 ",
     "STATUS:Idle_____MODE:_______ ER:7"},
    {"negative error", {0, 1, 0, 0, 0, 0, 0}, 1, -1, "TMODE:______ DOOR:Close DET:0 ",
     "STATUS:Idle_____MODE:Spin___ ER:_"},
};

INSTANTIATE_TEST_SUITE_P(Table, Render, ::testing::ValuesIn(kRenderCases));

// What each position shows for a few remaining times: the select on PA4-PA6, the segments on
// PB, the point only at position 10, and position 1000 (PA7) never selected.
TEST(SevenSegment, DigitsOfTheRemainingTime) {
    ControllerRig rig;
    // Indexed by the digit, without the decimal point, which the middle position adds as 0x80.
    constexpr uint8_t kCode[] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    struct Case {
        int32_t time;
        int hundreds, tens, ones;
    };
    // The digits are tens of minutes, minutes and tens of seconds, cut off and not rounded: 754 s
    // is 12 min 34 s and shows 1, 2, 3, while 9 s shows only zeros.
    const Case cases[] = {{1800, 3, 0, 0}, {754, 1, 2, 3}, {300, 0, 5, 0}, {59, 0, 0, 5}, {9, 0, 0, 0}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        state.time = c.time;
        split_time_step();
        const struct {
            int32_t place;
            uint32_t select, segments;
        } expected[] = {{0, 0x10, kCode[c.ones]}, {1, 0x20, kCode[c.tens] + 0x80u}, {2, 0x40, kCode[c.hundreds]}};
        for (const auto& e : expected) {
            // Set by hand, so each position is checked without relying on the digit timer's
            // handler.
            digits_place = e.place;
            rig.regs().preset(ControllerRig::kPortAData, 0x0B);  // bits 3-0 belong to others
            seg7_step();
            // The low four bits must come through unchanged: at place 1 the port reads 0x0B | 0x20
            // = 0x2B.
            EXPECT_EQ(rig.reg(ControllerRig::kPortAData), 0x0Bu | e.select) << c.time << " place " << e.place;
            EXPECT_EQ(rig.reg(ControllerRig::kPortBData), e.segments) << c.time << " place " << e.place;
        }
    }
}

// The handler moves on from the current place, so starting at 0 the first value seen is 1; six
// calls show the wrap to 0 twice.
TEST(SevenSegment, DigitTimerCyclesThroughThreePositions) {
    ControllerRig rig;
    digits_place = 0;
    std::vector<int32_t> seen;
    for (int i = 0; i < 6; ++i) {
        Timer_7seg_handler();
        seen.push_back(int32_t{digits_place});
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 0, 1, 2, 0}));
    // One write to the interrupt clear register per call; an interrupt left pending would enter
    // the handler again at once.
    EXPECT_EQ(rig.regs().written_values(TIMER1_BASE + GPTMICR).size(), 6u);
}


// Work only on change: a pass that finds the same position, digits and state as the one before
// writes no pin, no compare value and no telemetry; the next digit tick changes the pins again,
// and a new second the frames and the upload fields.
TEST(SevenSegment, APassWithNothingChangedWritesNoPin) {
    ControllerRig rig;
    rig.start_up();
    rig.poll_step = 0;  // the clock stands still: no digit tick between the passes below
    state.time = 754;
    for (int i = 0; i < 3; ++i) main_pass();
    const uint32_t pa = ControllerRig::kPortAData, pb = ControllerRig::kPortBData;
    const uint32_t segments = rig.reg(pb);
    char run = 0, programme = 0, stage = 0, time[5] = {};
    telemetry_read(&run, &programme, &stage, time);
    EXPECT_STREQ(time, "0754");
    rig.regs().clear_log();
    main_pass();
    EXPECT_TRUE(rig.regs().written_values(pa).empty());
    EXPECT_TRUE(rig.regs().written_values(pb).empty());
    EXPECT_TRUE(rig.regs().written_values(PWM1_BASE + PWM0CMPA).empty());
    EXPECT_TRUE(rig.regs().written_values(ControllerRig::kPortFData).empty());

    Timer_7seg_handler();  // the next position
    main_pass();
    EXPECT_EQ(rig.regs().written_values(pa).size(), 1u);
    EXPECT_EQ(rig.regs().written_values(pb).size(), rig.reg(pb) == segments ? 0u : 1u);

    state.time = 753;
    const std::string line2 = LCD2;
    main_pass();
    telemetry_read(&run, &programme, &stage, time);
    EXPECT_STREQ(time, "0753");
    EXPECT_EQ(std::string(LCD2), line2) << "a new second changes no frame field";
}

}  // namespace
}  // namespace sudora::test
