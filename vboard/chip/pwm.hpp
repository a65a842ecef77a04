// PWM module 1 with generator 0 modelled: its counter, comparators A and B and the two generator
// outputs, M1PWM0 (pwmA, PD0 function 5) and M1PWM1 (pwmB, PD1 function 5). The other
// generators' registers are kept but produce nothing.
//
// The PWM clock is the system clock, divided when SYSCTL RCC.USEPWMDIV is set by 2^(PWMDIV+1)
// (at most 64). Count-down mode runs the counter LOAD, LOAD-1, ..., 0 (a period of LOAD + 1 PWM
// clocks); count-up/down mode runs 0 .. LOAD .. 0 (2 * LOAD). PWMnGENA/B choose for each event
// (zero, load, comparator up, comparator down) nothing, invert, low or high; when events
// coincide, zero and load win over comparators, A's comparator over B's.
//
// Writes of LOAD and CMPA/B while the generator runs take effect at the start of the next
// period (when the counter has passed zero), as the locally synchronised update does; global
// synchronisation is treated as local. Generator action writes take effect at once.
//
// Event-driven: only the points of a period where an event occurs are scheduled; COUNT is
// computed from the clock when read. A pin sees (PWMENABLE bit ? generator level : 0) XOR the
// PWMINVERT bit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/register_field.hpp"

namespace vboard {

class Pwm final : public Device {
public:
    using ClockGate = std::function<bool()>;
    using RccSource = std::function<std::uint32_t()>;  // the SYSCTL RCC register as it is now
    using OutputListener = std::function<void(int output, bool level)>;

    static constexpr std::uint32_t kBase1 = 0x40029000;
    static constexpr std::uint32_t kWindow = 0x1000;

    static constexpr std::uint32_t CTL = 0x000, SYNC = 0x004, ENABLE = 0x008, INVERT = 0x00C,
                                   GEN0 = 0x040;
    // Offsets inside a generator block (generator 0 at GEN0).
    static constexpr std::uint32_t G_CTL = 0x00, G_LOAD = 0x10, G_COUNT = 0x14, G_CMPA = 0x18,
                                   G_CMPB = 0x1C, G_GENA = 0x20, G_GENB = 0x24;
    static constexpr std::uint32_t PP = 0xFC0;

    // The registers' fields, as the data sheet names them; a write keeps the bits its
    // register's fields cover.
    struct Outputs {  // PWMENABLE (PWMnEN) and PWMINVERT (PWMnINV): one bit per output
        static constexpr RegisterField PWM0{0}, PWM1{1}, PWM2{2}, PWM3{3}, PWM4{4}, PWM5{5}, PWM6{6}, PWM7{7};
        static constexpr std::uint32_t kBits = field_bits({PWM0, PWM1, PWM2, PWM3, PWM4, PWM5, PWM6, PWM7});
    };
    struct GenCtl {  // PWMnCTL
        static constexpr RegisterField ENABLE{0}, MODE{1}, DEBUG{2}, LOADUPD{3}, CMPAUPD{4}, CMPBUPD{5},
            GENAUPD{6, 2}, GENBUPD{8, 2}, DBCTLUPD{10, 2}, DBRISEUPD{12, 2}, DBFALLUPD{14, 2}, FLTSRC{16},
            MINFLTPER{17}, LATCH{18};
        static constexpr std::uint32_t kBits = field_bits({ENABLE, MODE, DEBUG, LOADUPD, CMPAUPD, CMPBUPD, GENAUPD,
                                                           GENBUPD, DBCTLUPD, DBRISEUPD, DBFALLUPD, FLTSRC, MINFLTPER,
                                                           LATCH});
    };
    // PWMnLOAD, PWMnCMPA and PWMnCMPB: 16-bit values.
    static constexpr RegisterField kCounterValue{0, 16};
    struct Gen {  // PWMnGENA and PWMnGENB: the action at each event (0 none, 1 invert, 2 low, 3 high)
        static constexpr RegisterField ACTZERO{0, 2}, ACTLOAD{2, 2}, ACTCMPAU{4, 2}, ACTCMPAD{6, 2}, ACTCMPBU{8, 2},
            ACTCMPBD{10, 2};
        static constexpr std::uint32_t kBits = field_bits({ACTZERO, ACTLOAD, ACTCMPAU, ACTCMPAD, ACTCMPBU, ACTCMPBD});
    };

    Pwm(Scheduler& clock, ClockGate gate = {}, RccSource rcc = {});
    ~Pwm() override;
    // Back to the register values of a chip reset: generator stopped, outputs low.
    void reset() override;
    Pwm(const Pwm&) = delete;
    Pwm& operator=(const Pwm&) = delete;

    std::string name() const override { return "PWM1"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool clocked() const override { return !gate_ || gate_(); }

    // Called whenever the level of M1PWM0 (0) or M1PWM1 (1) changes.
    void on_output(OutputListener l) { listeners_.push_back(std::move(l)); }
    bool output(int n) const { return n >= 0 && n < 2 ? out_[n] : false; }
    // System clocks per PWM clock as RCC sets it now.
    std::uint32_t divider() const;
    bool generator_running() const { return running_; }

private:
    enum EventBit : std::uint8_t { kZero = 1, kLoad = 2, kCmpAUp = 4, kCmpADown = 8, kCmpBUp = 16, kCmpBDown = 32 };
    struct Point {
        std::uint32_t t;      // PWM clocks from the start of the period
        std::uint8_t events;  // EventBit set
        // What each generator does here under the actions in effect (0 none, 1 invert, 2 low,
        // 3 high), the precedence among the point's events already applied.
        std::uint8_t action[2] = {0, 0};
    };

    std::uint32_t reg(std::uint32_t offset) const { return regs_[offset / 4]; }
    std::uint32_t& reg(std::uint32_t offset) { return regs_[offset / 4]; }
    bool up_down() const { return GenCtl::MODE.in(ctl0_); }
    std::uint32_t period_clocks() const;
    std::uint32_t count_now() const;
    void start();
    void stop();
    void begin_period(Cycle start);
    void make_points();
    void resolve_actions();  // each point's action[] and acting_ from GENA and GENB
    void schedule_from(std::uint32_t t);
    void schedule_point(std::size_t i);  // the first acting point from index i, or the period's end
    void apply(const Point& p);
    void update_pins();

    Scheduler& clock_;
    ClockGate gate_;
    RccSource rcc_;
    std::vector<OutputListener> listeners_;

    // Generator 0, as written and as in effect for the running period.
    std::uint32_t ctl0_ = 0, load_w_ = 0, cmpa_w_ = 0, cmpb_w_ = 0, gena_ = 0, genb_ = 0;
    std::uint32_t load_ = 0, cmpa_ = 0, cmpb_ = 0;
    bool running_ = false;
    Cycle period_start_ = 0;
    std::uint32_t div_ = 1;
    std::uint32_t frozen_count_ = 0;
    std::vector<Point> points_;
    struct PointsMadeFrom {
        std::uint32_t load, cmpa, cmpb;
        bool up_down;
        bool operator==(const PointsMadeFrom&) const = default;
    };
    PointsMadeFrom points_made_from_{};
    bool points_valid_ = false;
    std::uint8_t acting_ = 0;  // the EventBits that either generator acts on
    Scheduler::EventId event_ = 0;
    bool gen_level_[2] = {false, false};
    bool out_[2] = {false, false};
    // Plain storage for what is not modelled (and ENABLE, INVERT), last: the state an edge
    // touches stays together before it.
    std::array<std::uint32_t, kWindow / 4> regs_{};
};

}  // namespace vboard
