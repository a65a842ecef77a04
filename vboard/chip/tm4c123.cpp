/*
 * Builds the chip's models on one bus, joins them with callbacks and carries out its resets. Gate
 * queries run from the peripherals back to system control, and PWM edges run on to port D. When
 * the watchdog or the firmware asks for a restart, the core is told to stop and reset_request()
 * names the cause until reset() is called. A power-on needs power_on() and then reset(), as the
 * first leaves the core and most models untouched.
 */
#include "chip/tm4c123.hpp"

#include "armv7m/nvic.hpp"
#include "chip/gp_timer.hpp"
#include "chip/gpio.hpp"
#include "chip/hibernation.hpp"
#include "chip/pwm.hpp"
#include "chip/sysctl.hpp"
#include "chip/uart.hpp"
#include "chip/watchdog.hpp"
#include "core/event_log.hpp"
#include "cpu/cores.hpp"
#include "cpu/exception_model.hpp"

namespace vboard {

Tm4c123::Tm4c123(Scheduler& clock, Pins& pins, EventLog& events, const std::string& core)
    : clock_(clock), pins_(pins), events_(events) {
    // A chip reset resets the models in this order: the interrupt controller and system control
    // first, the peripherals after.
    nvic_ = &add<Nvic>(kScsBase, kScsSize, &events_);
    sysctl_ = &add<Sysctl>(kSysctlBase, kSysctlSize, &events_);
    // Each closure asks system control when called, so a peripheral follows gate writes made after
    // construction. sysctl_ and nvic_ must be set before the models below that take them by
    // reference.
    auto gate = [this](Gate g, int n) { return [this, g, n] { return sysctl_->clocked(g, n); }; };
    watchdog_ = &add<Watchdog>(Watchdog::kBase0, Watchdog::kWindow, clock_, *nvic_, &events_, gate(Gate::Watchdog, 0));
    hib_ = &add<Hibernation>(Hibernation::kBase, Hibernation::kWindow, clock_, gate(Gate::Hibernation, 0), &events_);
    for (int p = 0; p < kPortCount; ++p)
        gpio_[p] = &add<Gpio>(gpio_base(static_cast<Port>(p)), kGpioSize, static_cast<Port>(p), pins_, *sysctl_, *nvic_, &events_);
    for (int n = 0; n < 8; ++n)
        uarts_[n] = &add<Uart>(Uart::base_of(n), Uart::kWindow, n, clock_, *nvic_, &events_, gate(Gate::Uart, n));
    for (int n = 0; n < 6; ++n) {
        timers_[n] = &add<GpTimer>(GpTimer::base_of(GpTimer::Width::Narrow, n), GpTimer::kWindow, GpTimer::Width::Narrow, n,
                                   clock_, *nvic_, gate(Gate::Timer, n), &events_);
        wide_timers_[n] = &add<GpTimer>(GpTimer::base_of(GpTimer::Width::Wide, n), GpTimer::kWindow, GpTimer::Width::Wide, n,
                                        clock_, *nvic_, gate(Gate::WideTimer, n), &events_);
    }
    // RCC is passed as a function because the PWM samples its divider anew at the start of each
    // period.
    pwm1_ = &add<Pwm>(Pwm::kBase1, Pwm::kWindow, clock_, gate(Gate::Pwm, 1), [this] { return sysctl_->rcc(); });

    // M1PWM0 and M1PWM1 are function 5 of PD0 and PD1.
    pwm1_->on_output([this](int n, bool level) {
        // The output number serves as the pin number: output 1 drives PD1.
        gpio(Port::D).set_alternate_output(n, 5, level ? Drive::High : Drive::Low);
    });
    // The listener hears changes only, and both outputs begin low, so the starting level is set by
    // hand.
    gpio(Port::D).set_alternate_output(0, 5, Drive::Low);
    gpio(Port::D).set_alternate_output(1, 5, Drive::Low);

    exceptions_ = std::make_unique<ExceptionModel>(*nvic_, bus_, clock_);
    // The core is made before the callbacks below are registered, since they use cpu_.
    cpu_ = make_core(core, bus_, clock_, *exceptions_);
    // Both of the chip's own restarts end the core's run; the board carries them out.
    watchdog_->on_chip_reset([this] {
        watchdog_reset_ = true;
        cpu_->request_stop();
    });
    nvic_->on_reset_request([this] { cpu_->request_stop(); });
}

Tm4c123::~Tm4c123() = default;

void Tm4c123::power_on() {
    sysctl_->power_on();
    hib_->power_on();
}

void Tm4c123::reset(std::uint32_t cause) {
    // The cause outlasts the device resets that follow, because Sysctl::reset() leaves RESC alone.
    if (cause != 0) sysctl_->note_reset(cause);
    bus_.reset_devices();  // every model, as each is mapped on the bus
    watchdog_reset_ = false;
    exceptions_->clear_fault();
    cpu_->reset();
}

std::optional<ChipResetRequest> Tm4c123::reset_request() const {
    // If both requests are pending, the watchdog is the one reported.
    if (watchdog_reset_) return ChipResetRequest{"WDT0", resc::kWatchdog0};
    if (nvic_->reset_requested()) return ChipResetRequest{"SYSRESETREQ", resc::kSoftware};
    return std::nullopt;
}

}  // namespace vboard
