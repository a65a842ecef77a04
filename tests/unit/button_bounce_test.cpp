// Contact bounce of the push-button part, its text forms (board option and script), and the
// injected-fault plan's text form.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "board/fault_injection.hpp"
#include "board/script.hpp"
#include "model_fixture.hpp"
#include "parts/push_button.hpp"

namespace vboard {
namespace {


// The pin's level changes (true = high, contact open) after `start`, with their cycles.
struct Edge {
    // Counted from the moment just before the action, and taken at the first 100-cycle sample that
    // sees the new level, so it may be later than the real change but not earlier.
    Cycle at;
    bool high;
};

// Finds edges by sampling the pin every 100 cycles rather than by hooking its changes, so two
// changes between samples would cancel out and go unseen; bounces must be spaced wider than that.
std::vector<Edge> edges_of(vboard::testing::ModelFixture& f, PinId pin, const std::function<void()>& act, Cycle over) {
    std::vector<Edge> out;
    // Read before the action, so a level it changes at once is recorded by the first sample as an
    // edge at 0.
    bool last = f.pins.level(pin);
    const Cycle start = f.clock.now();
    act();
    for (Cycle c = 0; c <= over; c += 100) {
        f.run_to(start + c);
        const bool now = f.pins.level(pin);
        if (now != last) out.push_back(Edge{f.clock.now() - start, now});
        last = now;
    }
    return out;
}

TEST(ButtonBounce, PressAndReleaseBounceTheirCountAndSettle) {
    const PinId pin{Port::F, 4};
    for (int n : {0, 1, 2, 3}) {
        vboard::testing::ModelFixture f;
        // The pull-up makes an open contact read high; a press then shows as a falling edge.
        f.pins.set_pull(pin, Drive::High);
        PushButton b{pin, f.pins, f.clock, f.log};
        const ContactBounce bounce{n, 8000};
        const auto press = edges_of(f, pin, [&] { b.press(bounce); }, 20000);
        // One closing, plus an opening and a closing for each bounce: 3 bounces give 7 edges, 4 of
        // them falling. The odd total leaves the pin at the opposite level from where it began.
        ASSERT_EQ(press.size(), 1u + 2u * n) << n << " bounces on press";
        EXPECT_EQ(press.front().at, 0u);
        EXPECT_FALSE(press.back().high) << "settles closed";
        int falling = 0;
        for (const auto& e : press) falling += e.high ? 0 : 1;
        EXPECT_EQ(falling, n + 1) << "each bounce closes the contact once more";
        EXPECT_TRUE(b.pressed());
        const auto release = edges_of(f, pin, [&] { b.release(bounce); }, 20000);
        ASSERT_EQ(release.size(), 1u + 2u * n) << n << " bounces on release";
        EXPECT_TRUE(release.back().high) << "settles open";
        // Without bounces the single edge comes at once, so there is no span to check.
        if (n > 0) {
            EXPECT_LE(release.back().at, 8000u);
        }
    }
}

TEST(ButtonBounce, TheButtonsOwnBounceAndACutShortBounce) {
    const PinId pin{Port::F, 0};
    vboard::testing::ModelFixture f;
    f.pins.set_pull(pin, Drive::High);
    PushButton b{pin, f.pins, f.clock, f.log};
    b.set_bounce(ContactBounce{2, 4000});
    b.press();
    f.run_for(1000);  // within the bounce (changes at 1000, 2000, 3000, 4000)
    EXPECT_TRUE(f.pins.level(pin)) << "sprung open at 1000";
    b.release();
    f.run_for(1);
    EXPECT_TRUE(f.pins.level(pin));
    f.run_for(20000);
    EXPECT_TRUE(f.pins.level(pin)) << "the press's remaining bounce was cut off by the release";
    // One event for each call, not for each contact change. The press was given no bounce of its
    // own, so its count of 2 comes from set_bounce.
    const auto ev = f.log.of_type("button");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].fields["bounces"], 2);
}

