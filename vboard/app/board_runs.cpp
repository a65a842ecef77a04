#include "board_runs.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <unistd.h>

#include "panel/pacer.hpp"
#include "panel/stop_signals.hpp"

namespace vboard::app {

namespace {

using Clock = std::chrono::steady_clock;

// A wash cut short (--wash-seconds) is checked between slices of this much simulated time.
constexpr Cycle kWashCheckSlice = kCpuHz / 50;
// Between debugger sessions the listening port is looked at after each slice of this much.
constexpr Cycle kDebuggerPollSlice = kCpuHz / 100;

void print_speed(Board& board, double wall) {
    std::fprintf(stderr,
                 "sudora-vboard: %.3f s simulated in %.3f s wall-clock (%.1fx real time), %llu instructions, "
                 "CPU busy %.2f %% of the cycles (asleep in WFI the rest)\n",
                 board.seconds(), wall, wall > 0 ? board.seconds() / wall : 0.0,
                 static_cast<unsigned long long>(board.cpu().instructions_retired()), 100.0 * board.busy_share());
}

// The exit status of a run that stopped: 1 on a fault, 0 for another stop (a BKPT in the image
// with no debugger to take it), which is reported.
int report_stop(panel::BoardAdapter& board, Board& raw) {
    if (raw.fault()) {
        std::fprintf(stderr, "sudora-vboard: fault: %s\n", raw.fault()->report_text().c_str());
        return 1;
    }
    const std::string why = board.stop_reason();
    if (!why.empty()) std::fprintf(stderr, "sudora-vboard: stopped at a %s\n", why.c_str());
    return 0;
}

// Keeps simulated time with the wall clock: sleeps while the board is ahead.
class RealTime {
public:
    explicit RealTime(const Board& board) : board_(board) { restart(); }
    // Real time goes on from here (after a halt), without a burst to catch up.
    void restart() {
        pacer_.start(wall(), board_.now());
        last_ = wall();
    }
    // The cycle the board may run to now (never behind its clock).
    Cycle allowed() { return std::max(pacer_.target(wall(), board_.now()), board_.now()); }
    // Called between slices of a debugger's continue: a long gap since the last call was a halt.
    void wait_if_ahead() {
        if (wall() - last_ > kHaltSeconds) restart();
        last_ = wall();
        const Cycle want = pacer_.target(wall(), board_.now());
        if (board_.now() > want)
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds_from_cycles(board_.now() - want)));
    }

private:
    double wall() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
    const Board& board_;
    static constexpr double kHaltSeconds = 0.05;
    Clock::time_point t0_ = Clock::now();
    panel::Pacer pacer_;
    double last_ = 0;
};

enum class FreeRunEnd { Reached, Stopped, Debugger, Signalled };

// Runs without a debugger attached until `end`, a stop, a debugger connecting, or SIGINT,
// SIGTERM or SIGHUP (the only way to end a headless run but a debugger's kill: the traces are
// then completed as at any other end). `real_time` paces the run; `wall` adds the wall-clock
// seconds it took.
FreeRunEnd run_free(panel::BoardAdapter& board, Cycle end, RealTime* real_time, debug::DebugTools& tools, double& wall) {
    const auto start = Clock::now();
    if (real_time != nullptr) real_time->restart();
    panel::StopSignals signals;
    FreeRunEnd how = FreeRunEnd::Reached;
    while (board.now() < end) {
        if (const int sig = signals.arrived()) {
            std::fprintf(stderr, "sudora-vboard: %s: the run ends\n", strsignal(sig));
            how = FreeRunEnd::Signalled;
            break;
        }
        if (tools.debugger_waiting()) {
            how = FreeRunEnd::Debugger;
            break;
        }
        Cycle until = std::min(end - board.now(), kDebuggerPollSlice) + board.now();
        if (real_time != nullptr) {
            until = std::min(until, real_time->allowed());
            if (until <= board.now()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
        }
        if (!board.run_until(until)) {
            how = FreeRunEnd::Stopped;
            break;
        }
    }
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    return how;
}

}  // namespace

bool have_foreground_terminal() {
    return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

int run_bounded(panel::BoardAdapter& board, Board& raw, double seconds) {
    const auto start = Clock::now();
    const Cycle end = board.now() + cycles_from_seconds(seconds);
    bool stopped = false;
    const Cycle slice = board.shortens_washes() ? kWashCheckSlice : end - board.now();
    while (!stopped && board.now() < end) stopped = !board.run_until(std::min(end - board.now(), slice) + board.now());
    print_speed(raw, std::chrono::duration<double>(Clock::now() - start).count());
    return stopped ? report_stop(board, raw) : 0;
}

int run_with_debugger(panel::BoardAdapter& board, Board& raw, debug::DebugTools& tools, const RunSettings& settings) {
    const Cycle end = settings.seconds ? cycles_from_seconds(*settings.seconds) : kNever;
    std::optional<RealTime> real_time;
    if (!settings.seconds) real_time.emplace(raw);
    // Between the slices of a debugger's continue: --wash-seconds holds as in a run without it.
    auto pace = [&] {
        board.shorten_wash();
        if (real_time) real_time->wait_if_ahead();
    };
    double wall = 0;
    auto finished = [&](gdb::SessionEnd how) {
        return how == gdb::SessionEnd::Killed || how == gdb::SessionEnd::TargetExited || raw.fault() ||
               raw.now() >= end;
    };
    gdb::SessionEnd how = tools.serve_debugger(end, pace, std::cerr);
    int status = 0;
    if (!finished(how) && settings.front_panel) {
        // The panel's screen stays as it was while a debugger holds the board.
        status = settings.front_panel([&] {
            if (!tools.debugger_waiting()) return true;
            std::ostream quiet(nullptr);  // the panel owns the terminal
            how = tools.serve_debugger(end, pace, quiet);
            return !finished(how);
        });
    } else {
        while (!finished(how)) {
            const FreeRunEnd r = run_free(board, end, real_time ? &*real_time : nullptr, tools, wall);
            if (r != FreeRunEnd::Debugger) {
                if (r == FreeRunEnd::Stopped) status = report_stop(board, raw);
                break;
            }
            how = tools.serve_debugger(end, pace, std::cerr);
        }
        print_speed(raw, wall + tools.debugger_run_seconds());
    }
    if (raw.fault() && status == 0) {
        std::fprintf(stderr, "sudora-vboard: fault: %s\n", raw.fault()->report_text().c_str());
        status = 1;
    }
    return status;
}

}  // namespace vboard::app
