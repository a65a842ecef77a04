// The TM4C123GH6PM: its models on one bus (the NVIC and system control, GPIO ports A-F, the
// watchdog, the hibernation module, eight UARTs, six timers of each width, PWM module 1), the
// exception model and one CPU core, and the chip's resets. What is outside the chip (the
// parts on its pins) belongs to a board; the clock, the pins and the event log are the board's
// and the chip keeps references to them, so the chip is not movable.
//
// A new peripheral model: its two files and one add<>() line in Tm4c123::Tm4c123(). It is then
// mapped, reset with the chip, and found by peripheral<Model>(base).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/pins.hpp"

namespace vboard {

class Cpu;
class EventLog;
class ExceptionModel;
class Gpio;
class GpTimer;
class Hibernation;
class Nvic;
class Pwm;
class Sysctl;
class Uart;
class Watchdog;

// A restart the chip asked for itself.
struct ChipResetRequest {
    const char* cause;       // as the "reset" event names it: "WDT0", "SYSRESETREQ"
    std::uint32_t resc_bit;  // what RESC records for it
};

class Tm4c123 {
public:
    Tm4c123(Scheduler& clock, Pins& pins, EventLog& events, const std::string& core);
    ~Tm4c123();
    Tm4c123(const Tm4c123&) = delete;
    Tm4c123& operator=(const Tm4c123&) = delete;

    Bus& bus() { return bus_; }
    const Bus& bus() const { return bus_; }
    Nvic& nvic() { return *nvic_; }
    Sysctl& sysctl() { return *sysctl_; }
    Gpio& gpio(Port p) { return *gpio_[static_cast<int>(p)]; }
    Uart& uart(int n) { return *uarts_.at(static_cast<std::size_t>(n)); }                // 0-7
    GpTimer& timer(int n) { return *timers_.at(static_cast<std::size_t>(n)); }           // TIMER0-5
    GpTimer& wide_timer(int n) { return *wide_timers_.at(static_cast<std::size_t>(n)); }  // WTIMER0-5
    Pwm& pwm1() { return *pwm1_; }
    Watchdog& watchdog() { return *watchdog_; }
    Hibernation& hibernation() { return *hib_; }
    ExceptionModel& exceptions() { return *exceptions_; }
    Cpu& cpu() { return *cpu_; }
    const Cpu& cpu() const { return *cpu_; }

    // The model of type Model mapped at `base`; throws std::out_of_range when there is none.
    template <class Model>
    Model& peripheral(std::uint32_t base) {
        for (const auto& d : devices_)
            if (auto* m = dynamic_cast<Model*>(d.device.get()); m != nullptr && d.base == base) return *m;
        throw std::out_of_range("no such model at this address");
    }

    // Maps a model that lives elsewhere (a test's) on the bus; it is reset with the chip from
    // then on.
    void map_device(std::uint32_t base, std::uint32_t size, Device& device) { bus_.map(base, size, device); }

    // Power-on: RESC holds POR alone and the hibernation module starts from nothing. The models
    // and the core restart at the next reset().
    void power_on();
    // A reset of the chip: every model (in the order they were mapped: the NVIC and system
    // control first), the exception model and the core. `cause` is added to RESC (0: none).
    void reset(std::uint32_t cause = 0);
    // The restart the chip asked for since the last reset (the watchdog's second time-out, the
    // firmware's SYSRESETREQ), if any; the core stopped for it.
    std::optional<ChipResetRequest> reset_request() const;

private:
    struct Owned {
        std::uint32_t base;
        std::unique_ptr<Device> device;
    };
    // Constructs a model, maps its window and keeps it.
    template <class Model, class... Args>
    Model& add(std::uint32_t base, std::uint32_t window, Args&&... args) {
        auto model = std::make_unique<Model>(std::forward<Args>(args)...);
        Model& m = *model;
        bus_.map(base, window, m);
        devices_.push_back(Owned{base, std::move(model)});
        return m;
    }

    Scheduler& clock_;
    Pins& pins_;
    EventLog& events_;
    Bus bus_;
    std::vector<Owned> devices_;
    Nvic* nvic_ = nullptr;
    Sysctl* sysctl_ = nullptr;
    Watchdog* watchdog_ = nullptr;
    Hibernation* hib_ = nullptr;
    std::array<Gpio*, kPortCount> gpio_{};
    std::array<Uart*, 8> uarts_{};
    std::array<GpTimer*, 6> timers_{};
    std::array<GpTimer*, 6> wide_timers_{};
    Pwm* pwm1_ = nullptr;
    std::unique_ptr<ExceptionModel> exceptions_;
    std::unique_ptr<Cpu> cpu_;
    bool watchdog_reset_ = false;
};

}  // namespace vboard
