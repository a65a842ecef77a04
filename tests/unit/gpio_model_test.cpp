// The GPIO model on its own pins: the address-masked data register, what reads return, pulls,
// edge and level interrupts with the port's line into the interrupt controller, alternate
// functions and the clock gate; the LED and button parts on top of it; SYSCTL's gates and PWM
// clock divider.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/gpio.hpp"
#include "chip/sysctl.hpp"
#include "core/bus.hpp"
#include "model_fixture.hpp"
#include "parts/push_button.hpp"
#include "parts/rgb_led.hpp"

namespace {

using namespace vboard;

// Bits 9 to 2 of a data register address are the pin mask, so 0x3FC (0xFF << 2) reaches all eight
// pins at once.
constexpr std::uint32_t kData = 0x3FC, kDir = 0x400, kIs = 0x404, kIbe = 0x408, kIev = 0x40C, kIm = 0x410,
                        kRis = 0x414, kMis = 0x418, kIcr = 0x41C, kAfsel = 0x420, kPur = 0x510, kPdr = 0x514,
                        kDen = 0x51C, kPctl = 0x52C;

// The ports take sysctl, pins and irq in their constructors, so the fixture base and sysctl have
// to be built before them; keep the member order. The tests call the ports directly, which
// bypasses the clock gate; only accesses through a Bus meet it.
struct PortRig : vboard::testing::ModelFixture {
    Sysctl sysctl{&log};
    Gpio f{Port::F, pins, sysctl, irq, &log};
    Gpio d{Port::D, pins, sysctl, irq, &log};
    PushButton pf0{PinId{Port::F, 0}, pins, clock, log};
    PushButton pf4{PinId{Port::F, 4}, pins, clock, log};

