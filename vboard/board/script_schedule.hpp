// Puts a parsed script's actions (board/script.hpp) on a board's clock: presses and releases of
// its buttons, text typed on its operator terminal.
#pragma once

#include <vector>

#include "board/board.hpp"
#include "board/script.hpp"

namespace vboard {

// Throws ScriptError, and schedules nothing, when the script types on a board without a console.
void schedule_script(Board& board, const std::vector<ScriptAction>& actions);

}  // namespace vboard
