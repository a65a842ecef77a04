// A register keeps, of a write of all ones, exactly the bits the data sheet gives it: the union
// of the fields each model declares. A field declared at the wrong place or width shows here.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "chip/gp_timer.hpp"
#include "chip/hibernation.hpp"
#include "chip/pwm.hpp"
#include "chip/sysctl.hpp"
#include "chip/uart.hpp"
#include "chip/watchdog.hpp"
#include "model_fixture.hpp"

namespace vboard {
namespace {

struct WriteMaskCase {
    const char* name;
    std::function<std::unique_ptr<Device>(testing::ModelFixture&)> model;
    std::uint32_t offset;
    std::uint32_t kept;  // what reads back after writing 0xFFFFFFFF
};

std::unique_ptr<Device> narrow_timer(testing::ModelFixture& f) {
    return std::make_unique<GpTimer>(GpTimer::Width::Narrow, 1, f.clock, f.irq);
}
std::unique_ptr<Device> wide_timer(testing::ModelFixture& f) {
    return std::make_unique<GpTimer>(GpTimer::Width::Wide, 0, f.clock, f.irq);
}
std::unique_ptr<Device> watchdog(testing::ModelFixture& f) { return std::make_unique<Watchdog>(f.clock, f.irq); }
std::unique_ptr<Device> pwm(testing::ModelFixture& f) { return std::make_unique<Pwm>(f.clock); }
std::unique_ptr<Device> uart(testing::ModelFixture& f) { return std::make_unique<Uart>(0, f.clock, f.irq); }
std::unique_ptr<Device> hibernation(testing::ModelFixture& f) { return std::make_unique<Hibernation>(f.clock); }
std::unique_ptr<Device> sysctl(testing::ModelFixture&) { return std::make_unique<Sysctl>(); }

TEST(RegisterWriteMasks, EachRegisterKeepsTheBitsOfItsFields) {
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
    };
    for (const WriteMaskCase& c : cases) {
        testing::ModelFixture f;
        const auto model = c.model(f);
        model->write(c.offset, 0xFFFFFFFF, 4);
        EXPECT_EQ(model->read(c.offset, 4), c.kept) << c.name;
    }
}

}  // namespace
}  // namespace vboard
