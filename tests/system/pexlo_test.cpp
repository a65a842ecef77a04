// Pexlo on the virtual board: the colour the buttons choose, the 500 ms on / 500 ms off blink,
// when a change of the buttons shows, and delayMs's own edge cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/pexlo_board.hpp"
#include "board_images.hpp"
#include "cpu/cores.hpp"

namespace {

using namespace vboard;
using sudora_test::image_path;

struct Change {
    double t;
    std::string colour;
};

std::vector<Change> led_changes(const PexloBoard& board) {
    std::vector<Change> v;
    for (const auto& e : const_cast<PexloBoard&>(board).events().of_type("led"))
        v.push_back({e.seconds(), e.fields["colour"].get<std::string>()});
    return v;
}

// delayMs runs its passes ten to a turn: 48 NOPs, SUBS, BNE, 318 turns a millisecond. That is 50
// cycles a turn on a core that counts one cycle per instruction (Unicorn) and 51 on the
// Cortex-M4 timings of our own core (a taken branch costs 2), so the time base is 51/50 of a
// millisecond there.
double delay_scale(const std::string& core) { return core == "m4" ? 51.0 / 50.0 : 1.0; }

class PexloTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!sudora_test::image_exists(sudora_test::kPexlo)) GTEST_SKIP() << "Pexlo image not built";
        board_ = std::make_unique<PexloBoard>(BoardOptions{.core = GetParam()});
        board_->load_elf(image_path(sudora_test::kPexlo));
    }
    std::unique_ptr<PexloBoard> board_;
};

struct ColourCase {
    bool pf0, pf4;
    const char* colour;
};

TEST_P(PexloTest, ButtonsChooseTheColourOfA500msBlink) {
    const ColourCase cases[] = {
        {false, false, "red"}, {false, true, "blue"}, {true, false, "green"}, {true, true, "white"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colour);
        PexloBoard board(BoardOptions{.core = GetParam()});
        if (c.pf0) board.button_pf0().press();
        if (c.pf4) board.button_pf4().press();
        board.load_elf(image_path(sudora_test::kPexlo));
        const double k = delay_scale(GetParam());
        ASSERT_EQ(board.run_for_seconds(2.2 * k), StopReason::Limit);
        const auto ch = led_changes(board);
        // Lit at start-up, then off and on again every half second: 5 changes in 2.2 s.
        ASSERT_EQ(ch.size(), 5u);
        EXPECT_LT(ch[0].t, 0.001);
        for (std::size_t i = 0; i < ch.size(); ++i) {
            EXPECT_EQ(ch[i].colour, i % 2 == 0 ? c.colour : "off") << "change " << i;
            if (i > 0) {
                EXPECT_NEAR(ch[i].t - ch[i - 1].t, 0.5 * k, 0.025) << "change " << i;
            }
        }
        EXPECT_NEAR(ch[4].t - ch[0].t, 2.0 * k, 0.1);
        EXPECT_FALSE(board.fault());
    }
}

TEST_P(PexloTest, AChangeDuringTheLitHalfShowsInTheNextCycle) {
    PexloBoard& b = *board_;
    const double k = delay_scale(GetParam());  // times below are in half-periods of 0.5 s
    ASSERT_EQ(b.run_for_seconds(0.2 * k), StopReason::Limit);
    ASSERT_EQ(b.led().colour().name(), "red");
    b.button_pf4().press();  // during the lit half: the colour was chosen already
    ASSERT_EQ(b.run_for_seconds(0.2 * k), StopReason::Limit);
    EXPECT_EQ(b.led().colour().name(), "red");
    ASSERT_EQ(b.run_for_seconds(0.4 * k), StopReason::Limit);  // 0.8 s: dark half
    EXPECT_EQ(b.led().colour().name(), "off");
    ASSERT_EQ(b.run_for_seconds(0.4 * k), StopReason::Limit);  // 1.2 s: the next lit half
    EXPECT_EQ(b.led().colour().name(), "blue");
    b.button_pf4().release();  // again in the lit half
    ASSERT_EQ(b.run_for_seconds(0.2 * k), StopReason::Limit);
    EXPECT_EQ(b.led().colour().name(), "blue");
    ASSERT_EQ(b.run_for_seconds(0.8 * k), StopReason::Limit);  // 2.2 s
    EXPECT_EQ(b.led().colour().name(), "red");
}

TEST_P(PexloTest, DelayMsReturnsAtOnceForZeroAndNegativeCounts) {
    PexloBoard& b = *board_;
    ASSERT_TRUE(b.run_to("main"));
    const std::uint32_t one_ms = static_cast<std::uint32_t>(b.call("delayMs", {1}).cycles);
    EXPECT_NEAR(one_ms, 16000 * delay_scale(GetParam()), 800);  // the loop is the time base
    for (std::uint32_t n : {0u, 0xFFFFFFFFu, 0x80000000u, 0xFFFFFC18u /* -1000 */}) {
        SCOPED_TRACE(static_cast<std::int32_t>(n));
        EXPECT_LT(b.call("delayMs", {n}).cycles, 40u);
    }
    EXPECT_FALSE(b.fault());
}

TEST_P(PexloTest, TheSameInputsGiveTheSameCycleExactRun) {
    auto run_once = [&] {
        PexloBoard b(BoardOptions{.core = GetParam()});
        b.load_elf(image_path(sudora_test::kPexlo));
        b.clock().schedule_at(cycles_from_ms(300), [&b] { b.button_pf0().press(); });
        b.clock().schedule_at(cycles_from_ms(800), [&b] { b.button_pf4().press(); });
        b.clock().schedule_at(cycles_from_ms(1300), [&b] { b.button_pf0().release(); });
        b.run_for_seconds(1.6);
        std::vector<std::string> log;
        for (const auto& e : b.events().events()) log.push_back(e.to_json().dump());
        log.push_back("instructions " + std::to_string(b.cpu().instructions_retired()));
        return log;
    };
    const auto first = run_once();
    EXPECT_GT(first.size(), 6u);
    EXPECT_EQ(first, run_once());
}

INSTANTIATE_TEST_SUITE_P(Cores, PexloTest, ::testing::ValuesIn(core_names()));

}  // namespace
