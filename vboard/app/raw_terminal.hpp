// The controlling terminal in raw, non-blocking mode for single key presses; restored on
// destruction. Without a terminal (input redirected) it reads nothing.
#pragma once

#include <optional>

#include <termios.h>

class RawTerminal {
public:
    RawTerminal();
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // The next key pressed, if any, without waiting.
    std::optional<char> poll_key();

private:
    bool active_ = false;
    termios saved_{};
};
