// Run control and the run-time interrupts: start, pause, resume, abort, completion, the wash
// stage, the countdown, the buttons and the blink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "button_debounce.hpp"
#include "controller_rig.hpp"
#include "interrupt_handlers.hpp"
#include "main.hpp"
#include "sudora_settings.h"
#include "tm4c123gh6pm_regs.hpp"

namespace sudora::test {
namespace {

using namespace tm4c;
using Lines = std::vector<std::string>;

// SUDORA_SMS_RECIPIENT has to be a string literal, since it is joined to its neighbours by literal
// concatenation. One such line is expected in the modem record for each message sent; the message
// body lands in texts instead.
const std::string kRecipient = "AT+CMGS=\"" SUDORA_SMS_RECIPIENT "\"";
// Whole vectors are compared, so order counts as much as content. The first six lines end with
// AT+SAPBR=1,1, and the repeat test cuts the list there with begin() + 6: a line added before that
// point needs the 6 changed too.
const Lines kBearerUp = {"ATE1",
                         "AT",
                         "AT+CGATT=1",
                         "AT+SAPBR=3,1,\"Contype\",\"GPRS\"",
                         "AT+SAPBR=3,1,\"APN\",\"" SUDORA_APN "\"",
                         "AT+SAPBR=1,1",
                         "AT+HTTPINIT",
                         "AT+HTTPPARA=\"CID\",1",
                         "AT+HTTPPARA=\"URL\",\"" SUDORA_UPDATE_HOST "/update\"",
                         "AT"};
// Expected after an abort or a completion, and also ahead of a repeated bearer set-up.
const Lines kTeardown = {"AT+HTTPTERM", "AT+CGATT=0"};

// The first list is taken by value and extended, so the shared constants stay as they are.
Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each test gets a new rig that has already been through start-up. The firmware's own variables,
// such as state, sw_command and blink, are not members of this fixture, and the tests read and
// write them directly.
class RunControl : public ::testing::Test {
protected:
    void SetUp() override { rig.start_up(); }

    // Lines are handed to line_section() one at a time, so a refused line is reported where it
    // happens. A failed ASSERT leaves only this helper; the calling test carries on.
    void prepare_wash() {
        rig.type("settimer 5\r");
        ASSERT_EQ(line_section(), LINE_ACCEPTED);
        rig.type("loaddt\r");
        ASSERT_EQ(line_section(), LINE_ACCEPTED);
        rig.type("door close\r");
        ASSERT_EQ(line_section(), LINE_ACCEPTED);
    }
    // Leaves a running wash with an empty modem record, so that later expectations cover only what
    // follows the start.
    void start_wash() {
        prepare_wash();
        rig.type("start\r");
        main_pass();
        settle();
        // Must come after settle(): the bearer commands and "Wash Start" are sent while the link
        // runs, and would otherwise turn up in the caller's expectations.
        rig.modem().lines.clear();
        rig.modem().texts.clear();
    }
    // A press after the contact has been open long enough not to be a bounce.
    void press(uint32_t pins) {
        rig.advance(BUTTON_QUIET_MS * kClocksPerMs);
        // The handler learns which button was pressed from these flags: 0x01 is pause and resume,
        // 0x10 is abort.
        rig.regs().preset(gpio(GPIO_PORTF_BASE, GPIOMIS), pins);
        Switch_handler();
    }
    // Needs both the generator's enable bit and an output enable of exactly 1. A false result
    // therefore means that at least one of them is off, not necessarily both.
    bool motor_running() {
        return (rig.reg(PWM1_BASE + PWM0CTL) & 1) != 0 && rig.reg(PWM1_BASE + PWMENABLE) == 1;
    }
    // Gives the whole control register, so a comparison with 1u also demands that no other control
    // bit is set.
    uint32_t ctl(uint32_t base) { return rig.reg(base + GPTMCTL); }
    // The modem link works through what the pass handed it.
    void settle() { rig.run_link_for(3 * 1000 * kClocksPerMs); }

