#include "chip/gpio.hpp"

#include <algorithm>

#include "chip/sysctl.hpp"
#include "core/event_log.hpp"

namespace vboard {

namespace {
constexpr std::uint32_t kUnlockKey = 0x4C4F434B;
}

std::uint32_t gpio_base(Port port) {
    switch (port) {
        case Port::A: return 0x40004000;
        case Port::B: return 0x40005000;
        case Port::C: return 0x40006000;
        case Port::D: return 0x40007000;
        case Port::E: return 0x40024000;
        case Port::F: return 0x40025000;
    }
    return 0;
}

int gpio_irq(Port port) { return port == Port::F ? 30 : static_cast<int>(port); }

Gpio::Gpio(Port port, Pins& pins, const Sysctl& sysctl, IrqSink& irq, EventLog* log)
    : port_(port), pins_(pins), sysctl_(sysctl), irq_(irq), log_(log), irq_number_(gpio_irq(port)), unmodelled_(gpio_base(port), log) {
    pins_.subscribe(
        [this](PinId p, bool, Cycle) {
            if (p.port == port_ && !refreshing_) sample_inputs();
        },
        Pins::ports(port_));
    reset();
}

void Gpio::reset() {
    latch_ = dir_ = is_ = ibe_ = iev_ = im_ = ris_ = 0;
    afsel_ = dr4r_ = dr8r_ = odr_ = pur_ = pdr_ = slr_ = den_ = amsel_ = 0;
    dr2r_ = 0xFF;
    pctl_ = adcctl_ = dmactl_ = 0;
    locked_ = true;
    cr_ = std::uint8_t(~protected_pins());
    if (port_ == Port::C) {  // the JTAG pins come out of reset as their alternate function
        afsel_ = 0x0F;
        den_ = 0x0F;
        pur_ = 0x0F;
        pctl_ = 0x00001111;
    }
    refresh_pins();
    last_input_ = input_bits();
    update_irq();
}

std::uint8_t Gpio::protected_pins() const {
    // Pins that come out of reset uncommitted: the JTAG pins PC0-3, the NMI-capable PD7 and PF0.
    switch (port_) {
        case Port::C: return 0x0F;
        case Port::D: return 0x80;
        case Port::F: return 0x01;
        default: return 0x00;
    }
}

bool Gpio::clocked() const { return sysctl_.clocked(Gate::Gpio, static_cast<int>(port_)); }

std::uint8_t Gpio::input_bits() const { return pins_.port_levels(port_) & den_; }

void Gpio::refresh_pins(std::uint8_t bits) {
    refreshing_ = true;
    for (int b = 0; b < kPinsPerPort; ++b) {
        const std::uint8_t m = std::uint8_t(1u << b);
        if ((bits & m) == 0) continue;
        Drive d = Drive::None;
        if (den_ & m) {
            if (afsel_ & m) d = alternate_[b][function_of(b)];
            else if (dir_ & m) d = (latch_ & m) ? ((odr_ & m) ? Drive::None : Drive::High) : Drive::Low;
        }
        pins_.set_pull(pin(b), (pur_ & m) ? Drive::High : (pdr_ & m) ? Drive::Low : Drive::None);
        pins_.set_chip_drive(pin(b), d);
    }
    refreshing_ = false;
    sample_inputs();
}

void Gpio::sample_inputs() {
    const std::uint8_t now = input_bits();
    const std::uint8_t changed = now ^ last_input_;
    const std::uint8_t rising = changed & now;
    const std::uint8_t falling = changed & ~now;
    last_input_ = now;
    // Edge-sensitive pins latch their flag; level-sensitive pins follow the level.
    const std::uint8_t edge = ~is_;
    const std::uint8_t hit = (ibe_ & changed) | (~ibe_ & iev_ & rising) | (~ibe_ & ~iev_ & falling);
    ris_ = std::uint8_t(ris_ | (edge & hit));
    const std::uint8_t level_hit = std::uint8_t((iev_ & now) | (~iev_ & ~now));
    ris_ = std::uint8_t((ris_ & edge) | (is_ & level_hit));
    update_irq();
}

void Gpio::update_irq() {
    const bool line = (ris_ & im_) != 0;
    if (line == line_) return;
    line_ = line;
    irq_.set_irq_level(irq_number_, line);
}

void Gpio::set_alternate_output(int bit, unsigned function, Drive d) {
    if (bit < 0 || bit >= kPinsPerPort || function > 15) return;
    if (alternate_[bit][function] == d) return;
    alternate_[bit][function] = d;
    if ((den_ & afsel_ & (1u << bit)) && function_of(bit) == function) refresh_pins(std::uint8_t(1u << bit));
}

bool Gpio::routed(int bit, unsigned function) const {
    if (bit < 0 || bit >= kPinsPerPort) return false;
    const std::uint8_t m = std::uint8_t(1u << bit);
    return (den_ & afsel_ & m) && function_of(bit) == function;
}

void Gpio::write_protected(std::uint8_t& reg, std::uint32_t value) {
    reg = std::uint8_t((reg & ~cr_) | (value & cr_));
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned /*size*/) {
    if (offset < 0x400) {
        const std::uint8_t mask = std::uint8_t((offset >> 2) & 0xFF);
        const std::uint8_t gpio_out = dir_ & ~afsel_ & den_;
        const std::uint8_t v = std::uint8_t((latch_ & gpio_out) | (input_bits() & ~gpio_out));
        return v & mask;
    }
    switch (offset & ~3u) {
        case 0x400: return dir_;
        case 0x404: return is_;
        case 0x408: return ibe_;
        case 0x40C: return iev_;
        case 0x410: return im_;
        case 0x414: return ris_;
        case 0x418: return ris_ & im_;
        case 0x41C: return 0;
        case 0x420: return afsel_;
        case 0x500: return dr2r_;
        case 0x504: return dr4r_;
        case 0x508: return dr8r_;
        case 0x50C: return odr_;
        case 0x510: return pur_;
        case 0x514: return pdr_;
        case 0x518: return slr_;
        case 0x51C: return den_;
        case 0x520: return locked_ ? 1u : 0u;
        case 0x524: return cr_;
        case 0x528: return amsel_;
        case 0x52C: return pctl_;
        case 0x530: return adcctl_;
        case 0x534: return dmactl_;
        default: break;
    }
    if (offset >= 0xFD0) return 0;  // identification registers
    unmodelled_.note(name(), offset, false);
    return 0;
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned /*size*/) {
    if (offset < 0x400) {
        const std::uint8_t mask = std::uint8_t((offset >> 2) & 0xFF);
        const auto latch = std::uint8_t((latch_ & ~mask) | (value & mask));
        // Most writes of the data register rewrite what is there: then no pin can change, and
        // the inputs were sampled at the last change.
        if (latch == latch_) return;
        const auto changed = std::uint8_t(latch ^ latch_);
        latch_ = latch;
        refresh_pins(changed);  // only the changed bits can drive differently
        return;
    }
    const std::uint8_t v = std::uint8_t(value);
    switch (offset & ~3u) {
        case 0x400: dir_ = v; break;
        case 0x404: is_ = v; break;
        case 0x408: ibe_ = v; break;
        case 0x40C: iev_ = v; break;
        case 0x410: im_ = v; update_irq(); return;
        case 0x414: case 0x418: return;  // read-only
        case 0x41C: ris_ = std::uint8_t(ris_ & ~(v & ~is_)); sample_inputs(); return;
        case 0x420: write_protected(afsel_, v); break;
        case 0x500: dr2r_ = v; dr4r_ &= ~v; dr8r_ &= ~v; return;
        case 0x504: dr4r_ = v; dr2r_ &= ~v; dr8r_ &= ~v; return;
        case 0x508: dr8r_ = v; dr2r_ &= ~v; dr4r_ &= ~v; return;
        case 0x50C: write_protected(odr_, v); break;
        case 0x510: write_protected(pur_, v); pdr_ = std::uint8_t(pdr_ & ~(v & cr_)); break;
        case 0x514: write_protected(pdr_, v); pur_ = std::uint8_t(pur_ & ~(v & cr_)); break;
        case 0x518: slr_ = v; return;
        case 0x51C: write_protected(den_, v); break;
        case 0x520: locked_ = value != kUnlockKey; return;
        case 0x524:
            // Only the bits of the protected pins can be changed; the others always read 1.
            if (!locked_) cr_ = std::uint8_t(~protected_pins() | (v & protected_pins()));
            return;
        case 0x528: amsel_ = v; return;
        case 0x52C: pctl_ = value; break;
        case 0x530: adcctl_ = v; return;
        case 0x534: dmactl_ = v; return;
        default:
            unmodelled_.note(name(), offset, true);
            return;
    }
    refresh_pins();
}


}  // namespace vboard
