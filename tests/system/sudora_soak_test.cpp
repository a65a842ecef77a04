// Ten washes one after another with button presses and console lines at random (seeded) times:
// the messages the modem delivers follow the run-state transitions the controller went through,
// one message per transition and in the same order, and every wash ends (completed or aborted).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "board/stack_watch.hpp"
#include "board/sudora_board.hpp"
#include "board_images.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_layout.hpp"

namespace vboard {
namespace {

using sudora_test::full_path::kSudora;
using sudora_test::layout::kStateTime;
using sudora_test::layout::kStateRunState;

TEST(SudoraSoak, TenWashesWithRandomPressesAndLines) {
    SudoraBoard board{BoardOptions{.core = "m4"}};
    board.load_elf(kSudora);
    std::mt19937 random(7);
    auto run_state = [&] { return board.read_u32("state", kStateRunState); };
    std::vector<std::string> expected;
    std::uint32_t last = 0;
    // Watches the run state at every millisecond and notes the message each transition owes.
    auto watch = [&](double seconds) {
        board.run_until([&] {
            const std::uint32_t now = run_state();
            if (now != last) {
                if (last == 0 && now == 1) expected.push_back("Wash Start");
                if (last == 1 && now == 2) expected.push_back("Wash Pause");
                if (last == 2 && now == 1) expected.push_back("Wash Resume");
                if (now == 0) expected.push_back(board.read_u32("state", kStateTime) == 0 &&
                                                         board.read_u32("timer_n") != 0xFFFFFFFFu
                                                     ? "Wash Complete"
                                                     : "Wash Aborted");
                last = now;
            }
            return false;
        }, cycles_from_seconds(seconds));
    };
    const char* lines[] = {"loaddt\r", "door open\r", "settimer 15\r", "bogus\r", "door close\r"};
    board.run_for_seconds(4.0);
    for (int wash = 0; wash < 10; ++wash) {
        SCOPED_TRACE("wash " + std::to_string(wash));
        for (const char* l : {"settimer 5\r", "loaddt\r", "door close\r", "start\r"}) {
            board.terminal().type(l);
            watch(0.3);
        }
        ASSERT_TRUE(board.run_until([&] { return run_state() == 1; }, cycles_from_seconds(30)));
        watch(0.01);
        board.write_u32("state", 8, kStateTime);
        // Random events through the wash: a pause/resume press, a console line, rarely an abort.
        for (int e = 0; e < 4 && run_state() != 0; ++e) {
            watch(std::uniform_real_distribution<double>(0.5, 2.5)(random));
            const unsigned pick = random() % 10;
            if (pick < 5) {
                board.button_pf0().press();
                watch(0.02);
                board.button_pf0().release();
            } else if (pick < 9) {
                board.terminal().type(lines[random() % 5]);
            } else {
                board.button_pf4().press();
                watch(0.02);
                board.button_pf4().release();
            }
        }
        // Resume if paused, then let the wash end. A press the controller has not acted on yet
        // (it may be in a modem exchange for up to 3 s) is given that time first, so the resume
        // press does not land after a late abort, in idle, and pause the next wash.
        watch(3.0);
        if (run_state() == 2) {
            watch(1.0);
            board.button_pf0().press();
            watch(0.02);
            board.button_pf0().release();
        }
        watch(1.0);
        // A "settimer" typed while paused is taken and sets a new remaining time: cut it again.
        if (run_state() != 0 && board.read_u32("state", kStateTime) > 8) board.write_u32("state", 8, kStateTime);
        for (int i = 0; i < 60 && run_state() != 0; ++i) watch(1.0);
        ASSERT_EQ(run_state(), 0u) << "stuck";
        watch(8.0);  // teardown and the last message's delivery
        ASSERT_FALSE(board.fault()) << board.fault()->summary();
    }
    std::vector<std::string> delivered;
    for (const auto& m : board.modem().messages()) delivered.push_back(m.text);
    EXPECT_EQ(delivered, expected);
    EXPECT_GE(board.stack().lowest_stack_pointer(), board.symbol("pui32Stack").address);
}

}  // namespace
}  // namespace vboard
