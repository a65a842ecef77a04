#include <gtest/gtest.h>

#include <vector>

#include "chip/pwm.hpp"
#include "model_fixture.hpp"

namespace vboard {
namespace {

using testing::ModelFixture;

constexpr std::uint32_t kRccDiv64 = (1u << 20) | (0x7u << 17);

struct PwmTest : ModelFixture, ::testing::Test {
    std::uint32_t rcc = kRccDiv64;
    Pwm pwm{clock, {}, [this] { return rcc; }};
    struct Edge {
        Cycle at;
        bool level;
    };
    std::vector<Edge> edges;
    PwmTest() {
        pwm.on_output([this](int n, bool level) {
            if (n == 0) edges.push_back(Edge{clock.event_time(), level});
        });
    }
    // pwm_init's generator set-up: stopped, load 50, compare 25, high at load, low at CMPA down.
    void firmware_set_up() {
        pwm.write(Pwm::GEN0 + Pwm::G_CTL, 0, 4);
        pwm.write(Pwm::GEN0 + Pwm::G_LOAD, 50, 4);
        pwm.write(Pwm::GEN0 + Pwm::G_CMPA, 25, 4);
        pwm.write(Pwm::GEN0 + Pwm::G_GENA, 0x8C, 4);
    }
    void motor_on() {
        pwm.write(Pwm::GEN0 + Pwm::G_CTL, pwm.read(Pwm::GEN0 + Pwm::G_CTL, 4) | 1, 4);
        pwm.write(Pwm::ENABLE, 1, 4);
    }
};

TEST_F(PwmTest, FirmwareValuesGive204UsPeriodHigh100Us) {
    firmware_set_up();
    run_for(10'000);
    EXPECT_TRUE(edges.empty());  // configured, stopped, output disabled
    motor_on();
    run_for(cycles_from_ms(5));
    ASSERT_GE(edges.size(), 20u);
    for (std::size_t i = 2; i + 1 < edges.size(); i += 2) {
        ASSERT_TRUE(edges[i].level);
        ASSERT_FALSE(edges[i + 1].level);
        EXPECT_EQ(edges[i].at - edges[i - 2].at, cycles_from_us(204)) << i;   // 51 * 64 clocks
        EXPECT_EQ(edges[i + 1].at - edges[i].at, cycles_from_us(100)) << i;   // 25 * 64 clocks
    }
}

TEST_F(PwmTest, LateDispatchKeepsEveryEdgeOnItsDueCycle) {
    firmware_set_up();
    motor_on();
    const Cycle period = 51 * 64, high = 25 * 64;
    // A core reaches events at its instruction boundaries: here 1 to 13 cycles late, varying.
    for (Cycle step = 1; clock.now() < 200 * period + 10; step = step % 13 + 1) {
        clock.set_now(clock.now() + step);
        clock.run_due();
    }
    // 200 whole periods: every edge carries the cycle it fell due, however late it was run.
    std::size_t rises = 0;
    for (const auto& e : edges) {
        const Cycle due = Cycle(rises) * period;
        if (e.level) {
            EXPECT_EQ(e.at, due) << "rise " << rises;
            ++rises;
        } else {
            EXPECT_EQ(e.at, due - period + high) << "fall after rise " << rises - 1;
        }
    }
    EXPECT_EQ(rises, 201u);
}

// The counter's zero does nothing with the firmware's set-up; given an action in the middle of a
// period, it acts at that period's zero already, never at one that has passed.
TEST_F(PwmTest, AnActionGivenInThePeriodTakesEffectAtItsNextPointOnly) {
    firmware_set_up();
    motor_on();
    const Cycle period = 51 * 64, clock_len = 64;
    const Cycle start = 10 * period;
    struct Case {
        Cycle write_at;       // from the start of the period
        std::uint32_t gena;  // written then
        std::vector<std::pair<Cycle, bool>> edges;  // after the rise that starts the period
    };
    const Case cases[] = {
        // Zero drives high: the fall at CMPA, then the rise at zero (count 0 is t = 50).
        {30 * clock_len, 0x8C | 0x3, {{25 * clock_len, false}, {50 * clock_len, true}}},
        // The same write once the zero has passed: nothing more in this period.
        {50 * clock_len + 5, 0x8C | 0x3, {{25 * clock_len, false}}},
        // CMPA down's action taken away before it comes: the output stays high.
        {10 * clock_len, 0x0C, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write_at);
        pwm.write(Pwm::GEN0 + Pwm::G_GENA, 0x8C, 4);
        const Cycle begin = clock.now() + period - clock.now() % period + start;  // a period's start
        run_to(begin);
        ASSERT_TRUE(pwm.output(0)) << "high from the period's start";
        edges.clear();
        run_to(begin + c.write_at);
        pwm.write(Pwm::GEN0 + Pwm::G_GENA, c.gena, 4);
        run_to(begin + period - 1);
        std::vector<std::pair<Cycle, bool>> seen;
        for (const auto& e : edges) seen.emplace_back(e.at - begin, e.level);
        EXPECT_EQ(seen, c.edges);
        pwm.write(Pwm::GEN0 + Pwm::G_GENA, 0x8C, 4);
        run_for(2 * period);
    }
}

TEST_F(PwmTest, DividerFollowsRcc) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0x078E3AD1, 1},          // reset value: USEPWMDIV clear
        {(1u << 20), 2},          // PWMDIV 0
        {(1u << 20) | (3u << 17), 16},
        {(1u << 20) | (4u << 17), 32},
        {(1u << 20) | (5u << 17), 64},
        {(1u << 20) | (6u << 17), 64},
        {kRccDiv64, 64},
    };
    for (const auto& [value, div] : cases) {
        rcc = value;
        EXPECT_EQ(pwm.divider(), div) << std::hex << value;
    }
}

