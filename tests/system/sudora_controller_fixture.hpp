// The real Sudora image on the virtual board, with the few helpers the controller's system tests
// share: boot to the first pass, type a console line and wait until the loop has taken it, press
// a button, read and poke globals by symbol.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "board/sudora_board.hpp"
#include "parts/operator_terminal.hpp"

namespace sudora::system_test {

inline const std::string kSudoraImage = std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Sudora/Sudora.elf";

// Offsets of the fields of machine_state.
enum StateField : std::uint32_t { kPower = 0, kDoor = 4, kTime = 8, kMode = 12, kDetergent = 16, kRunState = 20, kWashComplete = 24 };

class SudoraController : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSudoraImage)) GTEST_SKIP() << "image not built: " << kSudoraImage;
        board.load_elf(kSudoraImage);
    }

    // Runs until the first pass has computed the wash stage (0 until then), after its scroll step.
    void boot() {
        ASSERT_TRUE(board.run_until([&] { return board.read_u32("mode") != 0; },
                                    vboard::cycles_from_seconds(10)));
        ASSERT_FALSE(board.fault().has_value()) << board.fault()->summary();
    }
    void run(double seconds) {
        board.run_for_seconds(seconds);
        ASSERT_FALSE(board.fault().has_value()) << board.fault()->summary();
    }
    // Types a line and its CR and runs until the loop has handled it.
    void enter(const std::string& line) {
        board.terminal().type(line + "\r");
        ASSERT_TRUE(board.run_until([&] { return board.terminal().pending() == 0; }, vboard::cycles_from_seconds(20)));
        run(0.002);  // the carriage return's interrupt
        ASSERT_TRUE(board.run_until([&] { return board.read_u32("enter_pressed") == 0; }, vboard::cycles_from_seconds(20)))
            << line;
        run(0.005);
    }
    void press(const std::string& button) {
        board.button(button).press();
        run(0.02);
        board.button(button).release();
        run(0.02);
    }
    std::int32_t machine(StateField f) { return static_cast<std::int32_t>(board.read_u32("state", f)); }
    std::int32_t global(const std::string& name) { return static_cast<std::int32_t>(board.read_u32(name)); }

    // Our own core: cycle-counted and an order of magnitude quicker than Unicorn here.
    vboard::SudoraBoard board{vboard::BoardOptions{.core = "m4"}};
};

}  // namespace sudora::system_test
