// The interactive front panel over a running board: curses terminal, keys, real-time pacing,
// and optionally UART0 on a pseudo-terminal.
#pragma once

#include <functional>
#include <string>

#include "core/event_log.hpp"
#include "panel/panel_session.hpp"
#include "panel/pty_console.hpp"

namespace vboard::panel {

// Explains what to do instead when there is no terminal to draw on.
std::string no_terminal_help(const std::string& program);

// Runs the panel until the user quits or a terminating signal arrives. Events of `log` feed the
// panel; with `pty`, the console's bytes go both ways through it instead of the keyboard.
// Returns the exit status: 0 after a quit, 1 when the board stopped on a fault. `interlude`,
// when given, is called once a frame (the program serves a debugger there, the board halted
// meanwhile); false from it ends the panel.
int run_panel(PanelBoard& board, EventLog& log, SessionOptions options, PtyConsole* pty,
              const std::function<bool()>& interlude = {});

}  // namespace vboard::panel