TEST_F(PwmTest, OutputDisableHoldsThePinLowWhileTheGeneratorRuns) {
    firmware_set_up();
    pwm.write(Pwm::GEN0 + Pwm::G_CTL, 1, 4);
    run_for(1'000);  // inside the high part of the first period
    EXPECT_FALSE(pwm.output(0));
    EXPECT_TRUE(edges.empty());
    pwm.write(Pwm::ENABLE, 1, 4);
    EXPECT_TRUE(pwm.output(0));  // the generator's level appears at once
    pwm.write(Pwm::ENABLE, 0, 4);
    EXPECT_FALSE(pwm.output(0));
    pwm.write(Pwm::INVERT, 1, 4);
    EXPECT_TRUE(pwm.output(0));
}

TEST_F(PwmTest, CompareWriteWhileRunningTakesEffectNextPeriod) {
    firmware_set_up();
    motor_on();
    run_for(10 * 64);
    pwm.write(Pwm::GEN0 + Pwm::G_CMPA, 40, 4);  // would fall at t = 10 if taken at once
    run_for(cycles_from_us(204) * 2 - 10 * 64 + 1);
    ASSERT_GE(edges.size(), 4u);
    EXPECT_EQ(edges[1].at - edges[0].at, 25u * 64);  // this period: still 25 clocks high
    EXPECT_EQ(edges[3].at - edges[2].at, 10u * 64);  // next period: 50 - 40
}

TEST_F(PwmTest, CountRunsDownAndFreezesWhenStopped) {
    firmware_set_up();
    motor_on();
    EXPECT_EQ(pwm.read(Pwm::GEN0 + Pwm::G_COUNT, 4), 50u);
    run_for(64 * 20 + 5);
    EXPECT_EQ(pwm.read(Pwm::GEN0 + Pwm::G_COUNT, 4), 30u);
    const bool level = pwm.output(0);
    pwm.write(Pwm::GEN0 + Pwm::G_CTL, 0, 4);
    run_for(cycles_from_ms(1));
    EXPECT_EQ(pwm.read(Pwm::GEN0 + Pwm::G_COUNT, 4), 30u);
    EXPECT_EQ(pwm.output(0), level);
}

TEST_F(PwmTest, GeneratorBDrivesTheSecondOutputFromComparatorB) {
    rcc = 0;
    std::vector<Edge> b_edges;
    pwm.on_output([&](int n, bool level) {
        if (n == 1) b_edges.push_back(Edge{clock.now(), level});
    });
    pwm.write(Pwm::GEN0 + Pwm::G_LOAD, 99, 4);
    pwm.write(Pwm::GEN0 + Pwm::G_CMPB, 40, 4);
    pwm.write(Pwm::GEN0 + Pwm::G_GENB, (2u << 2) | (3u << 10), 4);  // low at load, high at CMPB down
    pwm.write(Pwm::ENABLE, 0x2, 4);
    pwm.write(Pwm::GEN0 + Pwm::G_CTL, 1, 4);
    run_for(250);
    EXPECT_TRUE(edges.empty()) << "output A has no actions and is disabled";
    ASSERT_GE(b_edges.size(), 3u);
    EXPECT_EQ(b_edges[0].at, 59u);  // counter 99 - 59 = 40
    EXPECT_TRUE(b_edges[0].level);
    EXPECT_EQ(b_edges[1].at, 100u);  // reload, low
    EXPECT_EQ(b_edges[2].at, 159u);
}

TEST_F(PwmTest, UpDownModeIsCentreAligned) {
    rcc = 0;  // no divider
    pwm.write(Pwm::GEN0 + Pwm::G_LOAD, 100, 4);
    pwm.write(Pwm::GEN0 + Pwm::G_CMPA, 30, 4);
    pwm.write(Pwm::GEN0 + Pwm::G_GENA, (3u << 4) | (2u << 6), 4);  // high at CMPA up, low at CMPA down
    pwm.write(Pwm::ENABLE, 1, 4);
    pwm.write(Pwm::GEN0 + Pwm::G_CTL, 0x3, 4);
    run_for(450);
    ASSERT_GE(edges.size(), 4u);
    EXPECT_EQ(edges[0].at, 30u);
    EXPECT_EQ(edges[1].at, 170u);
    EXPECT_EQ(edges[2].at - edges[0].at, 200u);
}

}  // namespace
}  // namespace vboard
