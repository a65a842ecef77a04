// Random bytes at the console's full line rate all through a wash, on the real image: the wash
// still counts down once a second and completes, nothing is written outside the firmware's own
// variables and stack (the SRAM above them keeps a pattern laid before the run), the stack stays
// inside its 512 bytes, and once the noise stops the console takes a line as before.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "board/stack_watch.hpp"
#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_controller_fixture.hpp"

namespace sudora::system_test {
namespace {

constexpr std::uint32_t kSramEnd = 0x20008000;
constexpr std::uint32_t kPattern = 0xA5C3A5C3;

class SudoraConsoleNoise : public SudoraController {
protected:
    std::uint32_t free_sram_start() { return (board.symbol("__bss_end__").address + 3) & ~3u; }
    void paint_free_sram() {
        for (std::uint32_t a = free_sram_start(); a < kSramEnd; a += 4) board.bus().write(a, 4, kPattern);
    }
    // Addresses above the firmware's memory that no longer hold the pattern.
    std::vector<std::uint32_t> free_sram_written() {
        std::vector<std::uint32_t> written;
        for (std::uint32_t a = free_sram_start(); a < kSramEnd; a += 4) {
            std::uint32_t v = 0;
            board.bus().read(a, 4, v);
            if (v != kPattern) written.push_back(a);
        }
        return written;
    }
};

TEST_F(SudoraConsoleNoise, WashCompletesUnderRandomBytesAtFullRate) {
    boot();
    paint_free_sram();
    enter("settimer 5");
    enter("loaddt");
    enter("door close");
    enter("start");
    ASSERT_EQ(machine(kRunState), 1);
    constexpr std::int32_t kSeconds = 12;
    board.write_u32("state", kSeconds, kTime);
    const double cut_at = board.seconds();

    // More bytes than the wash lasts frames (11,520 a second at 115,200 baud), so the line is
    // never idle; every value, the carriage return, line feed, backspace and NUL among them.
    std::mt19937 random(20261218);
    std::string noise;
    for (int i = 0; i < 11'600 * (kSeconds + 2); ++i) noise.push_back(static_cast<char>(random() & 0xFF));
    board.terminal().type(noise);

    ASSERT_TRUE(board.run_until([&] { return machine(kRunState) == 0; }, vboard::cycles_from_seconds(kSeconds + 5)))
        << "no completion; time left " << machine(kTime);
    ASSERT_FALSE(board.fault().has_value()) << board.fault()->summary();
    const double took = board.seconds() - cut_at;
    EXPECT_GT(took, kSeconds - 0.1);
    EXPECT_LT(took, kSeconds + 1.1) << "the countdown lost ticks under the noise";
    EXPECT_GT(board.terminal().pending(), 0u) << "the noise lasted the whole wash";

    ASSERT_TRUE(board.run_until([&] { return board.terminal().pending() == 0; }, vboard::cycles_from_seconds(5)));
    run(0.5);
    EXPECT_EQ(machine(kWashComplete), 0) << "the completion was carried out";
    EXPECT_EQ(board.led().colour().name(), "white");
    EXPECT_FALSE(board.motor().running());

    // The console takes a line again: a carriage return ends whatever the noise left, then a
    // command is accepted.
    enter("");
    enter("loaddt");
    EXPECT_EQ(global("error"), 0);

    EXPECT_EQ(free_sram_written(), std::vector<std::uint32_t>{}) << "written above the firmware's memory";
    EXPECT_GE(board.stack().lowest_stack_pointer(), board.symbol("pui32Stack").address);
    ASSERT_TRUE(board.stack().high_water().has_value());
    EXPECT_LE(*board.stack().high_water(), 512u - 64u);
}

}  // namespace
}  // namespace sudora::system_test
