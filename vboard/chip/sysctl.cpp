/*
 * Keeps system control's registers as plain words and answers the bus from them. Offsets in the
 * gate and ready ranges index one array, gates_, and a switch handles the rest; an offset that
 * neither knows is noted, reads as 0 and stores nothing. Peripherals see a gate write through
 * clocked(), which looks at the same array on each call.
 */
#include "chip/sysctl.hpp"

#include <algorithm>

#include "core/event_log.hpp"

namespace vboard {

namespace {
constexpr std::uint32_t kGateFirst = Sysctl::RCGCWD;
constexpr std::uint32_t kGateEnd = Sysctl::RCGC_END;
constexpr std::uint32_t kReadyFirst = Sysctl::PRWD;  // PRx mirror the gates: ready at once
constexpr std::uint32_t kReadyEnd = Sysctl::PR_END;

// A new Gate needs its case here: clocked(), gate_bits() and gate_reg() all find their word in
// gates_ through this offset.
constexpr std::uint32_t gate_register_offset(Gate g) {
    switch (g) {
        case Gate::Timer: return Sysctl::RCGCTIMER;
        case Gate::Gpio: return Sysctl::RCGCGPIO;
        case Gate::Uart: return Sysctl::RCGCUART;
        case Gate::Pwm: return Sysctl::RCGCPWM;
        case Gate::WideTimer: return Sysctl::RCGCWTIMER;
        case Gate::Watchdog: return Sysctl::RCGCWD;
        case Gate::Hibernation: return Sysctl::RCGCHIB;
    }
    return Sysctl::RCGCTIMER;
}
}  // namespace

void Sysctl::reset() {
    // Bit 20 (USEPWMDIV) is clear here, so the PWM divisor starts at 1 although PWMDIV holds 7.
    rcc_ = 0x078E3AD1;  // reset values of the datasheet
    rcc2_ = 0x07C06810;
    for (auto& g : gates_) g = 0;
    rcgc0_ = rcgc1_ = 0;
}

int Sysctl::gate_offset(std::uint32_t offset) {
    // One word per 4 bytes: 0x608 gives (0x608 - 0x600) / 4 = 2.
    if (offset >= kGateFirst && offset < kGateEnd) return static_cast<int>((offset - kGateFirst) / 4);
    return -1;
}

std::uint32_t& Sysctl::gate_reg(Gate g) { return gates_[(gate_register_offset(g) - kGateFirst) / 4]; }

std::uint32_t Sysctl::gate_bits(Gate g) const {
    return gates_[(gate_register_offset(g) - kGateFirst) / 4];
}

bool Sysctl::clocked(Gate g, int instance) const {
    // Shifting a 32-bit word by a negative count or by 32 and more is undefined, so such instances
    // count as ungated.
    if (instance < 0 || instance > 31) return false;
    return (gate_bits(g) >> instance) & 1u;
}

std::uint32_t Sysctl::read(std::uint32_t offset, unsigned /*size*/) {
    offset &= ~3u;
    if (const int i = gate_offset(offset); i >= 0) return gates_[i];
    if (offset >= kReadyFirst && offset < kReadyEnd) return gates_[(offset - kReadyFirst) / 4];
    switch (offset) {
        case DID0: return 0x18050102;  // TM4C123 class, revision
        case DID1: return 0x10A1606E;  // TM4C123GH6PM
        case RIS: return 0x00000040;  // PLL locked, for any code that asks
        case RESC: return resc_;
        case RCC: return rcc_;
        case RCC2: return rcc2_;
        case RCGC0: return rcgc0_;
        case RCGC1: return rcgc1_;
        case RCGC2: return gate_bits(Gate::Gpio) & RCGC2_GPIO.mask();
        default: break;
    }
    unmodelled_.note(name(), offset, false);
    return 0;
}

void Sysctl::write(std::uint32_t offset, std::uint32_t value, unsigned /*size*/) {
    offset &= ~3u;
    if (const int i = gate_offset(offset); i >= 0) {
        gates_[i] = value;
        return;
    }
    switch (offset) {
        case RESC: resc_ = value & resc::kBits; return;
        case RCC: rcc_ = value; return;
        case RCC2: rcc2_ = value; return;
        case RCGC0: rcgc0_ = value; return;
        case RCGC1: rcgc1_ = value; return;
        case RCGC2: gate_reg(Gate::Gpio) = value & RCGC2_GPIO.mask(); return;
        default: break;
    }
    // Writes to the ready registers, DID0, DID1 and RIS end here too and change nothing.
    unmodelled_.note(name(), offset, true);
}


}  // namespace vboard
