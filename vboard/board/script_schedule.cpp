#include "board/script_schedule.hpp"

#include "parts/operator_terminal.hpp"

namespace vboard {

void schedule_script(SudoraBoard& board, const std::vector<ScriptAction>& actions) {
    for (const auto& a : actions) {
        switch (a.kind) {
            case ScriptAction::Kind::Press:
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
                board.clock().schedule_at(a.at, [&board, text = a.argument] { board.terminal().type(text); });
                break;
        }
    }
}
}  // namespace vboard
