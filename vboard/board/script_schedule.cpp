/*
 * Checks a parsed script against the board and then turns each action into a callback on the
 * board's clock. Nothing is pressed or typed here; that happens when simulated time reaches the
 * action, so the board must still exist then.
 */
#include "board/script_schedule.hpp"

#include "parts/operator_terminal.hpp"

#include <string>

namespace vboard {

void schedule_script(Board& board, const std::vector<ScriptAction>& actions) {
    OperatorTerminal* console = board.console();
    // A pass of its own, so that a refusal comes before the first callback is on the clock.
    for (const auto& a : actions)
        if (a.kind == ScriptAction::Kind::Type && console == nullptr)
            throw ScriptError("script line " + std::to_string(a.line) +
                              ": this board has no console to type on (only the LED and the buttons)");
    for (const auto& a : actions) {
        switch (a.kind) {
            case ScriptAction::Kind::Press:
                // The name and bounce are copied, as the caller's list may be gone when this runs.
                // The button's default bounce is read at that time, not now.
                board.clock().schedule_at(a.at, [&board, name = a.argument, b = a.bounce] {
                    PushButton& button = board.button(name);
                    button.press(b.value_or(button.bounce()));
                });
                break;
            case ScriptAction::Kind::Release:
                board.clock().schedule_at(a.at, [&board, name = a.argument, b = a.bounce] {
                    PushButton& button = board.button(name);
                    button.release(b.value_or(button.bounce()));
                });
                break;
            case ScriptAction::Kind::Type:
                // The terminal queues the text and sends it at the line's rate.
                board.clock().schedule_at(a.at, [console, text = a.argument] { console->type(text); });
                break;
        }
    }
}
}  // namespace vboard