    ControllerRig rig;
};

TEST_F(RunControl, StartLocksTheDoorRunsEverythingAndBringsTheBearerUp) {
    prepare_wash();
    rig.type("start\r");
    // line_section() is called here in place of main_pass() because the test wants its result.
    EXPECT_EQ(line_section(), LINE_ACCEPTED);
    // The door value is 2 while a wash runs, 1 once it has completed and 0 after an abort.
    EXPECT_EQ(state.door, 2);
    EXPECT_EQ(state.run_state, 1);
    EXPECT_EQ(blink, 1);
    EXPECT_EQ(ctl(WTIMER0_BASE), 1u);
    EXPECT_EQ(ctl(TIMER3_BASE), 1u);
    EXPECT_EQ(ctl(WTIMER2_BASE), 1u);
    EXPECT_TRUE(motor_running());
    settle();
    // The bearer commands come first and the start message follows them.
    EXPECT_EQ(rig.modem().lines, concat(kBearerUp, {kRecipient}));
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Start"});
    EXPECT_EQ(error, 0);
}

TEST_F(RunControl, PauseAndResumeFromTheButton) {
    start_wash();
    press(0x01);
    main_pass();
    EXPECT_EQ(state.run_state, 2);
    // The request stays at 1 for the whole pause. That is how the next press of the same button is
    // told apart as a resume.
    EXPECT_EQ(sw_command, 1);
    EXPECT_EQ(blink, 0);
    EXPECT_EQ(ctl(WTIMER0_BASE), 0u);
    EXPECT_EQ(ctl(WTIMER2_BASE), 1u) << "uploads go on during a pause";
    EXPECT_FALSE(motor_running());
    settle();
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Pause"});

    // With sw_command at 1 this press sets it to 0 and resume to 1; the pass clears resume once
    // the wash is running again.
    press(0x01);
    main_pass();
    EXPECT_EQ(state.run_state, 1);
    EXPECT_EQ(resume, 0);
    EXPECT_EQ(ctl(WTIMER0_BASE), 1u);
    EXPECT_TRUE(motor_running());
    settle();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(rig.modem().texts, (Lines{"Wash Pause", "Wash Resume"}));
}

TEST_F(RunControl, ResumeWaitsWhileItsConditionsFail) {
    start_wash();
    press(0x01);
    main_pass();
    // Without time left the wash may not resume, so the pass has to leave it paused.
    state.time = 0;
    press(0x01);
    main_pass();
    EXPECT_EQ(state.run_state, 2);
    EXPECT_EQ(resume, 1) << "the request stays pending";
    // No further press is made: the pending request alone resumes the wash once there is time
    // again.
    state.time = 10;
    main_pass();
    EXPECT_EQ(state.run_state, 1);
    EXPECT_EQ(resume, 0);
}

// Abort from every state ends in the same reset state, with the teardown and its message.
TEST_F(RunControl, AbortFromEachState) {
    // One rig serves all three rounds, so each round after the first starts from the state the
    // previous abort left. That is why start_wash() enters the settings again.
    for (const int32_t from : {0, 1, 2}) {
        SCOPED_TRACE(from);
        if (from != 0) start_wash();
        if (from == 2) {
            press(0x01);
            main_pass();
            settle();
        }
        // Removes the previous round's teardown and, in the paused round, the "Wash Pause"
        // message.
        rig.modem().lines.clear();
        rig.modem().texts.clear();
        press(0x10);
        main_pass();
        rig.advance(50 * kClocksPerMs);
        EXPECT_EQ(state.run_state, 0);
        EXPECT_EQ(state.door, 0);
        EXPECT_EQ(state.time, 0);
        EXPECT_EQ(state.mode, 0);
        EXPECT_EQ(state.detergent, 0);
        // While a wash is set up timer_n holds its minutes; -1 is the reset value.
        EXPECT_EQ(timer_n, -1);
        EXPECT_EQ(sw_command, 0);
        EXPECT_EQ(blink, 0);
        EXPECT_FALSE(motor_running());
        EXPECT_EQ(ctl(WTIMER0_BASE), 0u);
        EXPECT_EQ(ctl(WTIMER2_BASE), 0u);
        // 0x0E covers the three LED bits and leaves out the button pins 0x01 and 0x10.
        EXPECT_EQ(rig.reg(ControllerRig::kPortFData) & 0x0E, 0u);
        settle();
        EXPECT_EQ(rig.modem().lines, concat(kTeardown, {kRecipient}));
        EXPECT_EQ(rig.modem().texts, Lines{"Wash Aborted"});
    }
}

TEST_F(RunControl, CompletionTurnsTheLedWhiteStopsTheMotorAndTearsDown) {
    start_wash();
    state.time = 1;
    Timer_main_handler();  // 1 -> 0
    EXPECT_EQ(state.wash_complete, 0);
    Timer_main_handler();  // finds 0: the wash is over
    EXPECT_EQ(state.wash_complete, 1);
    EXPECT_EQ(state.run_state, 0);
    EXPECT_EQ(state.door, 1);
    EXPECT_EQ(ctl(WTIMER0_BASE), 0u);
    // The tick handler has stopped the countdown and set the flag. This pass consumes the flag,
    // and the LED, the motor, the upload timer and the messages are checked after it.
    main_pass();
    EXPECT_EQ(state.wash_complete, 0);
    EXPECT_EQ(rig.reg(ControllerRig::kPortFData) & 0x0E, 0x0Eu);
    EXPECT_FALSE(motor_running());
    EXPECT_EQ(ctl(WTIMER2_BASE), 0u);
    settle();
    EXPECT_EQ(rig.modem().lines, concat(kTeardown, {kRecipient}));
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Complete"});
    EXPECT_EQ(state.mode, 1) << "programme and detergent remain";
    EXPECT_EQ(state.detergent, 1);

    // A new wash needs only a time; its start clears the white LED so the blink shows.
    rig.type("settimer 5\r");
    // Completion left the door at 1 and kept mode and detergent, so loaddt and door close are not
    // needed again.
    main_pass();
    rig.type("start\r");
    main_pass();
    EXPECT_EQ(state.run_state, 1);
    EXPECT_EQ(rig.reg(ControllerRig::kPortFData) & 0x0E, 0u);
    // The blink leaves a white LED alone, so this tick gives green (0x08) only because the start
    // made the LED dark.
    Timer_LED_handler();
    EXPECT_EQ(rig.reg(ControllerRig::kPortFData) & 0x0E, 0x08u);
}

TEST_F(RunControl, ALineAndACompletionInOnePassTheLineGoesFirst) {
    start_wash();
    // A running wash at 0 completes on the very next tick, so the flag is already set when the
    // typed line is handled.
    state.time = 0;
    Timer_main_handler();
    rig.type("loaddt\r");
    main_pass();
    // The error comes from the typed line and proves that this pass handled it.
    EXPECT_EQ(error, 6);
    EXPECT_EQ(state.wash_complete, 1) << "completion waits for the next pass";
    settle();
    EXPECT_TRUE(rig.modem().texts.empty());
    main_pass();
    EXPECT_EQ(state.wash_complete, 0);
    settle();
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Complete"});
}

TEST_F(RunControl, StartWhilePausedRunsTheStartThenPausesAgain) {
    start_wash();
    press(0x01);
    main_pass();
    settle();
    rig.modem().texts.clear();
    rig.type("start\r");
    // sw_command is still 1 from the press, so the same pass that starts the wash finds the pause
    // request and pauses it again.
    main_pass();
    EXPECT_EQ(state.run_state, 2);
    settle();
    EXPECT_EQ(rig.modem().texts, (Lines{"Wash Start", "Wash Pause"}));
}

TEST_F(RunControl, APausePressedWhileIdleFollowsTheNextStart) {
    press(0x01);
    main_pass();
    // An idle pass does not use up the pause request; it waits for a wash to act on.
    EXPECT_EQ(sw_command, 1);
    EXPECT_EQ(state.run_state, 0);
    prepare_wash();
    rig.type("start\r");
    main_pass();
    rig.advance(50 * kClocksPerMs);
    EXPECT_EQ(state.run_state, 2);
    settle();
    EXPECT_EQ(rig.modem().texts, (Lines{"Wash Start", "Wash Pause"}));
}

// Does not use the RunControl fixture, whose SetUp would have finished start-up before the hook
// could be installed.
TEST(StartUp, AnAbortPressedDuringStartUpIsCarriedOutByTheFirstPass) {
    ControllerRig rig;
    // Press the abort button while start-up waits out the LCD's power-up delays.
    bool pressed = false;
    // The hook can run on many polls; the flag, captured by reference, limits it to one press.
    rig.on_lcd_delay_poll = [&] {
        if (pressed) return;
        pressed = true;
        rig.regs().preset(gpio(GPIO_PORTF_BASE, GPIOMIS), 0x10);
        Switch_handler();
    };
    rig.start_up();
    rig.on_lcd_delay_poll = nullptr;
    // Without this check the test would prove nothing if start-up had not polled an LCD delay.
    ASSERT_TRUE(pressed);
    // Start-up must not reset the request on its way out, or the abort would be lost.
    EXPECT_EQ(sw_command, 2);
    main_pass();
    EXPECT_EQ(sw_command, 0);
    rig.run_link_for(3 * 1000 * kClocksPerMs);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Aborted"});
}

// The button handler's table, both flags in one interrupt included.
TEST(Buttons, RequestTable) {
    ControllerRig rig;
    rig.regs().preset(TIMER1_BASE + GPTMCTL, GPTMCTL_TAEN);  // the digit timer counts the debounce's time
    struct Case {
        int32_t before;
        uint32_t pins;
        int32_t after, resume, change;
    };
    const Case cases[] = {
        {0, 0x01, 1, 0, 1}, {1, 0x01, 0, 1, 1}, {2, 0x01, 2, 0, 1}, {0, 0x10, 2, 0, 1},
        {1, 0x10, 2, 0, 1}, {2, 0x10, 2, 0, 1}, {1, 0x11, 1, 0, 0}, {0, 0x00, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "before " << c.before << " pins " << c.pins);
        sw_command = c.before;
        resume = 0;
        change = 0;
        rig.advance(BUTTON_QUIET_MS * kClocksPerMs);  // each press after the last one's bounce
        rig.regs().preset(gpio(GPIO_PORTF_BASE, GPIOMIS), c.pins);
        rig.regs().clear_log();
        Switch_handler();
        EXPECT_EQ(sw_command, c.after);
        EXPECT_EQ(resume, c.resume);
        EXPECT_EQ(change, c.change);
        EXPECT_EQ(rig.regs().written_values(gpio(GPIO_PORTF_BASE, GPIOICR)), std::vector<uint32_t>{0x11});
    }
}

// One button's bounce in the same interrupt as the other's press: the press acts. Presses that
// change no request are counted.
TEST(Buttons, ABounceHidesNoPressAndUnactedPressesAreCounted) {
    ControllerRig rig;
    rig.regs().preset(TIMER1_BASE + GPTMCTL, GPTMCTL_TAEN);
    auto edge = [&](uint32_t pins) {
        rig.regs().preset(gpio(GPIO_PORTF_BASE, GPIOMIS), pins);
        Switch_handler();
    };
    state_reset(&state);
    state.run_state = 1;
    sw_command = 0;
    presses_unacted = 0;
    rig.advance(BUTTON_QUIET_MS * kClocksPerMs);
    edge(0x01);  // pause
    EXPECT_EQ(sw_command, 1);
    state.run_state = 2;  // the loop made the pause
    rig.advance(2 * kClocksPerMs);
    edge(0x11);  // the pause contact's bounce, and the abort's first edge
    EXPECT_EQ(sw_command, 2);
    EXPECT_EQ(presses_unacted, 0u);

    struct Case {
        int32_t before, run_state;
        uint32_t pins;
        int32_t after;
        uint32_t unacted;
        int32_t waiting;  // abort_waiting
    };
    const Case cases[] = {
        {2, 1, 0x01, 2, 1, 0},  // pause while an abort waits
        {2, 1, 0x10, 2, 1, 0},  // a second abort before the loop took the first
        {1, 1, 0x10, 1, 0, 1},  // an abort behind a pause the loop has not made: it waits for it
        {1, 2, 0x10, 2, 0, 0},  // an abort of the paused wash
        {0, 1, 0x01, 1, 0, 0},
        {0, 1, 0x11, 0, 2, 0},  // both at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "before " << c.before << " pins " << c.pins);
        sw_command = c.before;
        state.run_state = c.run_state;
        presses_unacted = 0;
        abort_waiting = 0;
        rig.advance(BUTTON_QUIET_MS * kClocksPerMs);
        edge(c.pins);
        EXPECT_EQ(sw_command, c.after);
        EXPECT_EQ(presses_unacted, c.unacted);
        EXPECT_EQ(abort_waiting, c.waiting);
    }
    abort_waiting = 0;
}

TEST(Countdown, ThreeHundredSecondsCompleteAtTheThreeHundredAndFirstTick) {
    ControllerRig rig;
    state_reset(&state);
    state.time = 300;
    state.run_state = 1;
    state.door = 2;
    // Marks the countdown timer as enabled, so that the handler's stopping it can be seen.
    rig.regs().preset(WTIMER0_BASE + GPTMCTL, 1);
    // 300 ticks take the time from 300 to 0. Completion needs one more tick, the one that finds 0.
    for (int tick = 1; tick <= 300; ++tick) Timer_main_handler();
    EXPECT_EQ(state.time, 0);
    EXPECT_EQ(state.wash_complete, 0);
    EXPECT_EQ(rig.reg(WTIMER0_BASE + GPTMCTL), 1u);
    Timer_main_handler();
    EXPECT_EQ(state.wash_complete, 1);
    EXPECT_EQ(state.run_state, 0);
    EXPECT_EQ(state.door, 1);
    EXPECT_EQ(rig.reg(WTIMER0_BASE + GPTMCTL), 0u);

    // At 0 and not running a tick changes nothing but its flag.
    state.wash_complete = 0;
    // From here the log holds only the idle tick's writes, and the single one expected is the
    // clearing of its flag.
    rig.regs().clear_log();
    Timer_main_handler();
    EXPECT_EQ(state.wash_complete, 0);
    EXPECT_EQ(state.door, 1);
    EXPECT_EQ(rig.regs().writes().size(), 1u);
}

// A bearer set-up that failed is repeated while the wash runs or is paused, 10 s after the
// failure: the teardown, then the set-up from the top up to its first failure. It holds nothing
// up: a pause meanwhile stops the motor in its pass and its message goes first. Once the set-up
// goes through, no more repeats.
TEST_F(RunControl, AFailedBearerSetUpIsRepeatedWhileTheWashLasts) {
    constexpr uint64_t kSecond = 1000 * kClocksPerMs;
    rig.modem().error_for = "AT+SAPBR=1,1";
    // The first, failed set-up happens in here and is wiped from the record with the other lines.
    start_wash();
    EXPECT_EQ(link_state, LINK_FAILED);
    // The 3 s spent in start_wash() and these 6 s make 9 s, short of the 10 s wait; the next 2 s
    // make 11 s and pass it.
    rig.run_link_for(6 * kSecond);
    EXPECT_EQ(rig.modem().lines, Lines{}) << "not due yet";
    rig.run_link_for(2 * kSecond);
    // Six lines of the set-up, the last being the refused AT+SAPBR=1,1; nothing after it may be
    // sent.
    EXPECT_EQ(rig.modem().lines, concat(kTeardown, Lines(kBearerUp.begin(), kBearerUp.begin() + 6)))
        << "stops at the refused bearer";
    EXPECT_EQ(link_state, LINK_FAILED);

    rig.modem().lines.clear();
    rig.modem().error_for.clear();
    press(0x01);
    main_pass();
    EXPECT_FALSE(motor_running());
    ASSERT_EQ(state.run_state, 2);
    rig.run_link_for(11 * kSecond);
    // The pause message was handed over during the wait, so its recipient line precedes the
    // repeat.
    EXPECT_EQ(rig.modem().lines, concat(concat({kRecipient}, kTeardown), kBearerUp));
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Pause"});
    EXPECT_EQ(link_state, LINK_UP);
    rig.modem().lines.clear();
    // Long enough for three more repeats, had the success not ended them.
    rig.run_link_for(30 * kSecond);
    EXPECT_EQ(rig.modem().lines, Lines{});
}

// The URL's echo carries dots, and a dot releases a command's wait before its answer: the
// ERROR that follows still fails the set-up.
TEST_F(RunControl, ARefusedUrlFailsTheSetUpThoughItsEchoEndsTheWaitEarly) {
    // This beginning fits the URL command but not the CID one, which also starts with AT+HTTPPARA.
    rig.modem().error_for = "AT+HTTPPARA=\"URL\"";
    start_wash();
    EXPECT_EQ(link_state, LINK_FAILED);
}

TEST(Blink, TogglesOnlyBetweenDarkAndGreen) {
    ControllerRig rig;
    struct Case {
        int32_t blink;
        uint32_t before, after;
    };
    // Only the LED bits decide: 0x11 has both button pins set but a dark LED, so green is added to
    // give 0x19. White (0x0E) stays, and with blink at 0 nothing changes.
    const Case cases[] = {
        {1, 0x00, 0x08}, {1, 0x08, 0x00}, {1, 0x0E, 0x0E}, {1, 0x11, 0x19}, {0, 0x00, 0x00}, {0, 0x08, 0x08},
    };
    for (const Case& c : cases) {
        blink = c.blink;
        rig.regs().preset(ControllerRig::kPortFData, c.before);
        Timer_LED_handler();
        EXPECT_EQ(rig.reg(ControllerRig::kPortFData), c.after) << c.blink << " " << c.before;
    }
}

TEST(WashStage, TableOfRemainingTimes) {
    ControllerRig rig;
    struct Case {
        int32_t minutes, time, stage;
    };
    // Stage 3 lasts down to 80 % of the full time and stage 1 begins at 30 %. For 5 minutes, 300
    // s, the limits are 240 and 90; for 15 minutes 720 and 270; for 30 minutes 1440 and 540. A
    // time of 0 gives stage 3, with or without a chosen programme.
    const Case cases[] = {
        {5, 300, 3}, {5, 241, 3}, {5, 240, 3}, {5, 239, 2}, {5, 91, 2},   {5, 90, 1},
        {5, 89, 1},  {5, 1, 1},   {5, 0, 3},   {15, 900, 3}, {15, 720, 3}, {15, 719, 2},
        {15, 271, 2}, {15, 270, 1}, {30, 1440, 3}, {30, 1439, 2}, {30, 540, 1}, {30, 541, 2},
        {-1, 0, 3},
    };
    for (const Case& c : cases) {
        timer_n = c.minutes;
        state.time = c.time;
        wash_stage_step();
        // This is the global mode, which is separate from state.mode.
        EXPECT_EQ(mode, c.stage) << c.minutes << " min, T " << c.time;
        EXPECT_EQ(rig.reg(PWM1_BASE + PWM0CMPA), 25u);
    }
}

}  // namespace
}  // namespace sudora::test
