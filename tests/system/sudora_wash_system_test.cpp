// A wash as a user drives it, on the real image: the lines, the countdown in its interrupt, the
// stage going 3, 2, 1, 3 at its thresholds, the seven-segment time, the LED and the motor, and
// the completion one tick after the time reached 0. The remaining time is poked by symbol to
// skip the stretches where nothing changes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "board/stack_watch.hpp"
#include "parts/motor_drive.hpp"
#include "parts/seven_segment_display.hpp"
#include "sudora_controller_fixture.hpp"

namespace sudora::system_test {
namespace {

class SudoraWash : public SudoraController {
protected:
    void start_wash() {
        boot();
        enter("settimer 5");
        enter("loaddt");
        enter("door close");
        enter("start");
        ASSERT_EQ(machine(kRunState), 1);
        ASSERT_EQ(machine(kDoor), 2);
    }
    // Runs until the remaining time reads `t`, then lets the loop make a few passes.
    void run_to_time(std::int32_t t) {
        ASSERT_TRUE(board.run_until([&] { return machine(kTime) == t; }, vboard::cycles_from_seconds(5))) << t;
        run(0.01);
    }
};

TEST_F(SudoraWash, StagesDigitsLedMotorAndCompletion) {
    start_wash();
    EXPECT_TRUE(board.motor().running());

    // The run LED blinks green: green and dark, nothing else.
    std::set<std::string> colours;
    for (int i = 0; i < 12; ++i) {
        run(0.1);
        colours.insert(board.led().colour().name());
    }
    EXPECT_EQ(colours, (std::set<std::string>{"green", "off"}));

    struct Step {
        std::int32_t time, stage;
        const char* digits;
    };
    // Stage 3 down to B = 240, 2 below it, 1 from A = 90 down, as the seven-segment display reads.
    const Step steps[] = {{241, 3, "04.0"}, {240, 3, "04.0"}, {239, 2, "03.5"}, {91, 2, "01.3"},
                          {90, 1, "01.3"},  {89, 1, "01.2"},  {1, 1, "00.0"}};
    for (const Step& s : steps) {
        if (machine(kTime) > s.time + 2) board.write_u32("state", static_cast<std::uint32_t>(s.time + 1), kTime);
        run_to_time(s.time);
        EXPECT_EQ(global("mode"), s.stage) << "T " << s.time;
        run(0.05);  // let the display's persistence window fill
        EXPECT_NE(board.seg7().text().find(s.digits), std::string::npos)
            << "T " << s.time << " shows '" << board.seg7().text() << "'";
    }

    // 1 -> 0 at the next tick; the tick after that finds 0 and completes the wash.
    run_to_time(0);
    EXPECT_EQ(machine(kWashComplete), 0);
    EXPECT_EQ(machine(kRunState), 1);
    const vboard::Cycle zero_at = board.now();
    ASSERT_TRUE(board.run_until([&] { return machine(kRunState) == 0; }, vboard::cycles_from_seconds(2)));
    const double to_completion = vboard::seconds_from_cycles(board.now() - zero_at);
    EXPECT_GT(to_completion, 0.9);
    EXPECT_LT(to_completion, 1.02);
    EXPECT_EQ(machine(kDoor), 1);

    // The next pass carries out the completion: white LED, motor off, stage back to 3.
    ASSERT_TRUE(board.run_until([&] { return machine(kWashComplete) == 0; }, vboard::cycles_from_seconds(10)));
    run(0.5);
    EXPECT_EQ(board.led().colour().name(), "white");
    EXPECT_FALSE(board.motor().running());
    EXPECT_EQ(global("mode"), 3);
    EXPECT_EQ(machine(kMode), 1) << "the programme and the detergent remain";
    EXPECT_EQ(machine(kDetergent), 1);
    run(1.1);
    EXPECT_EQ(board.read_string("LCD2"), "STATUS:Idle_____MODE:Prewash ER:0");
    EXPECT_EQ(board.read_string("LCD1"), "TMODE:Light_ DOOR:Close DET:1 ");

    // The whole run stayed inside the 512-byte stack.
    EXPECT_GE(board.stack().lowest_stack_pointer(), board.symbol("pui32Stack").address);
    ASSERT_TRUE(board.stack().high_water().has_value());
    EXPECT_LT(*board.stack().high_water(), 512u);
}

// Pause, resume and abort from the buttons during a wash: the countdown stops and goes on, the
// motor follows, and the abort leaves the reset state.
TEST_F(SudoraWash, ButtonsPauseResumeAndAbort) {
    start_wash();
    press("PF0");
    ASSERT_TRUE(board.run_until([&] { return machine(kRunState) == 2; }, vboard::cycles_from_seconds(10)));
    run(0.1);
    EXPECT_FALSE(board.motor().running());
    const std::int32_t paused_at = machine(kTime);
    run(2.0);
    EXPECT_EQ(machine(kTime), paused_at) << "the countdown stops while paused";
    enter("loaddt");
    EXPECT_EQ(global("error"), 0) << "a line while paused is accepted";

    press("PF0");
    ASSERT_TRUE(board.run_until([&] { return machine(kRunState) == 1; }, vboard::cycles_from_seconds(10)));
    run(2.1);
    EXPECT_LT(machine(kTime), paused_at);
    EXPECT_TRUE(board.motor().running());

    press("PF4");
    ASSERT_TRUE(board.run_until([&] { return global("sw_command") == 0 && machine(kRunState) == 0; },
                                vboard::cycles_from_seconds(10)));
    run(0.2);
    EXPECT_EQ(machine(kDoor), 0);
    EXPECT_EQ(machine(kTime), 0);
    EXPECT_EQ(machine(kDetergent), 0);
    EXPECT_EQ(global("timer_n"), -1);
    EXPECT_FALSE(board.motor().running());
    EXPECT_EQ(board.led().colour().name(), "off");
}

}  // namespace
}  // namespace sudora::system_test
