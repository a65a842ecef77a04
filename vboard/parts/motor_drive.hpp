// The drum motor's driver stage on PD0 (drive signal) and PA2/PA3 (direction), as a meter on its
// inputs: the frequency and duty of the drive signal and the levels of the direction pins.
//
// Frequency and duty are measured over a window of whole periods, rising edge to rising edge:
// periods over the window's length and high time over its length. The window runs for as long as
// the signal stays the same; a period that differs from the window's mean by more than 1 % in
// length or in duty (the firmware changed the signal) starts a new window with that period.
//
// The first period after the drive starts is not measured: it begins wherever the output was
// switched on (an enable written a few cycles after the generator started cuts it short). The
// drive counts as running once one period after it has been measured, and as stopped again when
// no edge has come for max(4 periods, 1 ms). A "motor" event is emitted
// when the running state or a direction pin changes, and when the measured frequency or duty
// moves by more than 1 % while running.
#pragma once

#include <cstdint>

#include "core/clock.hpp"
#include "core/event_log.hpp"
#include "core/pins.hpp"

namespace vboard {

class MotorDrive {
public:
    static constexpr PinId kDrive{Port::D, 0};
    static constexpr PinId kDirA{Port::A, 2};
    static constexpr PinId kDirB{Port::A, 3};
    static constexpr Cycle kMinStallTimeout = 16'000;  // 1 ms

    MotorDrive(Pins& pins, Scheduler& clock, EventLog* log = nullptr);
    ~MotorDrive() { clock_.cancel(check_); }
    MotorDrive(const MotorDrive&) = delete;
    MotorDrive& operator=(const MotorDrive&) = delete;

    bool running() const { return running_; }
    // Over the measuring window; 0 while not running.
    double frequency_hz() const;
    double duty() const;
    // Of the last whole period seen; 0 while not running.
    Cycle period_cycles() const { return running_ ? period_ : 0; }
    Cycle high_cycles() const { return running_ ? high_ : 0; }
    bool pa2() const { return pa2_; }
    bool pa3() const { return pa3_; }
    std::uint64_t rising_edges() const { return rises_; }

private:
    void on_pin(PinId pin, bool level, Cycle at);
    bool departs_from_window(Cycle period, Cycle high) const;
    void arm_stall_check();
    void stall_check();
    void report();

    Pins& pins_;
    Scheduler& clock_;
    EventLog* log_;
    bool pa2_ = false, pa3_ = false;
    bool running_ = false;
    bool first_period_done_ = false;  // the unmeasured first period after a start has passed
    Cycle last_rise_ = kNever, last_fall_ = kNever, last_edge_ = 0;
    Cycle period_ = 0, high_ = 0;
    // The measuring window: whole periods from window_start_ to window_end_ (rising edges).
    Cycle window_start_ = 0, window_end_ = 0, window_high_ = 0;
    std::uint64_t window_periods_ = 0;
    double reported_freq_ = 0, reported_duty_ = 0;
    std::uint64_t rises_ = 0;
    Scheduler::EventId check_ = 0;
};

}  // namespace vboard
