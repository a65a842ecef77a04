// The panel's terminal: curses set up on construction and the terminal restored on
// destruction (also when the run ends by an exception). SIGINT, SIGTERM and SIGHUP are taken
// through StopSignals, so that they end the loop cleanly and the terminal is restored on the
// normal path.
#pragma once

#include <vector>

#include "panel/panel_render.hpp"
#include "panel/stop_signals.hpp"

namespace vboard::panel {

class Terminal {
public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    int width() const;
    int height() const;
    // Every key waiting now (never blocks).
    std::vector<int> keys();
    void draw(const Frame& frame);
    // Waits up to `ms` for a key, a signal or input on `extra_fd` (-1: none).
    void wait(int ms, int extra_fd = -1);
    // A terminating signal arrived.
    bool signalled();

private:
    int colour_pair_for(const Span& s) const;

    StopSignals signals_;  // first: the signals are held before curses takes the terminal
    bool colours_ = false;
};

}  // namespace vboard::panel
