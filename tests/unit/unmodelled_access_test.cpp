// Every chip model reports a read or write at an offset it does not model, once per offset, on
// standard error and as an "unmodelled" event, and answers the read with 0.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "armv7m/nvic.hpp"
#include "chip/gp_timer.hpp"
#include "chip/gpio.hpp"
#include "chip/hibernation.hpp"
#include "chip/sysctl.hpp"
#include "chip/tm4c123.hpp"
#include "chip/uart.hpp"
#include "chip/watchdog.hpp"
#include "core/event_log.hpp"

namespace {

using vboard::Device;

// One row drives the whole test: the model is accessed by offset alone, while the reported address
// is expected to be base plus offset, so both are kept. The model is picked by a function because
// the rows are built before the fixture's chip exists.
struct UnmodelledCase {
    const char* device;
    std::uint32_t base;
    std::uint32_t offset;  // a register the model does not have
    std::function<Device&(vboard::Tm4c123&)> model;
};

class UnmodelledAccess : public ::testing::TestWithParam<UnmodelledCase> {
protected:
    // The clock comes first because members are initialised in declaration order and the other
    // three are constructed from it. GoogleTest builds a new fixture for each row, so each starts
    // with its own chip and event log.
    vboard::Scheduler clock;
    vboard::Pins pins{clock};
    vboard::EventLog events{clock};
    vboard::Tm4c123 chip{clock, pins, events, "m4"};
};

TEST_P(UnmodelledAccess, IsReportedOncePerOffsetOnStandardErrorAndInTheEventLog) {
    const UnmodelledCase& c = GetParam();
    Device& model = c.model(chip);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(model.read(c.offset, 4), 0u);
    model.write(c.offset, 0x12345678, 4);  // the same offset again: said once
    EXPECT_EQ(model.read(c.offset, 4), 0u);
    // A row's offset must be followed by another unmodelled word, or this write would give no
    // second event.
    model.write(c.offset + 4, 1, 4);  // the next offset: said again, as a write
    const std::string err = ::testing::internal::GetCapturedStderr();

    const auto seen = events.of_type("unmodelled");
    // Four accesses, two events. This is an ASSERT because the lines below index both entries.
    ASSERT_EQ(seen.size(), 2u) << err;
    EXPECT_EQ(seen[0].fields["device"], c.device);
    EXPECT_EQ(seen[0].fields["address"], c.base + c.offset);
    EXPECT_EQ(seen[0].fields["write"], false);
    EXPECT_EQ(seen[1].fields["address"], c.base + c.offset + 4);
    EXPECT_EQ(seen[1].fields["write"], true);
    char address[16];
    // The text is "0x" and eight upper-case digits, so with its terminator it takes 11 of the 16
    // bytes.
    std::snprintf(address, sizeof address, "0x%08X", c.base + c.offset);
    EXPECT_NE(err.find(std::string(c.device) + ": read at " + address), std::string::npos) << err;
    // The write to the first offset must leave no message, since the read before it already used
    // up that offset's one report.
    EXPECT_EQ(err.find(std::string(c.device) + ": write at " + address), std::string::npos) << err;
}

// The device string also becomes the test's name, so it must be unique among the rows and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ChipModels, UnmodelledAccess,
    ::testing::Values(
        UnmodelledCase{"UART0", vboard::Uart::kBase0, 0x008, [](vboard::Tm4c123& c) -> Device& { return c.uart(0); }},
        UnmodelledCase{"UART5", vboard::Uart::base_of(5), 0x100, [](vboard::Tm4c123& c) -> Device& { return c.uart(5); }},
        UnmodelledCase{"WDT0", vboard::Watchdog::kBase0, 0x020, [](vboard::Tm4c123& c) -> Device& { return c.watchdog(); }},
        UnmodelledCase{"HIB", vboard::Hibernation::kBase, 0x100, [](vboard::Tm4c123& c) -> Device& { return c.hibernation(); }},
        UnmodelledCase{"TIMER1", vboard::GpTimer::base_of(vboard::GpTimer::Width::Narrow, 1), 0x200,
                       [](vboard::Tm4c123& c) -> Device& { return c.timer(1); }},
        UnmodelledCase{"WTIMER0", vboard::GpTimer::base_of(vboard::GpTimer::Width::Wide, 0), 0x200,
                       [](vboard::Tm4c123& c) -> Device& { return c.wide_timer(0); }},
        UnmodelledCase{"GPIOF", vboard::gpio_base(vboard::Port::F), 0x600,
                       [](vboard::Tm4c123& c) -> Device& { return c.gpio(vboard::Port::F); }},
        UnmodelledCase{"SYSCTL", vboard::kSysctlBase, 0x800, [](vboard::Tm4c123& c) -> Device& { return c.sysctl(); }},
        UnmodelledCase{"NVIC", vboard::kScsBase, 0xD90, [](vboard::Tm4c123& c) -> Device& { return c.nvic(); }}),
    [](const ::testing::TestParamInfo<UnmodelledCase>& i) { return std::string(i.param.device); });

}  // namespace
