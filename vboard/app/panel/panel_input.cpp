#include "panel/panel_input.hpp"

#include <curses.h>

namespace vboard::panel {

namespace {
constexpr int ctrl(char c) { return c & 0x1F; }
}  // namespace

Key decode_key(int ch, bool console_keys) {
    switch (ch) {
        case KEY_F(2):
        case ctrl('P'): return {KeyAction::PauseButton};
        case KEY_F(3):
        case ctrl('X'): return {KeyAction::AbortButton};
        case KEY_F(4):
        case ctrl('F'): return {KeyAction::FastForward};
        case KEY_F(5):
        case ctrl('B'): return {KeyAction::Bounce};
        case KEY_F(1):
        case ctrl('G'): return {KeyAction::Help};
        case KEY_F(10):
        case ctrl('Q'):
        case ctrl('C'): return {KeyAction::Quit};
        case ctrl('L'):
        case KEY_RESIZE: return {KeyAction::Redraw};
        default: break;
    }
    if (!console_keys) return {};
    if (ch == KEY_ENTER) return {KeyAction::ConsoleByte, 0x0D};
    if (ch == KEY_BACKSPACE) return {KeyAction::ConsoleByte, 0x08};
    // Any other plain byte goes to the console as typed, control bytes included: a real serial
    // terminal would send them too, and the firmware decides what they mean.
    if (ch >= 0 && ch <= 0xFF) return {KeyAction::ConsoleByte, static_cast<std::uint8_t>(ch)};
    return {};
}

}  // namespace vboard::panel
