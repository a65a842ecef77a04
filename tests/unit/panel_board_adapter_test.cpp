// The front panel on a real board: a stop that is not a fault (a breakpoint that nobody is
// there to continue from) ends the session with its reason instead of being retried forever.
#include <gtest/gtest.h>

#include <string>

#include "board/board.hpp"
#include "panel/board_adapter.hpp"
#include "panel/panel_session.hpp"

namespace vboard::panel {
namespace {

const std::string kPexlo = std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Pexlo/Pexlo.elf";

TEST(PanelBoardAdapter, ABreakpointStopsTheSessionWithItsReason) {
    Board board{BoardOptions{.core = "m4"}};
    board.load_elf(kPexlo);
    board.add_breakpoint(board.symbol("delayMs").address);
    BoardAdapter adapter(board);

    EXPECT_FALSE(adapter.run_until(board.now() + cycles_from_seconds(1)));
    const Cycle stopped_at = board.now();
    EXPECT_LT(stopped_at, cycles_from_seconds(1));
    EXPECT_NE(adapter.stop_reason().find("breakpoint at"), std::string::npos) << adapter.stop_reason();
    EXPECT_NE(adapter.stop_reason().find("delayMs"), std::string::npos) << adapter.stop_reason();
    // Asked again, it stays where it stopped.
    EXPECT_FALSE(adapter.run_until(board.now() + cycles_from_seconds(1)));
    EXPECT_EQ(board.now(), stopped_at);

    // A session on it comes back from its frame and reports the stop.
    PanelSession session(adapter, SessionOptions{});
    double wall = 0;
    auto clock = [&] { return wall; };
    session.start(wall);
    wall = 0.1;
    session.advance(wall, 0.05, clock);
    EXPECT_TRUE(session.stopped());
    const Frame f = session.frame(80, 24);
    EXPECT_NE(f.rows[23].find("STOPPED: breakpoint at"), std::string::npos) << f.rows[23];
}

}  // namespace
}  // namespace vboard::panel
