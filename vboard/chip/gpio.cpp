/*
 * Turns register accesses into pin drives and interrupt levels for one port. A write that can
 * change a pin goes to refresh_pins(), or to drive_pins() when just the output latch moved, and
 * both end in sample_inputs(). That compares the digital inputs with last_input_, updates the
 * flags in ris_ and passes on to update_irq(). Changes made by the board reach sample_inputs()
 * through the subscription set up in the constructor. The refreshing_ flag is held while pins are
 * being set, so that sampling sees the finished state and not a half-set port.
 */
#include "chip/gpio.hpp"

#include <algorithm>
#include <bit>

#include "chip/sysctl.hpp"
#include "core/event_log.hpp"

namespace vboard {

namespace {
constexpr std::uint8_t pin_bit(int bit) { return std::uint8_t(1u << bit); }
// Port C's JTAG pins, PC0-3: protected, and their alternate function (1) at reset.
constexpr std::uint8_t kJtagPins = pin_bit(0) | pin_bit(1) | pin_bit(2) | pin_bit(3);
constexpr unsigned kJtagFunction = 1;
// Function 1 in each of the four lowest PMC fields: 0x1111.
constexpr std::uint32_t kJtagPctl = gpio_pmc(0).value(kJtagFunction) | gpio_pmc(1).value(kJtagFunction) |
                                    gpio_pmc(2).value(kJtagFunction) | gpio_pmc(3).value(kJtagFunction);
}  // namespace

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

// Ports A to E use their enum value, 0 to 4, as the interrupt number; F breaks the sequence.
int gpio_irq(Port port) { return port == Port::F ? 30 : static_cast<int>(port); }

Gpio::Gpio(Port port, Pins& pins, const Sysctl& sysctl, IrqSink& irq, EventLog* log)
    : port_(port), pins_(pins), sysctl_(sysctl), irq_(irq), log_(log), irq_number_(gpio_irq(port)), unmodelled_(gpio_base(port), log) {
    // The pins' changes from outside (a button); this model's own drive changes are not called
    // back (it samples its inputs once it has set them all).
    pins_.subscribe(
        [this](PinId p, bool, Cycle) {
            if (p.port == port_ && !refreshing_) sample_inputs();
        },
        Pins::ports(port_), this);
    reset();
}

void Gpio::reset() {
    latch_ = dir_ = is_ = ibe_ = iev_ = im_ = ris_ = 0;
    afsel_ = dr4r_ = dr8r_ = odr_ = pur_ = pdr_ = slr_ = den_ = amsel_ = 0;
    dr2r_ = Pin::kBits;  // every pin at 2 mA
    pctl_ = adcctl_ = dmactl_ = 0;
    locked_ = true;
    // Unprotected pins start out writable: 0xF0 on port C, 0x7F on D, 0xFE on F and 0xFF
    // elsewhere.
    cr_ = std::uint8_t(~protected_pins());
    if (port_ == Port::C) {  // the JTAG pins come out of reset as their alternate function
        afsel_ = kJtagPins;
        den_ = kJtagPins;
        pur_ = kJtagPins;
        pctl_ = kJtagPctl;
    }
    refresh_pins();
    last_input_ = input_bits();
    update_irq();
}

std::uint8_t Gpio::protected_pins() const {
    // Pins that come out of reset uncommitted: the JTAG pins PC0-3, the NMI-capable PD7 and PF0.
    switch (port_) {
        case Port::C: return kJtagPins;
        case Port::D: return pin_bit(7);
        case Port::F: return pin_bit(0);
        default: return 0;
    }
}

bool Gpio::clocked() const { return sysctl_.clocked(Gate::Gpio, static_cast<int>(port_)); }

std::uint8_t Gpio::input_bits() const { return pins_.port_levels(port_) & den_; }

// The order of the tests is the priority: DEN gates everything, then AFSEL wins over DIR. An
// open-drain output drives low for a 0 but lets go for a 1, leaving the level to the pull or to
// whatever else is on the pin.
Drive Gpio::chip_drive(int b) const {
    const std::uint8_t m = std::uint8_t(1u << b);
    if (!(den_ & m)) return Drive::None;
    if (afsel_ & m) return alternate_[b][function_of(b)];
    if (dir_ & m) return (latch_ & m) ? ((odr_ & m) ? Drive::None : Drive::High) : Drive::Low;
    return Drive::None;
}

void Gpio::refresh_pins() {
    refreshing_ = true;
    for (int b = 0; b < kPinsPerPort; ++b) {
        const std::uint8_t m = std::uint8_t(1u << b);
        pins_.set_pull(pin(b), (pur_ & m) ? Drive::High : (pdr_ & m) ? Drive::Low : Drive::None, this);
        pins_.set_chip_drive(pin(b), chip_drive(b), this);
    }
    refreshing_ = false;
    sample_inputs();
}

void Gpio::drive_pins(std::uint8_t bits) {
    refreshing_ = true;
    // Clears the lowest set bit on each pass, so bits = 0x14 visits pin 2, then pin 4.
    for (unsigned rest = bits; rest != 0; rest &= rest - 1) {
        const int b = std::countr_zero(rest);
        pins_.set_chip_drive(pin(b), chip_drive(b), this);
    }
    refreshing_ = false;
    sample_inputs();
}

// Example for edge pins with IBE 0 and IEV 1: going from 0x01 to 0x04 gives changed 0x05, rising
// 0x04 and falling 0x01, so just pin 2 sets its flag. last_input_ is replaced on each call, so an
// edge is seen once.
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
    // Keeps the latched flags of edge pins and recomputes those of level pins, whose flag
    // therefore drops as soon as the level goes away.
    ris_ = std::uint8_t((ris_ & edge) | (is_ & level_hit));
    update_irq();
}

