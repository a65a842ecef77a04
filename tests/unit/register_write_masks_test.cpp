// A register keeps, of a write of all ones, exactly the bits the data sheet gives it: the union
// of the fields each model declares. A field declared at the wrong place or width shows here.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "armv7m/nvic.hpp"
#include "chip/gp_timer.hpp"
#include "chip/gpio.hpp"
#include "chip/hibernation.hpp"
#include "chip/pwm.hpp"
#include "chip/sysctl.hpp"
#include "chip/uart.hpp"
#include "chip/watchdog.hpp"
#include "model_fixture.hpp"

namespace vboard {
namespace {

// A GPIO port reads its clock gate from system control, which must outlive it.
struct MaskFixture : testing::ModelFixture {
    // As a member of the fixture it lives as long as the fixture does, so a port built from it
    // must be destroyed first.
    Sysctl system_control;
};

// A row holds a way to build its model, not the model itself, so that the loop can make a new one
// on a new fixture for each row.
struct WriteMaskCase {
    const char* name;
    std::function<std::unique_ptr<Device>(MaskFixture&)> model;
    std::uint32_t offset;
    std::uint32_t kept;  // what reads back after writing 0xFFFFFFFF
};

// Both widths are built because some registers differ between them: TAPR keeps 0xFF here and
// 0xFFFF in the wide block, TBILR 0xFFFF here and 32 bits there.
std::unique_ptr<Device> narrow_timer(MaskFixture& f) {
    return std::make_unique<GpTimer>(GpTimer::Width::Narrow, 1, f.clock, f.irq);
}
std::unique_ptr<Device> wide_timer(MaskFixture& f) {
    return std::make_unique<GpTimer>(GpTimer::Width::Wide, 0, f.clock, f.irq);
}
std::unique_ptr<Device> watchdog(MaskFixture& f) { return std::make_unique<Watchdog>(f.clock, f.irq); }
std::unique_ptr<Device> pwm(MaskFixture& f) { return std::make_unique<Pwm>(f.clock); }
std::unique_ptr<Device> uart(MaskFixture& f) { return std::make_unique<Uart>(0, f.clock, f.irq); }
std::unique_ptr<Device> hibernation(MaskFixture& f) { return std::make_unique<Hibernation>(f.clock); }
// The fixture is unused, but the parameter keeps the signature that WriteMaskCase::model expects.
std::unique_ptr<Device> nvic(MaskFixture&) { return std::make_unique<Nvic>(); }
// A separate Sysctl, owned by the caller like the other models; the fixture's own one only serves
// the GPIO ports.
std::unique_ptr<Device> sysctl(MaskFixture&) { return std::make_unique<Sysctl>(); }
// Port A has no protected pins; port F's PF0 is one, and its CR bit stays 0 while GPIOLOCK is locked.
std::unique_ptr<Device> port_a(MaskFixture& f) { return std::make_unique<Gpio>(Port::A, f.pins, f.system_control, f.irq); }
// Nothing unlocks the port before the write, so the rows for AFSEL, PDR, DEN and CR expect 0xFE:
// 0xFF without bit 0.
std::unique_ptr<Device> port_f(MaskFixture& f) { return std::make_unique<Gpio>(Port::F, f.pins, f.system_control, f.irq); }

TEST(RegisterWriteMasks, EachRegisterKeepsTheBitsOfItsFields) {
    // The last column is the value read back, which is not always a plain mask of writable bits.
    // RIS and ICR read 0, and LOCK and AIRCR answer a write without the key with a fixed value. In
    // the plain rows a clear bit is one the register drops: 0x6F7F for GPTMCTL leaves out bits 7,
    // 12 and 15. Offsets count from the start of the row's own model, so the PWM generator rows
    // add GEN0.
    const WriteMaskCase cases[] = {
        {"GPTMCFG", narrow_timer, GpTimer::CFG, 0x7},
        {"GPTMTAMR", narrow_timer, GpTimer::TAMR, 0xFFF},
        {"GPTMTBMR", wide_timer, GpTimer::TBMR, 0xFFF},
        {"GPTMCTL", narrow_timer, GpTimer::CTL, 0x6F7F},
        {"GPTMIMR", narrow_timer, GpTimer::IMR, 0x10F1F},
        {"GPTMTAPR (16/32-bit block)", narrow_timer, GpTimer::TAPR, 0xFF},
        {"GPTMTAPR (32/64-bit block)", wide_timer, GpTimer::TAPR, 0xFFFF},
        {"GPTMTBPMR (16/32-bit block)", narrow_timer, GpTimer::TBPMR, 0xFF},
        {"GPTMTBILR (16/32-bit block)", narrow_timer, GpTimer::TBILR, 0xFFFF},
        {"GPTMTBILR (32/64-bit block)", wide_timer, GpTimer::TBILR, 0xFFFFFFFF},
        {"WDTCTL", watchdog, Watchdog::CTL, 0x7},
        {"WDTTEST", watchdog, Watchdog::TEST, 0x100},
        {"PWMENABLE", pwm, Pwm::ENABLE, 0xFF},
        {"PWMINVERT", pwm, Pwm::INVERT, 0xFF},
        {"PWM0CTL", pwm, Pwm::GEN0 + Pwm::G_CTL, 0x7FFFF},
        {"PWM0LOAD", pwm, Pwm::GEN0 + Pwm::G_LOAD, 0xFFFF},
        {"PWM0CMPA", pwm, Pwm::GEN0 + Pwm::G_CMPA, 0xFFFF},
        {"PWM0CMPB", pwm, Pwm::GEN0 + Pwm::G_CMPB, 0xFFFF},
        {"PWM0GENA", pwm, Pwm::GEN0 + Pwm::G_GENA, 0xFFF},
        {"PWM0GENB", pwm, Pwm::GEN0 + Pwm::G_GENB, 0xFFF},
        {"UARTCTL", uart, Uart::CTL, 0xCFBF},
        {"UARTLCRH", uart, Uart::LCRH, 0xFF},
        {"UARTIM", uart, Uart::IM, 0x17F2},
        {"HIBRTCT", hibernation, Hibernation::RTCT, 0xFFFF},
        {"RESC", sysctl, Sysctl::RESC, 0x1003F},
        {"RCGC2", sysctl, Sysctl::RCGC2, 0x3F},
        {"GPIODIR", port_a, Gpio::DIR, 0xFF},
        {"GPIOIS", port_a, Gpio::IS, 0xFF},
        {"GPIOIBE", port_a, Gpio::IBE, 0xFF},
        {"GPIOIEV", port_a, Gpio::IEV, 0xFF},
        {"GPIOIM", port_a, Gpio::IM, 0xFF},
        {"GPIORIS (read-only)", port_a, Gpio::RIS, 0},
        {"GPIOICR (write-only)", port_a, Gpio::ICR, 0},
        {"GPIOAFSEL", port_a, Gpio::AFSEL, 0xFF},
        {"GPIOAFSEL (PF0 uncommitted)", port_f, Gpio::AFSEL, 0xFE},
        {"GPIODR2R", port_a, Gpio::DR2R, 0xFF},
        {"GPIODR4R", port_a, Gpio::DR4R, 0xFF},
        {"GPIODR8R", port_a, Gpio::DR8R, 0xFF},
        {"GPIOODR", port_a, Gpio::ODR, 0xFF},
        {"GPIOPUR", port_a, Gpio::PUR, 0xFF},
        {"GPIOPDR", port_a, Gpio::PDR, 0xFF},
        {"GPIOPDR (PF0 uncommitted)", port_f, Gpio::PDR, 0xFE},
        {"GPIOSLR", port_a, Gpio::SLR, 0xFF},
        {"GPIODEN", port_a, Gpio::DEN, 0xFF},
        {"GPIODEN (PF0 uncommitted)", port_f, Gpio::DEN, 0xFE},
        {"GPIOLOCK (all ones is not the key)", port_a, Gpio::LOCK, 1},
        {"GPIOCR (locked)", port_f, Gpio::CR, 0xFE},
        {"GPIOAMSEL", port_a, Gpio::AMSEL, 0xFF},
        {"GPIOPCTL", port_a, Gpio::PCTL, 0xFFFFFFFF},
        {"GPIOADCCTL", port_a, Gpio::ADCCTL, 0xFF},
        {"GPIODMACTL", port_a, Gpio::DMACTL, 0xFF},
        {"SYST_RVR", nvic, Nvic::SYST_RVR, 0xFFFFFF},
        {"VTOR", nvic, Nvic::VTOR, 0xFFFFFC00},
        {"AIRCR (all ones is not the key)", nvic, Nvic::AIRCR, 0xFA050000},
        {"SCR", nvic, Nvic::SCR, 0x16},
        {"CCR", nvic, Nvic::CCR, 0x31B},
        {"SHCSR (nothing active or pended)", nvic, Nvic::SHCSR, 0x70000},
        {"CPACR", nvic, Nvic::CPACR, 0xF00000},
        {"FPCCR", nvic, Nvic::FPCCR, 0xC0000000},
        {"FPCAR", nvic, Nvic::FPCAR, 0xFFFFFFF8},
        {"FPDSCR", nvic, Nvic::FPDSCR, 0x07C00000},
    };
    for (const WriteMaskCase& c : cases) {
        // A new fixture for each row keeps one write from affecting the next, since all ones also
        // sets enable bits. It is declared before the model so that it is destroyed after it;
        // swapping the two lines would leave a GPIO port outliving its system control.
        MaskFixture f;
        const auto model = c.model(f);
        // The clock is not moved between the write and the read, so a timer or watchdog enabled by
        // its row gets no time to run.
        model->write(c.offset, 0xFFFFFFFF, 4);
        // Equality catches an error either way: a TAMR field one bit too wide would read 0x1FFF
        // and a missing top bit 0x7FF, where 0xFFF is due. EXPECT lets the remaining rows run
        // after a mismatch, and the name tells which row failed.
        EXPECT_EQ(model->read(c.offset, 4), c.kept) << c.name;
    }
}

}  // namespace
}  // namespace vboard
