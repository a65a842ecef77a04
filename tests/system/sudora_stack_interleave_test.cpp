// The stack's high-water mark under the deepest nesting the controller allows: the main loop deep
// in a call chain, the 30-second upload tick (Timer_10shandler, priority 5) forced to run right
// there, and a modem byte arriving on UART5 (UART5_handler, priority 3, stopped in its deepest
// call: the console output's drain_one) while the tick's handler is itself deep in its own chain. Nothing is left to luck: each level is stopped at a
// breakpoint, the next is triggered from there (the upload timer's counter set a few cycles from
// its time-out, a byte put into UART5's receiver), and at the innermost stop the test checks that
// all three levels are on the stack at once. The stack is painted at main; the run fails if
// anything went below pui32Stack, and the mark must leave 64 of the 512 bytes free.
//
// Two interleavings, one for each of the main loop's two deepest chains, with the tick deep in
// building its body (Timer_10shandler -> build_body -> telemetry_read):
//  - the modem link putting a command line on the transmit ring (modem_link_step ->
//    take_answer -> finish -> bearer_done -> issue -> send_command -> transmit_prepared ->
//    modem_tx_put; put_text is inlined);
//  - the LCD redraw (scroll_step -> Put_string -> lcd_data -> start_lcd_delay).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "armv7m/nvic.hpp"
#include "board/stack_watch.hpp"
#include "board/sudora_board.hpp"
#include "board_images.hpp"
#include "chip/uart.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_layout.hpp"

