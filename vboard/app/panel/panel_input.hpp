// What a key on the panel's terminal means. The two push-buttons, bounce, help, fast-forward and quit
// sit on function keys and on control keys that no console command needs; everything else is
// typed on the console (UART0) as the byte the key makes.
#pragma once

#include <cstdint>

namespace vboard::panel {

enum class KeyAction : std::uint8_t {
    None,
    ConsoleByte,   // send `byte` to UART0
    PauseButton,   // press and release PF0
    AbortButton,   // press and release PF4
    FastForward,   // toggle
    Bounce,        // toggle the buttons' contact bounce
    Help,          // toggle
    Quit,
    Redraw,
};

struct Key {
    KeyAction action = KeyAction::None;
    std::uint8_t byte = 0;
};

// `ch` is a curses key code (wgetch in raw, nonl mode with keypad on). With --console pty the
// console is on the pseudo-terminal, so typed bytes are not sent (`console_keys` false).
Key decode_key(int ch, bool console_keys = true);

}  // namespace vboard::panel
