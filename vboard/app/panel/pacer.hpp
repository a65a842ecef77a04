// Real-time pacing of the simulated clock for the interactive program, and the measured speed.
// Wall-clock times are passed in (seconds from any origin), so the pacing is testable without
// sleeping. In real time the board is asked to reach the cycle that corresponds to the wall
// clock (or a chosen multiple of it); when the machine cannot keep up, the anchor moves rather than piling up a backlog that
// would later run as a burst. In fast-forward the board runs as fast as it can.
#pragma once

#include <algorithm>

#include "core/clock.hpp"

namespace vboard::panel {

class Pacer {
public:
    // The longest the simulation may fall behind the wall clock before the anchor moves.
    static constexpr double kMaxLagSeconds = 0.25;
    // The speed ratio is measured over windows of this much wall-clock time.
    static constexpr double kRatioWindowSeconds = 0.5;

    void start(double wall, Cycle sim) {
        anchor_wall_ = wall;
        anchor_sim_ = sim;
        win_wall_ = wall;
        win_sim_ = sim;
    }

    bool fast() const { return fast_; }
    void set_fast(bool on, double wall, Cycle sim) {
        fast_ = on;
        start(wall, sim);  // real time resumes from here, without a catch-up burst
    }
    // Simulated seconds per wall-clock second when not fast (1: real time).
    double speed() const { return speed_; }
    void set_speed(double speed, double wall, Cycle sim) {
        speed_ = speed;
        start(wall, sim);
    }

    // The cycle to run to now, in real time. `sim` is the board's clock.
    Cycle target(double wall, Cycle sim) {
        const double elapsed = std::max(0.0, wall - anchor_wall_);
        Cycle want = anchor_sim_ + cycles_from_seconds(elapsed * speed_);
        if (want > sim && want - sim > cycles_from_seconds(kMaxLagSeconds * speed_)) {
            // Too slow to keep up: forget the backlog.
            anchor_wall_ = wall;
            anchor_sim_ = sim;
            want = sim;
        }
        return want;
    }

    // Call once a frame; returns the latest measured ratio of simulated to wall time.
    double note(double wall, Cycle sim) {
        const double dw = wall - win_wall_;
        if (dw >= kRatioWindowSeconds) {
            ratio_ = seconds_from_cycles(sim - win_sim_) / dw;
            win_wall_ = wall;
            win_sim_ = sim;
        }
        return ratio_;
    }
    double ratio() const { return ratio_; }

private:
    bool fast_ = false;
    double speed_ = 1;
    double anchor_wall_ = 0;
    Cycle anchor_sim_ = 0;
    double win_wall_ = 0;
    Cycle win_sim_ = 0;
    double ratio_ = 0;
};

}  // namespace vboard::panel
