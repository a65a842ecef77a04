// One GPIO port (A-F) on the APB aperture, driving the board's pins.
//
// DATA is reached through the address mask at offsets 0x000-0x3FC (address bits 9:2 select
// the bits a read returns and a write changes). A pin is driven by the chip when it is
// digitally enabled and either a GPIO output (DIR) or an alternate function (AFSEL) whose
// peripheral signal, chosen by PCTL, is driven through set_alternate_output(). Reads give the
// output latch for GPIO outputs and the pin level for everything else digitally enabled; pins
// that are not digitally enabled read 0 and see no edges.
//
// AFSEL, PUR, PDR, DEN and ODR bits change only where GPIOCR has a 1. GPIOCR's bits of the
// protected pins (PF0, PD7, PC0-3; 0 at reset) can be written only while GPIOLOCK is unlocked
// (Lock::kKey); its other bits always read 1. Edge and level interrupts follow IS/IBE/IEV/IM; the port's NVIC line is high while
// RIS & IM is non-zero.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/irq.hpp"
#include "core/pins.hpp"
#include "core/register_field.hpp"
#include "core/unmodelled_accesses.hpp"

namespace vboard {

class EventLog;
class Sysctl;

inline constexpr std::uint32_t kGpioSize = 0x1000;
std::uint32_t gpio_base(Port port);
int gpio_irq(Port port);

// PCTL's field of pin `bit`, PMCn: the pin's alternate function.
constexpr RegisterField gpio_pmc(int bit) { return RegisterField{4u * unsigned(bit), 4}; }

class Gpio final : public Device {
public:
    // Register offsets. DATA is the whole window below DIR, one alias per address mask.
    static constexpr std::uint32_t DATA = 0x000, DATA_END = 0x400, DIR = 0x400, IS = 0x404, IBE = 0x408,
                                   IEV = 0x40C, IM = 0x410, RIS = 0x414, MIS = 0x418, ICR = 0x41C,
                                   AFSEL = 0x420, DR2R = 0x500, DR4R = 0x504, DR8R = 0x508, ODR = 0x50C,
                                   PUR = 0x510, PDR = 0x514, SLR = 0x518, DEN = 0x51C, LOCK = 0x520,
                                   CR = 0x524, AMSEL = 0x528, PCTL = 0x52C, ADCCTL = 0x530, DMACTL = 0x534,
                                   PERIPHERAL_ID = 0xFD0;  // the identification registers from here on

    // The registers' fields. Every register but PCTL and LOCK has one bit per pin, bits 7:0.
    struct Pin {
        static constexpr RegisterField PINS{0, kPinsPerPort};
        static constexpr std::uint32_t kBits = field_bits({PINS});
    };
    // A DATA address: bits 9:2 say which pins a read returns and a write changes.
    static constexpr RegisterField DATA_ADDRESS_MASK{2, kPinsPerPort};
    // PCTL: four bits per pin, its alternate function (gpio_pmc).
    struct Pctl {
        static constexpr std::uint32_t kBits =
            field_bits({gpio_pmc(0), gpio_pmc(1), gpio_pmc(2), gpio_pmc(3), gpio_pmc(4), gpio_pmc(5), gpio_pmc(6), gpio_pmc(7)});
    };
    struct Lock {
        static constexpr std::uint32_t kKey = 0x4C4F434B;  // writing it unlocks CR
        static constexpr RegisterField LOCKED{0};          // what a read gives: 1 while locked
    };

    Gpio(Port port, Pins& pins, const Sysctl& sysctl, IrqSink& irq, EventLog* log = nullptr);
    void reset() override;

    std::string name() const override { return std::string("GPIO") + char('A' + int(port_)); }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool clocked() const override;

    Port port() const { return port_; }

    // A peripheral's output signal on `bit`, used while AFSEL selects the alternate function and
    // PCTL's field for the pin equals `function` (e.g. PWM1 drives PD0 as function 5).
    void set_alternate_output(int bit, unsigned function, Drive d);
    // Whether `bit` is currently routed to alternate `function` (AFSEL, PCTL and DEN set).
    bool routed(int bit, unsigned function) const;

    // Register views for other models and tests.
    std::uint8_t data_latch() const { return latch_; }
    std::uint8_t dir() const { return dir_; }
    std::uint8_t den() const { return den_; }
    std::uint8_t afsel() const { return afsel_; }
    std::uint32_t pctl() const { return pctl_; }
    std::uint8_t ris() const { return ris_; }
    std::uint8_t mis() const { return ris_ & im_; }

private:
    PinId pin(int bit) const { return PinId{port_, static_cast<std::uint8_t>(bit)}; }
    std::uint8_t protected_pins() const;
    // PMCn, shifted down first: the form the compiler keeps shortest.
    unsigned function_of(int bit) const { return gpio_pmc(0).get(pctl_ >> gpio_pmc(bit).lsb); }
    std::uint8_t input_bits() const;  // the digital input of every pin (0 where DEN is 0)
    Drive chip_drive(int bit) const;  // what the registers make the chip drive on `bit`
    // Chip drive and pulls of every pin from the registers (after a configuration write).
    void refresh_pins();
    // Chip drive of the pins in `bits` only: a data write or a peripheral's output changes no
    // pull, which the last refresh_pins() set.
    void drive_pins(std::uint8_t bits);
    void sample_inputs();             // edge/level detection against the last sample
    void update_irq();
    void write_protected(std::uint8_t& reg, std::uint32_t value);

    Port port_;
    Pins& pins_;
    const Sysctl& sysctl_;
    IrqSink& irq_;
    EventLog* log_;
    int irq_number_;

    std::uint8_t latch_ = 0, dir_ = 0, is_ = 0, ibe_ = 0, iev_ = 0, im_ = 0, ris_ = 0;
    std::uint8_t afsel_ = 0, dr2r_ = Pin::kBits, dr4r_ = 0, dr8r_ = 0, odr_ = 0, pur_ = 0, pdr_ = 0, slr_ = 0;
    std::uint8_t den_ = 0, cr_ = Pin::kBits, amsel_ = 0;
    std::uint32_t pctl_ = 0, adcctl_ = 0, dmactl_ = 0;
    bool locked_ = true;
    std::uint8_t last_input_ = 0;
    bool line_ = false;
    bool refreshing_ = false;
    std::array<std::array<Drive, 16>, kPinsPerPort> alternate_{};
    UnmodelledAccesses unmodelled_;
};

}  // namespace vboard