void Gpio::update_irq() {
    const bool line = (ris_ & im_) != 0;
    // The sink hears of changes only, not of each sample that leaves the line as it was.
    if (line == line_) return;
    line_ = line;
    irq_.set_irq_level(irq_number_, line);
}

void Gpio::set_alternate_output(int bit, unsigned function, Drive d) {
    if (bit < 0 || bit >= kPinsPerPort || function > 15) return;
    if (alternate_[bit][function] == d) return;
    // Stored even while the pin is not routed here, so that chip_drive() finds the present signal
    // when AFSEL or PCTL later selects it.
    alternate_[bit][function] = d;
    // Routed to the pin: the pin's drive is this signal (drive_pins of the one pin, shortened).
    if ((den_ & afsel_ & (1u << bit)) && function_of(bit) == function) {
        refreshing_ = true;
        pins_.set_chip_drive(pin(bit), d, this);
        refreshing_ = false;
        sample_inputs();
    }
}

bool Gpio::routed(int bit, unsigned function) const {
    if (bit < 0 || bit >= kPinsPerPort) return false;
    const std::uint8_t m = std::uint8_t(1u << bit);
    return (den_ & afsel_ & m) && function_of(bit) == function;
}

void Gpio::write_protected(std::uint8_t& reg, std::uint32_t value) {
    // With cr_ = 0xF0, reg = 0x0F and value = 0xA5 the result is 0xAF: the low half is kept, the
    // high half taken from the value.
    reg = std::uint8_t((reg & ~cr_) | (value & cr_));
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned /*size*/) {
    if (offset < DATA_END) {
        // Offset 0x010 gives mask 0x04, pin 2 alone; 0x3FC gives 0xFF, the whole port.
        const std::uint8_t mask = std::uint8_t(DATA_ADDRESS_MASK.get(offset));
        const std::uint8_t gpio_out = dir_ & ~afsel_ & den_;
        const std::uint8_t v = std::uint8_t((latch_ & gpio_out) | (input_bits() & ~gpio_out));
        return v & mask;
    }
    switch (offset & ~3u) {
        case DIR: return dir_;
        case IS: return is_;
        case IBE: return ibe_;
        case IEV: return iev_;
        case IM: return im_;
        case RIS: return ris_;
        case MIS: return ris_ & im_;
        case ICR: return 0;
        case AFSEL: return afsel_;
        case DR2R: return dr2r_;
        case DR4R: return dr4r_;
        case DR8R: return dr8r_;
        case ODR: return odr_;
        case PUR: return pur_;
        case PDR: return pdr_;
        case SLR: return slr_;
        case DEN: return den_;
        case LOCK: return Lock::LOCKED.value(locked_ ? 1u : 0u);
        case CR: return cr_;
        case AMSEL: return amsel_;
        case PCTL: return pctl_;
        case ADCCTL: return adcctl_;
        case DMACTL: return dmactl_;
        default: break;
    }
    // Identification registers read 0 without being noted as unmodelled.
    if (offset >= PERIPHERAL_ID) return 0;
    unmodelled_.note(name(), offset, false);
    return 0;
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned /*size*/) {
    if (offset < DATA_END) {
        const std::uint8_t mask = std::uint8_t(DATA_ADDRESS_MASK.get(offset));
        const auto latch = std::uint8_t((latch_ & ~mask) | (value & mask));
        // Most writes of the data register rewrite what is there: then no pin can change, and
        // the inputs were sampled at the last change.
        if (latch == latch_) return;
        const auto changed = std::uint8_t(latch ^ latch_);
        latch_ = latch;
        drive_pins(changed);  // only the changed bits can drive differently
        return;
    }
    const std::uint8_t v = std::uint8_t(value & Pin::kBits);
    switch (offset & ~3u) {
        case DIR: dir_ = v; break;
        case IS: is_ = v; break;
        case IBE: ibe_ = v; break;
        case IEV: iev_ = v; break;
        // The mask affects neither pins nor flags, so only the line is worked out again.
        case IM: im_ = v; update_irq(); return;
        case RIS: case MIS: return;  // read-only
        // Clears edge flags only; a level pin's flag stays for as long as its level holds.
        case ICR: ris_ = std::uint8_t(ris_ & ~(v & ~is_)); sample_inputs(); return;
        case AFSEL: write_protected(afsel_, v); break;
        // Each pin has one drive strength: selecting it here takes the pin out of the other two
        // registers. Strength does not alter the level, so no refresh is needed.
        case DR2R: dr2r_ = v; dr4r_ &= ~v; dr8r_ &= ~v; return;
        case DR4R: dr4r_ = v; dr2r_ &= ~v; dr8r_ &= ~v; return;
        case DR8R: dr8r_ = v; dr2r_ &= ~v; dr4r_ &= ~v; return;
        case ODR: write_protected(odr_, v); break;
        // A pin has at most one pull. The opposite one is removed only where cr_ let this write
        // through, so a protected pin keeps its setting.
        case PUR: write_protected(pur_, v); pdr_ = std::uint8_t(pdr_ & ~(v & cr_)); break;
        case PDR: write_protected(pdr_, v); pur_ = std::uint8_t(pur_ & ~(v & cr_)); break;
        case SLR: slr_ = v; return;
        case DEN: write_protected(den_, v); break;
        // Any value other than the key locks again.
        case LOCK: locked_ = value != Lock::kKey; return;
        case CR:
            // Only the bits of the protected pins can be changed; the others always read 1.
            if (!locked_) cr_ = std::uint8_t(~protected_pins() | (v & protected_pins()));
            return;
        case AMSEL: amsel_ = v; return;
        case PCTL: pctl_ = value & Pctl::kBits; break;
        case ADCCTL: adcctl_ = v; return;
        case DMACTL: dmactl_ = v; return;
        default:
            unmodelled_.note(name(), offset, true);
            return;
    }
    // Reached by the cases that break. Sampling at its end also makes a new IS, IBE or IEV setting
    // count at once, for instance for a level that is already present.
    refresh_pins();
}


}  // namespace vboard
