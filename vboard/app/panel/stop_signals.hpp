// SIGINT, SIGTERM and SIGHUP taken through a signalfd while an object of this class lives,
// rather than by a handler or their default action, so that a loop can see them and end
// cleanly (the terminal restored, traces completed). The signals' mask is restored on
// destruction; one that arrived and was not read then has its usual effect.
#pragma once

#include <csignal>

namespace vboard::panel {

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable when a signal is waiting (for poll).
    int fd() const { return fd_; }
    // The signal that arrived (SIGINT, ...), 0 while none has; stays set once one has.
    int arrived();

private:
    sigset_t old_mask_{};
    int fd_ = -1;
    int arrived_ = 0;
};

}  // namespace vboard::panel
