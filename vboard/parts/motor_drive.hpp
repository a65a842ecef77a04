// The drum motor's driver stage on PD0 (drive signal) and PA2/PA3 (direction), as a meter on its
// inputs: the period and high time of the drive signal, measured edge to edge, and the levels of
// the direction pins.
//
// The drive counts as running once one whole period (rising edge to rising edge) has been seen,
// and as stopped again when no edge has come for max(4 periods, 1 ms). A "motor" event is emitted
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
    // Of the last whole period measured; 0 while not running.
    double frequency_hz() const;
    double duty() const;
    Cycle period_cycles() const { return running_ ? period_ : 0; }
    Cycle high_cycles() const { return running_ ? high_ : 0; }
    bool pa2() const { return pa2_; }
    bool pa3() const { return pa3_; }
    std::uint64_t rising_edges() const { return rises_; }

private:
    void on_pin(PinId pin, bool level, Cycle at);
    void arm_stall_check();
    void stall_check();
    void report();

    Pins& pins_;
    Scheduler& clock_;
    EventLog* log_;
    bool pa2_ = false, pa3_ = false;
    bool running_ = false;
    Cycle last_rise_ = kNever, last_fall_ = kNever, last_edge_ = 0;
    Cycle period_ = 0, high_ = 0;
    double reported_freq_ = 0, reported_duty_ = 0;
    std::uint64_t rises_ = 0;
    Scheduler::EventId check_ = 0;
};

}  // namespace vboard
