/*
 * Takes SIGINT, SIGTERM and SIGHUP through a descriptor instead of handlers, so that a loop can
 * ask for them. The destructor restores the signal mask saved at the start.
 */
#include "panel/stop_signals.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

namespace vboard::panel {

StopSignals::StopSignals() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    // Signals that are not blocked would still take their default action and end the process.
    sigprocmask(SIG_BLOCK, &mask, &old_mask_);
    fd_ = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) ::close(fd_);
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

int StopSignals::arrived() {
    if (fd_ >= 0) {
        signalfd_siginfo info;
        // Empties the queue, but the first signal seen is kept and returned from then on.
        while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            if (arrived_ == 0) arrived_ = static_cast<int>(info.ssi_signo);
    }
    return arrived_;
}

}  // namespace vboard::panel
