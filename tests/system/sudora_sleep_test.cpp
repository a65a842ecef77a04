// The controller sleeps between passes: the core is awake only for what an interrupt brought,
// and every pass begins after one (or right after a pass that left work behind).
#include <gtest/gtest.h>

#include "parts/motor_drive.hpp"
#include "parts/seven_segment_display.hpp"
#include "sudora_controller_fixture.hpp"

namespace sudora::system_test {
namespace {

class SudoraSleep : public SudoraController {
protected:
    // The share of the cycles of the next `seconds` in which the core was awake.
    double busy_over(double seconds) {
        const vboard::Cycle from = board.now();
        const std::uint64_t asleep = board.cpu().cycles_asleep();
        run(seconds);
        return 1.0 - static_cast<double>(board.cpu().cycles_asleep() - asleep) / static_cast<double>(board.now() - from);
    }
};

TEST_F(SudoraSleep, IdleAndWashingTheCoreIsAsleepMostOfTheTime) {
    boot();
    run(3);  // the modem's start-up settings are through
    const double idle = busy_over(2);
    enter("settimer 5");
    enter("loaddt");
    enter("door close");
    enter("start");
    run(1);
    ASSERT_EQ(machine(kRunState), 1);
    const double washing = busy_over(5);
    EXPECT_GT(idle, 0.0);
    EXPECT_LT(idle, 0.10);
    EXPECT_LT(washing, 0.10);
    std::printf("busy idle %.2f %%, washing %.2f %%\n", 100 * idle, 100 * washing);
}

// Sleeping changes none of what the machine shows: the digits still multiplex every millisecond
// and the countdown, the scroll and the LED go on.
TEST_F(SudoraSleep, TheDisplaysAndTheCountdownGoOnWhileItSleeps) {
    boot();
    enter("settimer 5");
    enter("loaddt");
    enter("door close");
    enter("start");
    run(0.5);
    const std::int32_t time = machine(kTime);
    run(2.0);
    EXPECT_LE(machine(kTime), time - 1);
    EXPECT_GE(machine(kTime), time - 3);
    EXPECT_TRUE(board.motor().running());
    // 5:00 less what has run: tens of minutes 0, minutes 4 with the point, tens of seconds 5,
    // all three positions lit to the eye, so each was driven in its millisecond.
    EXPECT_EQ(board.seg7().text(), " 04.5");
}

}  // namespace
}  // namespace sudora::system_test
