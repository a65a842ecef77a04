// How the sudora-vboard program runs a board without its front panel: a bounded run at full
// speed (--for), a run paced in real time with nothing drawn (a debugger's board without a
// terminal), and the sessions of debuggers that attach, detach and attach again meanwhile.
#pragma once

#include <functional>
#include <optional>

#include "board/board.hpp"
#include "debug/debug_tools.hpp"
#include "panel/board_adapter.hpp"

namespace vboard::app {

// What the runs need to know.
struct RunSettings {
    std::optional<double> seconds;  // --for: the run ends there; otherwise it is paced in real time
    // Runs the front panel from where the board is; the program's exit status. Empty: no
    // panel (no terminal in the foreground), the run goes on headless. `interlude` is called
    // between frames (a debugger that connects is served there); it returns false when the
    // debugger ended the run.
    std::function<int(const std::function<bool()>& interlude)> front_panel;
};

// True when the program can draw on the terminal: standard input and output are terminals and
// the program is in the terminal's foreground (a board started with `&` is not: drawing would
// stop it with SIGTTOU).
bool have_foreground_terminal();

// The run without a debugger, with --for: to the end of its time, then the speed line.
int run_bounded(panel::BoardAdapter& board, Board& raw, double seconds);

// With --gdb: halted at reset until the first debugger continues; after it detaches or dies
// the board runs on (to the end of --for, or in real time: headless, or in the front panel) and
// the next debugger to connect halts it again. Ends when the run reaches its end, a debugger
// kills it, or it faults. The speed line counts only the wall-clock time the board ran.
int run_with_debugger(panel::BoardAdapter& board, Board& raw, debug::DebugTools& tools, const RunSettings& settings);

}  // namespace vboard::app
