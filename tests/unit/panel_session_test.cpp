// The panel session against a fake board: what keys do to the board, buttons that release
// themselves at their simulated time, pacing, and a board that stops on a fault.
#include <gtest/gtest.h>

#include <curses.h>

#include <string>
#include <vector>

#include "panel/panel_session.hpp"

namespace vboard::panel {
namespace {

class FakeBoard : public PanelBoard {
public:
    struct ButtonCall {
        Cycle at;
        int which;
        bool pressed;
    };
    Cycle now() const override { return now_; }
    bool run_until(Cycle until) override {
        ++runs;
        if (until > stop_at) {
            now_ = stop_at;
            return false;
        }
        now_ = until;
        return true;
    }
    std::string stop_reason() const override { return "fault HardFault at 0x000002a4 (FaultISR)"; }
    void set_button(int which, bool pressed) override { buttons.push_back({now_, which, pressed}); }
    void type_console(std::uint8_t b) override { typed.push_back(static_cast<char>(b)); }

    Cycle now_ = 0;
    Cycle stop_at = kNever;
    int runs = 0;
    std::vector<ButtonCall> buttons;
    std::string typed;
};

TEST(PanelSession, ButtonKeysPressAndReleaseAtTheirSimulatedTime) {
    FakeBoard b;
    PanelSession s(b, SessionOptions{});
    double wall = 0;
    auto clock = [&] { return wall; };
    s.start(wall);
    s.key(KEY_F(2), wall);
    s.key(0x10, wall);  // Ctrl-P while still held: one press, not two
    s.key(0x18, wall);  // abort button
    ASSERT_EQ(b.buttons.size(), 2u);
    EXPECT_TRUE(b.buttons[0].pressed);
    EXPECT_EQ(b.buttons[0].which, 0);
    EXPECT_EQ(b.buttons[1].which, 1);
    // Frames every 100 ms of wall clock for one second.
    for (int i = 1; i <= 10; ++i) {
        wall = 0.1 * i;
        s.advance(wall, 10.0, clock);
    }
    EXPECT_EQ(b.now(), cycles_from_seconds(1.0));
    ASSERT_EQ(b.buttons.size(), 4u);
    // Both released exactly 150 ms of simulated time after the press.
    for (int i = 2; i < 4; ++i) {
        EXPECT_FALSE(b.buttons[static_cast<std::size_t>(i)].pressed);
        EXPECT_EQ(b.buttons[static_cast<std::size_t>(i)].at, cycles_from_ms(150));
    }
    // Typed keys reach the console as bytes, Enter as CR.
    for (int ch : {'s', 't', 'a', 'r', 't', '\r'}) s.key(ch, wall);
    EXPECT_EQ(b.typed, "start\r");
}

TEST(PanelSession, RealTimeFollowsTheWallClockAndFastForwardRunsAhead) {
    FakeBoard b;
    SessionOptions o;
    o.slice_ms = 5;
    PanelSession s(b, o);
    double wall = 10.0;
    auto clock = [&] { return wall; };
    s.start(wall);
    wall = 10.2;
    s.advance(wall, 1.0, clock);
    EXPECT_EQ(b.now(), cycles_from_seconds(0.2));
    // Fast-forward: the fake board costs 1 ms of wall time per 5 ms slice, so a 40 ms frame
    // budget runs about 200 ms of simulated time.
    s.key(KEY_F(4), wall);
    ASSERT_TRUE(s.fast_forward());
    const Cycle before = b.now();
    int calls = 0;
    auto slow_clock = [&] { return wall + 0.001 * calls++; };
    s.advance(wall, 0.04, slow_clock);
    EXPECT_GT(b.now() - before, cycles_from_ms(100));
    s.key(KEY_F(4), wall);
    EXPECT_FALSE(s.fast_forward());
    const Frame f = s.frame(80, 24);
    EXPECT_NE(f.rows[0].find("real time"), std::string::npos);
}

TEST(PanelSession, AStoppedBoardTakesNoMoreInputAndSaysWhy) {
    FakeBoard b;
    b.stop_at = cycles_from_ms(300);
    PanelSession s(b, SessionOptions{});
    double wall = 0;
    auto clock = [&] { return wall; };
    s.start(wall);
    for (int i = 1; i <= 10; ++i) {
        wall = 0.1 * i;
        s.advance(wall, 1.0, clock);
    }
    ASSERT_TRUE(s.stopped());
    EXPECT_EQ(b.now(), cycles_from_ms(300));
    const int runs = b.runs;
    s.key('x', wall);
    s.key(KEY_F(2), wall);
    wall = 2.0;
    s.advance(wall, 1.0, clock);
    EXPECT_EQ(b.runs, runs);
    EXPECT_TRUE(b.typed.empty());
    EXPECT_TRUE(b.buttons.empty());
    const Frame f = s.frame(80, 24);
    EXPECT_NE(f.rows[23].find("STOPPED: fault HardFault at 0x000002a4 (FaultISR)"), std::string::npos);
    s.key(0x11, wall);
    EXPECT_TRUE(s.quit());
}

TEST(PanelSession, AHeldButtonStaysDownUntilReleasedAndPausedTimeStandsStill) {
    FakeBoard b;
    PanelSession s(b, SessionOptions{});
    double wall = 0;
    auto clock = [&] { return wall; };
    // Frames every 50 ms of wall clock up to `until`.
    auto frames_to = [&](double until) {
        while (wall < until - 1e-9) {
            wall += 0.05;
            s.advance(wall, 10.0, clock);
        }
    };
    s.start(wall);
    s.hold(0);
    s.tap(0);  // a tap while held changes nothing
    frames_to(1.0);
    ASSERT_EQ(b.buttons.size(), 1u) << "held for a second of simulated time, never released";
    s.release(0);
    s.release(0);  // a second release of a button that is up does nothing
    ASSERT_EQ(b.buttons.size(), 2u);
    EXPECT_FALSE(b.buttons[1].pressed);
    EXPECT_EQ(b.buttons[1].at, cycles_from_seconds(1.0));

    // A tap that a hold takes over is released by the hold's release, not at the tap's time.
    s.tap(1);
    s.hold(1);
    frames_to(1.5);
    ASSERT_EQ(b.buttons.size(), 3u);
    s.release(1);
    ASSERT_EQ(b.buttons.size(), 4u);
    EXPECT_EQ(b.buttons[3].at, cycles_from_seconds(1.5));

    // Paused: no simulated time passes, and none is caught up after the pause.
    s.set_paused(true, wall);
    const int runs = b.runs;
    wall = 5.0;
    s.advance(wall, 10.0, clock);
    EXPECT_EQ(b.runs, runs);
    EXPECT_EQ(b.now(), cycles_from_seconds(1.5));
    s.type('x');  // typing still reaches the console, to be taken when time goes on
    EXPECT_EQ(b.typed, "x");
    s.set_paused(false, wall);
    frames_to(5.25);
    EXPECT_EQ(b.now(), cycles_from_seconds(1.75));
}

}  // namespace
}  // namespace vboard::panel
