/*
 * Switches standard input to unbuffered single-key reading and puts the saved settings back, with
 * active_ recording whether the switch took place.
 */
#include "app/raw_terminal.hpp"

#include <unistd.h>

RawTerminal::RawTerminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    // With both at 0, read returns at once, even with no byte waiting.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

RawTerminal::~RawTerminal() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

std::optional<char> RawTerminal::poll_key() {
    if (!active_) return std::nullopt;
    char c = 0;
    if (read(STDIN_FILENO, &c, 1) == 1) return c;
    return std::nullopt;
}