    // LED_SW_init's Port F set-up, without the unlock (tests that need PF0 do it).
    void buttons_and_led(std::uint32_t is = 0, std::uint32_t ibe = 0, std::uint32_t iev = 0) {
        // The key opens the commit register, and the commit has to come before the pull-up and
        // digital-enable writes: an uncommitted PF0 would ignore both and never read as a released
        // button.
        f.write(0x520, 0x4C4F434B, 4);
        f.write(0x524, 0x1F, 4);
        // 0x0E makes PF1 to PF3 outputs for the LED; 0x11 is PF0 and PF4, the button inputs, which
        // idle high through their pull-ups.
        f.write(kDir, 0x0E, 4);
        f.write(kPur, 0x11, 4);
        f.write(kDen, 0x1F, 4);
        f.write(kIs, is, 4);
        f.write(kIbe, ibe, 4);
        f.write(kIev, iev, 4);
        // Clears whatever the set-up itself may have flagged before the mask opens, so that a
        // stale edge cannot raise the line.
        f.write(kIcr, 0x11, 4);
        f.write(kIm, 0x11, 4);
    }
    bool line() const { return irq.level(30); }
};

TEST(GpioModel, DataRegisterUsesTheAddressMask) {
    PortRig r;
    r.f.write(kDir, 0xFF, 4);
    r.f.write(kDen, 0xFE, 4);  // PF0 is not committed: its DEN stays 0
    r.f.write(kData, 0xFF, 4);
    EXPECT_EQ(r.f.data_latch(), 0xFF);
    // The offset 0x08 carries mask 0x02, so the zero lands on bit 1 alone: 0xFF becomes 0xFD.
    r.f.write(0x02 << 2, 0x00, 4);  // mask 0x02: only PF1 changes
    EXPECT_EQ(r.f.data_latch(), 0xFD);
    // Mask 0x06 over the latch 0xFD leaves 0x04: PF2 is high, PF1 was just cleared.
    EXPECT_EQ(r.f.read(0x06 << 2, 4), 0x04u) << "a read returns only the masked bits";
    EXPECT_EQ(r.f.read(kData, 4), 0xFCu) << "PF0 is not digital: it reads 0";
    EXPECT_FALSE(r.pins.level({Port::F, 1}));
    EXPECT_TRUE(r.pins.level({Port::F, 2}));
}

TEST(GpioModel, ReadsGiveLatchesForOutputsAndLevelsForInputs) {
    PortRig r;
    r.buttons_and_led();
    EXPECT_EQ(r.f.read(kData, 4), 0x11u) << "pull-ups: no button pressed";
    r.pf4.press();
    EXPECT_EQ(r.f.read(kData, 4), 0x01u);
    r.pf0.press();
    EXPECT_EQ(r.f.read(kData, 4), 0x00u);
    // Both buttons are still held, so a read of 0x0E shows that bits 0 and 4 come from the pins
    // and not from the ones written here.
    r.f.write(kData, 0x0E | 0x11, 4);  // the input bits ignore the write
    EXPECT_EQ(r.f.read(kData, 4), 0x0Eu);
    EXPECT_TRUE(r.pins.level({Port::F, 3}));
    // A pull-down replaces the pull-up.
    r.pf0.release();
    r.f.write(kPdr, 0x01, 4);
    EXPECT_EQ(r.f.read(kPur, 4), 0x10u);
    EXPECT_EQ(r.f.read(kData, 4) & 0x01u, 0u);
}

// Each case gets its own rig, because a flag latched in one case would hide a missing edge in the
// next. An edge flag outlasts the release, while a level flag drops as soon as the pin goes back.
TEST(GpioModel, EdgeAndLevelInterrupts) {
    struct Step {
        bool press;               // press or release PF4
        std::uint8_t ris_after;   // PF4's RIS bit after the step (0 or 0x10)
    };
    const struct {
        const char* name;
        std::uint32_t is, ibe, iev;
        std::vector<Step> steps;
        // False for the level case: its last step leaves PF4 pressed, so the condition still holds
        // and the flag is set again after the clear.
        bool icr_clears;
    } cases[] = {
        {"falling_edge_is_a_press", 0, 0, 0, {{true, 0x10}, {false, 0x10}}, true},
        {"rising_edge_is_a_release", 0, 0, 0x10, {{true, 0}, {false, 0x10}}, true},
        {"both_edges", 0, 0x10, 0, {{true, 0x10}}, true},
        {"low_level_follows_the_pin", 0x10, 0, 0, {{true, 0x10}, {false, 0}, {true, 0x10}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortRig r;
        r.buttons_and_led(c.is, c.ibe, c.iev);
        for (const auto& s : c.steps) {
            s.press ? r.pf4.press() : r.pf4.release();
            EXPECT_EQ(r.f.read(kRis, 4) & 0x10u, s.ris_after);
            EXPECT_EQ(r.line(), s.ris_after != 0) << "the NVIC line follows MIS";
        }
        r.f.write(kIcr, 0x10, 4);
        if (c.icr_clears) {
            EXPECT_EQ(r.f.read(kRis, 4), 0u);
            EXPECT_FALSE(r.line());
        } else {
            EXPECT_EQ(r.f.read(kRis, 4) & 0x10u, 0x10u) << "a level stays while the pin holds it";
        }
    }
}

TEST(GpioModel, MaskedStatusAndTwoPressesInOneInterrupt) {
    PortRig r;
    r.buttons_and_led();
    r.f.write(kIm, 0x01, 4);  // only PF0 passes
    r.pf4.press();
    EXPECT_EQ(r.f.read(kRis, 4), 0x10u);
    EXPECT_EQ(r.f.read(kMis, 4), 0x00u);
    EXPECT_FALSE(r.line());
    r.f.write(kIm, 0x11, 4);
    EXPECT_TRUE(r.line()) << "unmasking a flagged pin raises the line";
    r.pf0.press();
    EXPECT_EQ(r.f.read(kMis, 4), 0x11u);
    // Counts the low-to-high changes of the interrupt input. The second press finds the line
    // already high and adds none, so a handler has to look at both bits of MIS instead of
    // expecting one interrupt per press.
    const auto rises = std::count_if(r.irq.changes().begin(), r.irq.changes().end(), [](const auto& ch) { return ch.level; });
    EXPECT_EQ(rises, 1);
    r.f.write(kIcr, 0x11, 4);
    EXPECT_FALSE(r.line());
}

// The pin is already low when falling-edge detection is armed, so there is no edge to catch. The
// release is a rising edge, which this set-up ignores.
TEST(GpioModel, AButtonHeldBeforeArmingRaisesNothingUntilTheNextPress) {
    PortRig r;
    r.pf4.press();
    r.buttons_and_led();
    EXPECT_EQ(r.f.read(kRis, 4), 0u);
    EXPECT_FALSE(r.line());
    r.pf4.release();
    EXPECT_FALSE(r.line());
    r.pf4.press();
    EXPECT_TRUE(r.line());
}

TEST(GpioModel, AlternateFunctionDrivesThePinThroughPctl) {
    PortRig r;
    r.d.write(kAfsel, 0x01, 4);
    // PCTL holds four bits per pin, so 0x5 selects function 5 for pin 0. It takes effect only
    // while AFSEL hands the pin over.
    r.d.write(kPctl, 0x5, 4);
    r.d.write(kDen, 0x01, 4);
    EXPECT_TRUE(r.d.routed(0, 5));
    EXPECT_FALSE(r.d.routed(0, 1));
    r.d.set_alternate_output(0, 5, Drive::High);
    EXPECT_TRUE(r.pins.level({Port::D, 0}));
    r.d.set_alternate_output(0, 5, Drive::Low);
    EXPECT_FALSE(r.pins.level({Port::D, 0}));
    // Driven high again first, so that the low level after the switch can only come from the
    // changed routing.
    r.d.set_alternate_output(0, 5, Drive::High);
    r.d.write(kPctl, 0x1, 4);  // another function, which nothing drives
    EXPECT_FALSE(r.pins.level({Port::D, 0}));
    // Function 5 is restored before AFSEL is cleared, so AFSEL alone accounts for the pin going
    // low.
    r.d.write(kPctl, 0x5, 4);
    r.d.write(kAfsel, 0x00, 4);  // back to GPIO: an input, not driven
    EXPECT_FALSE(r.pins.level({Port::D, 0}));
}

TEST(GpioModel, ThePortAnswersOnlyWithItsClockGateOn) {
    PortRig r;
    Bus bus;
    bus.map(gpio_base(Port::F), kGpioSize, r.f);
    bus.map(kSysctlBase, kSysctlSize, r.sysctl);
    std::uint32_t v = 0;
    EXPECT_EQ(bus.read(gpio_base(Port::F) + kData, 4, v), AccessResult::Gated);
    EXPECT_EQ(bus.last_fault().device, "GPIOF");
    // Bit 5 is port F, counting from port A at bit 0.
    ASSERT_EQ(bus.write(kSysctlBase + 0x108, 4, 0x20), AccessResult::Ok);  // RCGC2
    EXPECT_EQ(bus.read(gpio_base(Port::F) + kData, 4, v), AccessResult::Ok);
    ASSERT_EQ(bus.read(kSysctlBase + 0x608, 4, v), AccessResult::Ok);
    EXPECT_EQ(v, 0x20u) << "RCGC2 and RCGCGPIO are one set of gates";
    ASSERT_EQ(bus.write(kSysctlBase + 0x608, 4, 0x00), AccessResult::Ok);
    EXPECT_EQ(bus.read(gpio_base(Port::F) + kData, 4, v), AccessResult::Gated);
}

TEST(SysctlModel, PwmClockDivisorFromRcc) {
    Sysctl s;
    EXPECT_EQ(s.pwm_clock_divisor(), 1u) << "reset: USEPWMDIV off";
    const unsigned expect[8] = {2, 4, 8, 16, 32, 64, 64, 64};
    for (unsigned code = 0; code < 8; ++code) {
        // Clears bits 17 to 20, then sets the enable (bit 20) and the three-bit code. The divisor
        // is 2 to the power code + 1, capped at 64: code 2 gives 8, codes 5 to 7 all give 64.
        s.write(0x060, (s.rcc() & ~(0xFu << 17)) | (1u << 20) | (code << 17), 4);
        EXPECT_EQ(s.pwm_clock_divisor(), expect[code]) << "PWMDIV " << code;
    }
    EXPECT_EQ(s.rcc() & 0x3FF0u, 0x078E3AD1u & 0x3FF0u) << "the other RCC fields stay";
}

TEST(RgbLed, OneEventPerRegisterWriteWithTheSettledColour) {
    PortRig r;
    RgbLed led{r.pins, r.clock, r.log};
    r.buttons_and_led();
    r.f.write(kData, 0x0E, 4);  // three pins in one write
    // The LED reports its colour only when the due clock events run, so writes made before this
    // call merge into one event.
    r.clock.run_due();
    r.f.write(kData, 0x00, 4);
    r.clock.run_due();
    r.f.write(kData, 0x08, 4);
    // The colour has returned to the "off" already reported by the time the events run, so no
    // third entry appears.
    r.f.write(kData, 0x00, 4);  // on and off within one cycle: nothing visible
    r.clock.run_due();
    std::vector<std::string> colours;
    for (const auto& e : r.log.of_type("led")) colours.push_back(e.fields["colour"]);
    EXPECT_EQ(colours, (std::vector<std::string>{"white", "off"}));
    const struct {
        std::uint32_t data;
        const char* name;
    } names[] = {{0x02, "red"}, {0x04, "blue"}, {0x08, "green"}, {0x0A, "yellow"}, {0x06, "magenta"}, {0x0C, "cyan"}};
    // Bit 1 is red, bit 2 blue and bit 3 green, and set bits mix: 0x0A is red plus green, hence
    // yellow.
    for (const auto& n : names) {
        r.f.write(kData, n.data, 4);
        r.clock.run_due();
        EXPECT_EQ(led.colour().name(), n.name);
    }
}

TEST(PushButton, PressAndReleaseAreEventsAndLevels) {
    PortRig r;
    r.buttons_and_led();
    r.pf0.press();
    r.pf0.press();  // already held: nothing new
    r.pf0.release();
    const auto ev = r.log.of_type("button");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].fields["button"], "PF0");
    EXPECT_EQ(ev[0].fields["pressed"], true);
    EXPECT_EQ(ev[1].fields["pressed"], false);
    // The released button stops pulling the pin low, and the pull-up enabled in the set-up brings
    // it high again.
    EXPECT_TRUE(r.pins.level({Port::F, 0}));
}

}  // namespace
