// Puts a parsed script's actions (board/script.hpp) on a board's clock: presses and releases of
// its buttons, text typed on its operator terminal.
#pragma once

#include <vector>

#include "board/sudora_board.hpp"
#include "board/script.hpp"

namespace vboard {

void schedule_script(SudoraBoard& board, const std::vector<ScriptAction>& actions);

}  // namespace vboard
