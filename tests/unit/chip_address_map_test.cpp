// The chip's address map as the README's table of peripherals gives it: each modelled
// peripheral answers at its base once its clock gate is on, and the peripherals that are not
// modelled are unmapped, so that firmware touching one stops with a bus fault instead of reading
// made-up values.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "chip/tm4c123.hpp"
#include "core/event_log.hpp"
#include "core/pins.hpp"

namespace vboard {
namespace {

struct MappedCase {
    const char* name;
    std::uint32_t base;
    std::uint32_t gate_register;  // SYSCTL offset of the run-mode gate, 0 for none
    std::uint32_t gate_bit;
};

TEST(ChipAddressMap, ModelledPeripheralsAnswerAndTheOthersAreUnmapped) {
    Scheduler clock;
    Pins pins{clock};
    EventLog events{clock};
    Tm4c123 chip{clock, pins, events, "m4"};
    Bus& bus = chip.bus();
    constexpr std::uint32_t kSysctl = 0x400FE000;
    const std::vector<MappedCase> modelled = {
        {"system control", kSysctl, 0, 0},        {"NVIC", 0xE000E100, 0, 0},
        {"WDT0", 0x40000000, 0x600, 0},          {"GPIO A", 0x40004000, 0x608, 0},
        {"GPIO F", 0x40025000, 0x608, 5},         {"UART0", 0x4000C000, 0x618, 0},
        {"UART7", 0x40013000, 0x618, 7},          {"PWM1", 0x40029000, 0x640, 1},
        {"TIMER0", 0x40030000, 0x604, 0},         {"TIMER5", 0x40035000, 0x604, 5},
        {"WTIMER0", 0x40036000, 0x65C, 0},        {"WTIMER5", 0x4004F000, 0x65C, 5},
        {"hibernation", 0x400FC000, 0x614, 0},
    };
    for (const auto& c : modelled) {
        SCOPED_TRACE(c.name);
        if (c.gate_register != 0) {
            std::uint32_t gates = 0;
            ASSERT_EQ(bus.read(kSysctl + c.gate_register, 4, gates), AccessResult::Ok);
            ASSERT_EQ(bus.write(kSysctl + c.gate_register, 4, gates | (1u << c.gate_bit)), AccessResult::Ok);
        }
        std::uint32_t value = 0;
        EXPECT_EQ(bus.read(c.base, 4, value), AccessResult::Ok);
    }
    const std::vector<std::pair<const char*, std::uint32_t>> unmapped = {
        {"WDT1", 0x40001000},  {"SSI0", 0x40008000}, {"I2C0", 0x40020000},     {"PWM0", 0x40028000},
        {"QEI0", 0x4002C000},  {"ADC0", 0x40038000}, {"ADC1", 0x40039000},     {"CAN0", 0x40040000},
        {"USB", 0x40050000},   {"GPIO A on AHB", 0x40058000}, {"EEPROM", 0x400AF000},
        {"flash controller", 0x400FD000}, {"uDMA", 0x400FF000},
    };
    for (const auto& [name, base] : unmapped) {
        SCOPED_TRACE(name);
        std::uint32_t value = 0;
        EXPECT_EQ(bus.read(base, 4, value), AccessResult::Unmapped);
        EXPECT_EQ(bus.write(base, 4, 1), AccessResult::Unmapped);
    }
}

}  // namespace
}  // namespace vboard
