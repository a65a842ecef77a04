// The hibernation module's real-time clock, on the board's 32.768 kHz crystal: a time base
// independent of the system clock (which runs on the internal oscillator).
//
// Modelled: HIBCTL (RTCEN, CLK32EN; WRC always reads 1: a write completes at once), HIBRTCC
// (seconds), HIBRTCLD (loads the seconds and clears the sub-seconds), HIBRTCSS (sub-seconds,
// 0-32767), HIBRTCM0, HIBRTCT and the sixteen battery-backed HIBDATA words (kept, no effect).
// The match interrupt, hibernation itself and the oscillator's start-up time are not modelled:
// the counter runs from the write that sets both RTCEN and CLK32EN.
//
// The crystal is the reference: by default 32768 ticks are one second of simulated time. A clock
// fault of the system clock (running fast or slow by some percent) is modelled here, as the only
// place where the two oscillators can be told apart: with the system clock p % fast, one second
// of the crystal takes (1 + p / 100) * 16e6 cycles. The rest of the board keeps counting in
// cycles, so a peer on a serial line does not see the skew.
//
// The module keeps its state over a chip reset (it is powered on its own); a power-on clears it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/register_field.hpp"
#include "core/unmodelled_accesses.hpp"

namespace vboard {

class Hibernation final : public Device {
public:
    using ClockGate = std::function<bool()>;
    static constexpr std::uint32_t kBase = 0x400FC000;
    static constexpr std::uint32_t kWindow = 0x1000;
    static constexpr std::uint32_t RTCC = 0x000, RTCM0 = 0x004, RTCLD = 0x00C, CTL = 0x010, RTCT = 0x024,
                                   RTCSS = 0x028, DATA = 0x030, DATA_END = 0x070;
    // The registers' fields, as the data sheet names them.
    struct Ctl {
        static constexpr RegisterField RTCEN{0}, CLK32EN{6}, WRC{31};  // WRC: writes complete (always, here)
    };
    struct Rtcss {
        static constexpr RegisterField RTCSSC{0, 15};  // the sub-seconds counter, 1/32768 s
    };
    static constexpr RegisterField RTCT_TRIM{0, 16};
    static constexpr std::uint32_t CTL_RTCEN = Ctl::RTCEN.mask(), CTL_CLK32EN = Ctl::CLK32EN.mask(),
                                   CTL_WRC = Ctl::WRC.mask();
    static constexpr std::uint32_t kTicksPerSecond = 32768;

    explicit Hibernation(Scheduler& clock, ClockGate gate = {}, EventLog* log = nullptr)
        : clock_(clock), gate_(std::move(gate)), unmodelled_(kBase, log) {
        power_on();
    }

    void power_on();
    // A chip reset leaves the module as it is: it has its own power.
    void reset() override {}

    // The system clock runs this many parts per million fast (positive) or slow (negative)
    // against the crystal, from now on.
    void set_system_clock_error_ppm(std::int64_t ppm);
    std::int64_t system_clock_error_ppm() const { return ppm_; }

    std::string name() const override { return "HIB"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool clocked() const override { return !gate_ || gate_(); }

    bool running() const { return (ctl_ & (CTL_RTCEN | CTL_CLK32EN)) == (CTL_RTCEN | CTL_CLK32EN); }
    // Crystal ticks counted since the counter was last loaded (seconds * 32768 + sub-seconds).
    std::uint64_t ticks() const;

private:
    void rebase();  // counts from now on with the present rate

    Scheduler& clock_;
    ClockGate gate_;
    std::uint32_t ctl_ = 0, rtcm0_ = 0, rtct_ = 0x7FFF;
    std::uint32_t data_[16] = {};
    std::int64_t ppm_ = 0;
    Cycle anchor_ = 0;
    std::uint64_t anchor_ticks_ = 0;
    UnmodelledAccesses unmodelled_;
};

}  // namespace vboard