TEST(ButtonBounce, TextForms) {
    // A count alone gets the default span of 5 ms.
    EXPECT_EQ(parse_contact_bounce("3"), (ContactBounce{3, cycles_from_ms(5)}));
    EXPECT_EQ(parse_contact_bounce("4:2ms"), (ContactBounce{4, cycles_from_ms(2)}));
    for (const char* bad : {"", "x", "-1", "3:", "3:0", "3:fast", "1001"}) EXPECT_FALSE(parse_contact_bounce(bad)) << bad;

    std::istringstream good("1 press PF0 bounce 3\n1.1 release PF0 bounce 2 8ms\n2 press PF4\n");
    const auto actions = parse_script(good);
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].bounce, (ContactBounce{3, cycles_from_ms(5)}));
    EXPECT_EQ(actions[1].bounce, (ContactBounce{2, cycles_from_ms(8)}));
    // With no bounce word the field stays empty, which is distinct from a bounce of zero.
    EXPECT_FALSE(actions[2].bounce.has_value());
    for (const char* bad : {"1 press PF0 bounce\n", "1 press PF0 bounce x\n", "1 press PF0 bounce 2 0ms\n",
                            "1 press PF0 bounce 2 5ms more\n", "1 press PF0 wobble\n"}) {
        std::istringstream in(bad);
        EXPECT_THROW(parse_script(in), ScriptError) << bad;
    }
}

TEST(InjectedFaults, TextForm) {
    // Entries keep their order in the text, so f[0] to f[6] below follow it. A time after @ is in
    // seconds unless it carries a unit.
    const auto r = parse_injected_faults(
        "flash-bit=0x400:3; ram-stuck=g_buf+4:7:1@2.5; reg-stuck=r7:31:0; reg-stuck=lr:0:1/other_fn; clock=-2.5%@1500ms; "
        "clock=+8%; hang=Timer_main_handler@12");
    ASSERT_TRUE(r.plan) << r.error;
    const auto& f = r.plan->faults;
    ASSERT_EQ(f.size(), 7u);
    EXPECT_EQ(f[0].kind, InjectedFaultKind::FlashBit);
    EXPECT_EQ(f[0].where, "0x400");
    EXPECT_EQ(f[0].bit, 3);
    EXPECT_EQ(f[1].kind, InjectedFaultKind::RamStuck);
    EXPECT_EQ(f[1].where, "g_buf+4");
    EXPECT_EQ(f[1].level, 1);
    EXPECT_EQ(f[1].at, cycles_from_seconds(2.5));
    EXPECT_EQ(f[2].reg, 7);
    EXPECT_EQ(f[2].bit, 31);
    // The entry names no function after a slash, so this default is filled in.
    EXPECT_EQ(f[2].where, "selftest_cpu_registers");
    EXPECT_EQ(f[3].reg, 14);
    EXPECT_EQ(f[3].where, "other_fn");
    // One percent is 10,000 ppm, so -2.5% becomes -25000.
    EXPECT_EQ(f[4].ppm, -25000);
    EXPECT_EQ(f[4].at, cycles_from_ms(1500));
    EXPECT_EQ(f[5].ppm, 80000);
    EXPECT_EQ(f[6].kind, InjectedFaultKind::Hang);
    EXPECT_EQ(f[6].at, cycles_from_seconds(12));
    // Several sit just past a limit: register bit 32 is refused where 31 passed above, and flash
    // bit 8 lies outside a byte.
    for (const char* bad : {"", "flash-bit=0x400", "flash-bit=0x400:8", "ram-stuck=0x20000000:1:2", "reg-stuck=r13:0:1",
                            "reg-stuck=r1:32:1", "reg-stuck=r1:1:1@5", "clock=5", "clock=-100%", "hang=", "melt=1",
                            "hang=main@soon"}) {
        const auto b = parse_injected_faults(bad);
        // Unlike parse_script, which throws, a bad plan comes back empty with the reason in error.
        EXPECT_FALSE(b.plan) << bad;
        EXPECT_FALSE(b.error.empty()) << bad;
    }
}

}  // namespace
}  // namespace vboard
