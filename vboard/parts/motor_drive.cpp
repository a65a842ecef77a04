#include "parts/motor_drive.hpp"

#include <algorithm>
#include <cmath>

namespace vboard {

MotorDrive::MotorDrive(Pins& pins, Scheduler& clock, EventLog* log) : pins_(pins), clock_(clock), log_(log) {
    pa2_ = pins_.level(kDirA);
    pa3_ = pins_.level(kDirB);
    pins_.subscribe([this](PinId p, bool level, Cycle at) { on_pin(p, level, at); }, Pins::ports(kDrive.port, kDirA.port));
}

double MotorDrive::frequency_hz() const {
    if (!running_ || window_periods_ == 0) return 0.0;
    return static_cast<double>(window_periods_) * kCpuHz / static_cast<double>(window_end_ - window_start_);
}

double MotorDrive::duty() const {
    if (!running_ || window_periods_ == 0) return 0.0;
    return static_cast<double>(window_high_) / static_cast<double>(window_end_ - window_start_);
}

// Whether one period of `period` cycles, `high` of them high, differs from the window's mean by
// more than 1 % in length or in duty: the drive signal was changed, so a new window begins. In
// integers, as it runs at every period: |period - span / n| > span / n / 100 and
// |high / period - window_high / span| > 1 / 100, both sides multiplied out.
bool MotorDrive::departs_from_window(Cycle period, Cycle high) const {
    if (window_periods_ == 0) return false;
    const Cycle span = window_end_ - window_start_;
    auto distance = [](Cycle a, Cycle b) { return a > b ? a - b : b - a; };
    return distance(period * window_periods_, span) * 100 > span ||
           distance(high * span, window_high_ * period) * 100 > period * span;
}

void MotorDrive::on_pin(PinId pin, bool level, Cycle at) {
    if (pin == kDirA || pin == kDirB) {
        (pin == kDirA ? pa2_ : pa3_) = level;
        report();
        return;
    }
    if (!(pin == kDrive)) return;
    last_edge_ = at;
    if (!level) {
        last_fall_ = at;
    } else {
        ++rises_;
        const bool whole_period = last_rise_ != kNever && last_fall_ != kNever && last_fall_ > last_rise_;
        if (whole_period && !first_period_done_) {
            // The first period after the drive starts begins wherever the output was switched
            // on, not where the generator's period begins: it is not measured.
            first_period_done_ = true;
        } else if (whole_period) {
            period_ = at - last_rise_;
            high_ = last_fall_ - last_rise_;
            const bool new_window = window_periods_ == 0 || departs_from_window(period_, high_);
            if (new_window) {
                window_start_ = last_rise_;
                window_periods_ = 0;
                window_high_ = 0;
            }
            ++window_periods_;
            window_high_ += high_;
            window_end_ = at;
            const bool was = running_;
            running_ = true;
            // The reading moves by more than 1 % only with a new window or by a slow drift, which
            // a look every 64 periods catches in time.
            if (!was || new_window || window_periods_ % 64 == 0) {
                const double f = frequency_hz(), d = duty();
                if (!was || std::fabs(f - reported_freq_) > 0.01 * reported_freq_ ||
                    std::fabs(d - reported_duty_) > 0.01)
                    report();
            }
        }
        last_rise_ = at;
    }
    if (check_ == 0) arm_stall_check();
}

void MotorDrive::arm_stall_check() {
    const Cycle timeout = std::max<Cycle>(4 * period_, kMinStallTimeout);
    check_ = clock_.schedule_at(last_edge_ + timeout, [this] {
        check_ = 0;
        stall_check();
    });
}

void MotorDrive::stall_check() {
    const Cycle timeout = std::max<Cycle>(4 * period_, kMinStallTimeout);
    if (clock_.now() - last_edge_ < timeout) {
        arm_stall_check();
        return;
    }
    // No edge for a while: the signal stands still. A new measurement starts afresh (its first
    // period again not measured).
    last_rise_ = last_fall_ = kNever;
    first_period_done_ = false;
    window_periods_ = 0;
    if (running_) {
        running_ = false;
        report();
    }
}

void MotorDrive::report() {
    reported_freq_ = frequency_hz();
    reported_duty_ = duty();
    if (!log_) return;
    log_->emit("motor", {{"running", running_},
                         {"frequency_hz", reported_freq_},
                         {"duty", reported_duty_},
                         {"pa2", pa2_},
                         {"pa3", pa3_},
                         {"pd0", pins_.level(kDrive)}});
}

}  // namespace vboard
