// Buttons whose contacts bounce, on the default Sudora image during a wash: one press is one
// request however many times its contact bounces on press and on release, on both buttons; the
// motor still stops within 50 ms of the press's first edge; a second press after the contact has
// settled is a request of its own; and one button's bounce never hides the other's press.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "parts/motor_drive.hpp"
#include "sudora_controller_fixture.hpp"

namespace sudora::system_test {
namespace {

using vboard::ContactBounce;
using vboard::cycles_from_ms;

class SudoraBouncingButtons : public SudoraController {
protected:
    void start_wash() {
        boot();
        enter("settimer 15");
        enter("loaddt");
        enter("door close");
        enter("start");
        run(0.5);
        ASSERT_EQ(machine(kRunState), 1);
        ASSERT_TRUE(board.motor().running());
        // The presses come as a pass of the loop begins, so that the loop takes the first before
        // it redraws the display for it (presses a millisecond apart need the loop in between,
        // and a redraw takes 3 ms).
        const std::uint32_t pass = board.symbol("main_pass").address;
        board.add_breakpoint(pass);
        const vboard::StopReason r = board.run_for(vboard::cycles_from_seconds(1.0));
        board.remove_breakpoint(pass);
        ASSERT_EQ(r, vboard::StopReason::Breakpoint);
    }
    // The text messages the modem took, from the wash's start on, once none waits to be sent.
    std::vector<std::string> messages() {
        EXPECT_TRUE(board.run_until([&] { return global("messages_waiting") == 0; }, vboard::cycles_from_seconds(30)));
        std::vector<std::string> out;
        for (const auto& e : board.events().of_type("modem_rx"))
            if (e.fields.value("message", false)) out.push_back(e.fields.value("line", std::string{}));
        const auto start = std::find(out.begin(), out.end(), "Wash Start");
        return std::vector<std::string>(start == out.end() ? out.end() : start + 1, out.end());
    }
    // A press held 150 ms, its contact bouncing as given on the way down and up.
    void bouncy_press(const std::string& button, ContactBounce down, ContactBounce up) {
        board.button(button).press(down);
        run(0.15);
        board.button(button).release(up);
        run(0.1);
    }
    // Runs until the motor stops; the seconds that took.
    double seconds_until_motor_stops(double max) {
        const vboard::Cycle from = board.now();
        if (!board.run_until([&] { return !board.motor().running(); }, vboard::cycles_from_seconds(max))) return -1;
        return vboard::seconds_from_cycles(board.now() - from);
    }
};

struct Bounce {
    int down, up;  // bounces on press and on release
};

class SudoraBounceCounts : public SudoraBouncingButtons, public ::testing::WithParamInterface<Bounce> {};

TEST_P(SudoraBounceCounts, PauseResumeAndAbortAreOneRequestEach) {
    const ContactBounce down{GetParam().down, cycles_from_ms(5)};
    const ContactBounce up{GetParam().up, cycles_from_ms(5)};
    start_wash();

    board.button("PF0").press(down);
    const double stop = seconds_until_motor_stops(0.2);
    ASSERT_GE(stop, 0);
    EXPECT_LE(stop, 0.05);
    run(0.15);
    board.button("PF0").release(up);
    run(1.5);
    EXPECT_EQ(machine(kRunState), 2) << "paused, not paused and resumed";
    EXPECT_FALSE(board.motor().running());

    bouncy_press("PF0", down, up);
    run(1.5);
    EXPECT_EQ(machine(kRunState), 1) << "resumed once";
    EXPECT_TRUE(board.motor().running());

    board.button("PF4").press(down);
    const double abort_stop = seconds_until_motor_stops(0.2);
    ASSERT_GE(abort_stop, 0);
    EXPECT_LE(abort_stop, 0.05);
    run(0.15);
    board.button("PF4").release(up);
    run(3);
    EXPECT_EQ(machine(kRunState), 0);
    EXPECT_EQ(global("sw_command"), 0) << "no second abort left pending";

    EXPECT_EQ(messages(), (std::vector<std::string>{"Wash Pause", "Wash Resume", "Wash Aborted"}));
}

INSTANTIATE_TEST_SUITE_P(Counts, SudoraBounceCounts,
                         ::testing::Values(Bounce{0, 0}, Bounce{1, 0}, Bounce{2, 0}, Bounce{0, 1}, Bounce{0, 2},
                                           Bounce{3, 3}, Bounce{4, 5}),
                         [](const auto& info) {
                             return "Down" + std::to_string(info.param.down) + "Up" + std::to_string(info.param.up);
                         });

TEST_F(SudoraBouncingButtons, TwoQuickCleanPressesAreTwoRequests) {
    // Pause and resume 60 ms apart: the contact was open for 30 ms between them.
    start_wash();
    board.button("PF0").press();
    run(0.03);
    board.button("PF0").release();
    run(0.03);
    board.button("PF0").press();
    run(0.03);
    board.button("PF0").release();
    run(2);
    EXPECT_EQ(machine(kRunState), 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Wash Pause", "Wash Resume"}));
}

TEST_F(SudoraBouncingButtons, ALongHoldsReleaseBounceIsNoPress) {
    start_wash();
    board.button("PF0").press(ContactBounce{2, cycles_from_ms(4)});
    run(3);  // held for seconds: the loop sees the contact closed all along
    board.button("PF0").release(ContactBounce{3, cycles_from_ms(8)});
    run(1.5);
    EXPECT_EQ(machine(kRunState), 2) << "still paused";
    EXPECT_EQ(messages(), (std::vector<std::string>{"Wash Pause"}));
}

// The other button pressed as the pause button's contact bounces shut again, 2 ms into its
// press: both flags come in one interrupt, but only the abort is a press, and it acts.
TEST_F(SudoraBouncingButtons, AnAbortInThePauseButtonsBounceIsCarriedOut) {
    start_wash();
    board.button("PF0").press(ContactBounce{2, cycles_from_ms(4)});
    board.run_for(cycles_from_ms(2));
    board.button("PF4").press();
    run(0.15);
    board.button("PF0").release();
    board.button("PF4").release();
    run(3);
    EXPECT_EQ(machine(kRunState), 0);
    EXPECT_FALSE(board.motor().running());
    EXPECT_EQ(messages(), (std::vector<std::string>{"Wash Pause", "Wash Aborted"}));
    EXPECT_EQ(global("presses_unacted"), 0);
}

// Presses in the same millisecond but not at once (each edge has its interrupt): two requests.
// Both edges together before the handler runs: at once, neither acts, and both are counted.
TEST_F(SudoraBouncingButtons, PressesInOneMillisecondActAndPressesAtOnceAreCounted) {
    start_wash();
    board.button("PF0").press();
    board.run_for(cycles_from_ms(1) / 2);
    board.button("PF4").press();
    run(0.15);
    board.button("PF0").release();
    board.button("PF4").release();
    run(3);
    EXPECT_EQ(machine(kRunState), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Wash Pause", "Wash Aborted"}));
    EXPECT_EQ(global("presses_unacted"), 0);

    enter("settimer 5");
    enter("loaddt");
    enter("door close");
    enter("start");
    run(0.5);
    ASSERT_EQ(machine(kRunState), 1);
    board.button("PF0").press();
    board.button("PF4").press();
    run(0.15);
    board.button("PF0").release();
    board.button("PF4").release();
    run(1);
    EXPECT_EQ(machine(kRunState), 1) << "neither the pause nor the abort";
    EXPECT_TRUE(board.motor().running());
    EXPECT_EQ(global("presses_unacted"), 2);
}

}  // namespace
}  // namespace sudora::system_test
