// System control: the run-mode clock gates of the peripherals, RCC/RCC2 (the PWM clock divider
// fields are what the PWM model reads) and the peripheral-ready registers. The system clock stays
// at the 16 MHz internal oscillator whatever RCC says: the oscillator and PLL fields are kept but
// have no effect. Gates open at once (there is no delay after setting a gate bit).
//
// The legacy gate register RCGC2 and the newer RCGCGPIO are two views of the same GPIO gates.
//
// RESC, the reset cause: sticky over chip resets (note_reset() adds a cause), cleared by a
// power-on (which leaves POR alone in it) or by the firmware writing it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/register_field.hpp"
#include "core/unmodelled_accesses.hpp"

namespace vboard {

class EventLog;

inline constexpr std::uint32_t kSysctlBase = 0x400FE000;
inline constexpr std::uint32_t kSysctlSize = 0x1000;

enum class Gate : std::uint8_t { Timer, Gpio, Uart, Pwm, WideTimer, Watchdog, Hibernation };

// The fields of RCC that set the PWM module's clock, and the divisor they give: 1 unless
// USEPWMDIV; then 2, 4, ..., 64 from PWMDIV (codes 5 to 7 all divide by 64). The PWM model
// reads RCC through these.
namespace rcc {
inline constexpr RegisterField PWMDIV{17, 3}, USEPWMDIV{20};
inline constexpr std::uint32_t pwm_clock_divisor(std::uint32_t rcc) {
    if (!USEPWMDIV.in(rcc)) return 1;
    const std::uint32_t code = PWMDIV.get(rcc);
    return code >= 5 ? 64 : 2u << code;
}
}  // namespace rcc

// The fields of RESC, the reset cause: one bit per cause.
namespace resc {
inline constexpr RegisterField EXT{0}, POR{1}, BOR{2}, WDT0{3}, SW{4}, WDT1{5}, MOSCFAIL{16};
inline constexpr std::uint32_t kBits = field_bits({EXT, POR, BOR, WDT0, SW, WDT1, MOSCFAIL});
inline constexpr std::uint32_t kExternal = EXT.mask(), kPowerOn = POR.mask(), kBrownOut = BOR.mask(),
                               kWatchdog0 = WDT0.mask(), kSoftware = SW.mask(), kWatchdog1 = WDT1.mask(),
                               kMainOscFail = MOSCFAIL.mask();
}  // namespace resc

class Sysctl final : public Device {
public:
    // Register offsets.
    static constexpr std::uint32_t DID0 = 0x000, DID1 = 0x004, RIS = 0x050, RESC = 0x05C, RCC = 0x060,
                                   RCC2 = 0x070, RCGC0 = 0x100, RCGC1 = 0x104, RCGC2 = 0x108;
    // The run-mode gates, one word per kind of peripheral from RCGCWD to RCGCWTIMER (those the
    // models use are named), and the ready registers PRx, which mirror them one for one.
    static constexpr std::uint32_t RCGCWD = 0x600, RCGCTIMER = 0x604, RCGCGPIO = 0x608, RCGCHIB = 0x614,
                                   RCGCUART = 0x618, RCGCPWM = 0x640, RCGCWTIMER = 0x65C, RCGC_END = 0x660,
                                   PRWD = 0xA00, PR_END = PRWD + (RCGC_END - RCGCWD);
    // RCGC2, the legacy view of the GPIO gates: ports A to F.
    static constexpr RegisterField RCGC2_GPIO{0, 6};
    explicit Sysctl(EventLog* log = nullptr) : log_(log), unmodelled_(kSysctlBase, log) { reset(); }
    // A chip reset: every register but RESC back to its reset value.
    void reset() override;
    // A power-on: reset(), and RESC holds POR alone.
    void power_on() {
        reset();
        resc_ = resc::kPowerOn;
    }
    // A reset of this cause (a resc:: bit) happened: RESC keeps it with the earlier ones.
    void note_reset(std::uint32_t cause) { resc_ |= cause; }
    std::uint32_t resc() const { return resc_; }

    std::string name() const override { return "SYSCTL"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    // True while the run-mode clock gate of peripheral `instance` of this kind is on.
    bool clocked(Gate g, int instance) const;
    std::uint32_t gate_bits(Gate g) const;

    std::uint32_t rcc() const { return rcc_; }
    std::uint32_t rcc2() const { return rcc2_; }
    // PWM module clock divisor as RCC sets it now (rcc::pwm_clock_divisor).
    unsigned pwm_clock_divisor() const { return rcc::pwm_clock_divisor(rcc_); }
    static constexpr std::uint32_t system_clock_hz() { return 16'000'000; }

private:
    std::uint32_t& gate_reg(Gate g);
    static int gate_offset(std::uint32_t offset);  // index into gates_ for 0x600-0x65C, or -1

    EventLog* log_;
    std::uint32_t rcc_ = 0, rcc2_ = 0;
    std::uint32_t gates_[24] = {};  // RCGCx at 0x600 + 4i
    std::uint32_t rcgc0_ = 0, rcgc1_ = 0;
    std::uint32_t resc_ = resc::kPowerOn;
    UnmodelledAccesses unmodelled_;
};

}  // namespace vboard