namespace vboard {
namespace {

using sudora_test::full_path::kSudora;
using sudora_test::layout::kStateRunState;
using sudora_test::layout::kWtimer2Tav;
constexpr std::uint32_t kThread = 0;
using sudora_test::layout::kUploadTick;
using sudora_test::layout::kModemInput;
constexpr std::uint32_t kStackBytes = 512;
constexpr std::uint32_t kReserve = 64;

std::uint32_t ipsr(SudoraBoard& board) { return board.cpu().reg(Reg::XPSR) & 0x1FF; }

// Runs until the core is about to execute `address` in exception context `context` (0: the main
// loop) with `also()` true. Other hits of the breakpoint are run past.
bool run_to_in(SudoraBoard& board, std::uint32_t address, std::uint32_t context, const std::function<bool()>& also,
               double max_seconds) {
    board.add_breakpoint(address);
    const Cycle end = board.now() + cycles_from_seconds(max_seconds);
    bool reached = false;
    while (board.now() < end) {
        const StopReason r = board.run_for(end - board.now());
        if (r != StopReason::Breakpoint || board.cpu().reg(Reg::PC) != address) break;
        if (ipsr(board) == context && also()) {
            reached = true;
            break;
        }
    }
    board.remove_breakpoint(address);
    return reached;
}

// An anonymous-namespace function of the image by its plain name (its symbol is mangled).
std::uint32_t local_function(SudoraBoard& board, const std::string& plain) {
    const std::string mangled = "_ZN12_GLOBAL__N_1" + std::to_string(plain.size()) + plain;
    for (const auto& s : board.image()->symbols())
        if (s.kind == ElfSymbol::Kind::Function && s.name.rfind(mangled, 0) == 0) return s.address;
    ADD_FAILURE() << "no function " << plain << " in the image";
    return 0;
}

// True if the return address in LR lies inside local function `plain`.
bool called_from(SudoraBoard& board, const std::string& plain) {
    const std::string mangled = "_ZN12_GLOBAL__N_1" + std::to_string(plain.size()) + plain;
    const std::uint32_t lr = board.cpu().reg(Reg::LR) & ~1u;
    for (const auto& s : board.image()->symbols())
        if (s.kind == ElfSymbol::Kind::Function && s.name.rfind(mangled, 0) == 0 && lr >= s.address &&
            lr < s.address + s.size)
            return true;
    return false;
}

struct Interleaving {
    const char* name;
    // Where the main loop is stopped: the function, and the local function it is called from.
    const char* main_function;
    const char* main_caller;
    bool main_on_the_link;  // the modem link is sending (modem_activity set)
};
void PrintTo(const Interleaving& i, std::ostream* os) { *os << i.name; }

class StackInterleaving : public ::testing::TestWithParam<Interleaving> {};

TEST_P(StackInterleaving, ThreeLevelsNestedStayWithinTheStack) {
    const Interleaving& p = GetParam();
    if (!std::filesystem::exists(kSudora)) GTEST_SKIP() << "image not built: " << kSudora;
    SudoraBoard board{BoardOptions{.core = "m4"}};
    board.load_elf(kSudora);
    auto global = [&](const char* name) { return board.read_u32(name); };

    ASSERT_TRUE(board.run_until([&] { return global("mode") != 0; }, cycles_from_seconds(10)));
    board.run_for_seconds(3.0);  // the modem's power-up messages are over
    for (const char* line : {"settimer 5\r", "loaddt\r", "door close\r", "start\r"}) {
        board.terminal().type(line);
        board.run_for_seconds(0.3);
    }
    ASSERT_EQ(board.read_u32("state", kStateRunState), 1u);

    // Level 1: the main loop, while the start's bearer set-up is under way or a redraw runs.
    const std::uint32_t main_at = board.symbol(p.main_function).address;
    ASSERT_TRUE(run_to_in(board, main_at, kThread, [&] {
        return called_from(board, p.main_caller) && (!p.main_on_the_link || global("modem_activity") != 0);
    }, 30.0)) << "the main loop never reached " << p.main_function;
    const std::uint32_t main_sp = board.cpu().reg(Reg::SP);

    // Level 2: the upload tick, due a few cycles from now, stopped as it starts (it only sets the
    // link's request: the body is built in the main loop).
    board.bus().write(kWtimer2Tav, 4, 8);
    ASSERT_TRUE(run_to_in(board, board.symbol("Timer_10shandler").address, kUploadTick, [] { return true; }, 2.0))
        << "the upload handler never ran";
    const std::uint32_t handler_sp = board.cpu().reg(Reg::SP);
    EXPECT_LT(handler_sp, main_sp);

    // Level 3: a modem byte now.
    board.chip().uart(5).receive('x');
    ASSERT_TRUE(run_to_in(board, local_function(board, "drain_one"), kModemInput, [] { return true; }, 0.01))
        << "the modem byte's handler did not run inside the upload handler";
    EXPECT_TRUE(board.chip().nvic().active(static_cast<int>(kUploadTick)));
    EXPECT_TRUE(board.chip().nvic().active(static_cast<int>(kModemInput)));
    EXPECT_EQ(board.chip().nvic().active_count(), 2) << "exactly the tick and the modem byte above the main loop";
    const std::uint32_t deepest_sp = board.cpu().reg(Reg::SP);
    EXPECT_LT(deepest_sp, handler_sp);

    // Everything unwinds; the wash goes on.
    board.run_for_seconds(3.0);
    ASSERT_FALSE(board.fault()) << board.fault()->summary();
    EXPECT_EQ(board.chip().nvic().active_count(), 0);
    EXPECT_EQ(board.read_u32("state", kStateRunState), 1u);

    const std::uint32_t stack = board.symbol("pui32Stack").address;
    const auto mark = board.stack().high_water();
    ASSERT_TRUE(mark.has_value());
    const std::uint32_t top = stack + kStackBytes;
    std::printf("[ stack    ] %s: high-water mark %u of %u bytes; in use at the main loop's stop %u, in the "
                "upload handler %u, in the modem handler %u (lowest SP %#x, stack from %#x)\n",
                p.name, *mark, kStackBytes, top - main_sp, top - handler_sp, top - deepest_sp,
                board.stack().lowest_stack_pointer(), stack);
    EXPECT_FALSE(board.stack().overflowed());
    EXPECT_GE(board.stack().lowest_stack_pointer(), stack);
    EXPECT_LE(*mark, kStackBytes - kReserve);
}

INSTANTIATE_TEST_SUITE_P(
    Sudora, StackInterleaving,
    ::testing::Values(Interleaving{"LinkSendingWithUploadTick", "modem_port_put", "put_text", true},
                      Interleaving{"LcdRedrawWithUploadTick", "start_lcd_delay", "lcd_data", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
