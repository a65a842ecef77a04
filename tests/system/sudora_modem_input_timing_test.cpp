// The modem's receive handler keeps up with the modem's full byte rate. With the FIFOs off
// UART5 holds one received byte, so UART5_handler must be done with each byte within one frame
// (1,390 cycles at 8 + 44/64); a handler that waited for the console (UART0, at the same rate and
// also carrying the echo and the controller's own lines) could take longer and lose bytes.
// Harsh feed: answers, prompts and URCs back to back on UART5, one byte a frame, from power-up
// through a wash start, console typing and a forced upload tick. Only the feed drives UART5 (no
// modem on the board), so any overrun is the controller's.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "board/sudora_board.hpp"
#include "board/handler_timing.hpp"
#include "board_images.hpp"
#include "chip/uart.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_layout.hpp"

namespace vboard {
namespace {

using sudora_test::full_path::kSudora;
using sudora_test::layout::kStateRunState;
using sudora_test::layout::kWtimer2Tav;
using sudora_test::layout::kModemInput;
using sudora_test::layout::kUploadTick;

TEST(ModemInputTiming, HandlerStaysWithinAFrameUnderAFullRateFeed) {
    if (!std::filesystem::exists(kSudora)) GTEST_SKIP() << "image not built: " << kSudora;
    SudoraBoard board{BoardOptions{.core = "m4"}, SudoraOptions{.connect_modem = false}};
    board.load_elf(kSudora);
    HandlerTiming timing(board.chip().exceptions());
    auto global_or_zero = [&](const char* name) { return board.image()->find(name) ? board.read_u32(name) : 0u; };

    const std::string talk = "\r\nOK\r\n\r\nERROR\r\n\r\n> \r\nDOWNLOAD\r\n+HTTPACTION: 1,200,1\r\nRING\r\n";
    std::size_t next = 0;
    auto feed_for = [&](double seconds) {
        const Cycle end = board.now() + cycles_from_seconds(seconds);
        while (board.now() < end && !board.fault()) {
            const Cycle f = board.chip().uart(5).frame_cycles();
            if (f == 0) {  // UART5 not set up yet
                board.run_for(100);
                continue;
            }
            board.chip().uart(5).receive(static_cast<std::uint8_t>(talk[next++ % talk.size()]));
            // Back to back, but every line end a short pause of its own length, so that the
            // feed's bytes meet the console's frames at every phase.
            board.run_for(talk[(next - 1) % talk.size()] == '\n' ? f + (next % 13) * 107 : f);
        }
    };

    feed_for(3.0);
    for (const char* line : {"settimer 5\r", "loaddt\r", "door close\r", "start\r"}) {
        board.terminal().type(line);
        feed_for(0.4);
    }
    feed_for(2.0);
    EXPECT_EQ(board.chip().uart(0).overruns(), 0u) << "typed bytes lost while the modem talks";
    EXPECT_EQ(board.read_u32("state", kStateRunState), 1u)
        << "error " << board.read_u32("error") << ", time " << board.read_u32("state", 8) << ", detergent "
        << board.read_u32("state", 16) << ", door " << board.read_u32("state", 4) << ", modem_activity "
        << board.read_u32("modem_activity") << ", line " << board.read_string("str") << ", uart0 overruns "
        << board.chip().uart(0).overruns() << ", dropped copies " << global_or_zero("console_copies_dropped");
    // An upload tick now, and console lines typed into the wash (echoed, then refused).
    board.bus().write(kWtimer2Tav, 4, 8);
    // Typed at the full line rate, so the console carries the echo on top of the modem's copy.
    for (int i = 0; i < 8; ++i) board.terminal().type("loaddt door open close\r");
    feed_for(2.0);
    ASSERT_FALSE(board.fault()) << board.fault()->summary();

    const Cycle frame5 = board.chip().uart(5).frame_cycles();
    ASSERT_EQ(frame5, 1390u);
    EXPECT_GE(timing.taken(kUploadTick), 1u) << "the forced upload tick ran";
    EXPECT_GT(timing.taken(kModemInput), 7000u);
    // Done well within the frame: a handler that waited for the console took most of one.
    EXPECT_LT(timing.worst(kModemInput), frame5 / 3);
    EXPECT_EQ(board.chip().uart(5).overruns(), 0u) << "modem bytes lost";
    std::printf("[ timing   ] UART5_handler: %llu bytes, worst %llu cycles of a %llu-cycle frame; upload tick %llu "
                "cycles; UART5 overruns %llu; modem bytes left out of the console copy %u\n",
                timing.taken(kModemInput), static_cast<unsigned long long>(timing.worst(kModemInput)),
                static_cast<unsigned long long>(frame5), static_cast<unsigned long long>(timing.worst(kUploadTick)),
                static_cast<unsigned long long>(board.chip().uart(5).overruns()), global_or_zero("console_copies_dropped"));
}

}  // namespace
}  // namespace vboard
