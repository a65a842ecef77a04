// The main loop asks the modem link for its next due time only when the link has raised
// link_news or when the time it was last told has come. That is sound only if nothing makes
// the link due sooner without raising the flag: a modem byte, an upload tick, a request, a
// step. These runs drive the link the way the loop does, through the modem's answers, its
// faults and unsolicited lines, the upload timers and the run control's requests, and check
// after every event that a link without news is never due before the time it last gave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "controller_rig.hpp"
#include "interrupt_handlers.hpp"
#include "main.hpp"
#include "tick_clock.hpp"

namespace sudora::test {
namespace {

constexpr uint32_t kNever = 0xFFFFFFFFu;

// The loop's view of the link: when it last asked and what it was told.
class LoopView {
public:
    explicit LoopView(ControllerRig& rig) : rig_(rig) {}

    // One pass's share of the link, as the loop does it; returns whether the link stepped.
    bool pass() {
        check();
        const uint32_t now = tick_clock_ms();
        if (link_news == 0 && asked_ && now - asked_at_ < wait_) return false;
        link_news = 0;
        asked_ = true;
        asked_at_ = now;
        wait_ = modem_link_next_ms();
        if (wait_ != 0) return false;
        modem_link_step();
        return true;
    }

    // With no news, the link's own answer now must not fall before the due time it gave.
    void check() {
        ++checks_;
        if (!asked_ || link_news != 0) return;
        const uint32_t now = tick_clock_ms();
        const uint32_t left = modem_link_next_ms();
        if (left == kNever) return;  // later than anything told
        ASSERT_NE(wait_, kNever) << "due in " << left << " ms without news, after 'never' at " << asked_at_
                                 << " ms (now " << now << " ms, activity " << modem_activity << ", waiting "
                                 << link_waiting << ")";
        const int32_t early = static_cast<int32_t>((asked_at_ + wait_) - (now + left));
        ASSERT_LE(early, 0) << "due " << early << " ms before the time told at " << asked_at_ << " ms (wait "
                            << wait_ << ", now " << now << " ms, activity " << modem_activity << ", waiting "
                            << link_waiting << ")";
    }

    long checks() const { return checks_; }

private:
    ControllerRig& rig_;
    bool asked_ = false;
    uint32_t asked_at_ = 0;
    uint32_t wait_ = 0;
    long checks_ = 0;
};

// What an unruly modem may say between the answers the rig's modem gives.
const char* const kModemLines[] = {"OK\r\n",        "ERROR\r\n",     "> ",          "RDY\r\n",
                                   "SMS Ready\r\n", "DOWNLOAD\r\n",  "+CMGS: 7\r\n", "+HTTPACTION: 1,200,1\r\n",
                                   "RING\r\n",      "+CME ERROR: 3\r\n", "AT\r",     "\r\n"};
const char* const kTexts[] = {"Wash Start", "Wash Pause", "Wash Resume", "Wash Aborted", "Wash Complete"};

void run_session(uint32_t seed, int events) {
    ControllerRig rig;
    rig.start_up();
    LoopView loop(rig);
    std::mt19937 random(seed);
    const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    for (int i = 0; i < events; ++i) {
        switch (pick(16)) {
        case 0: Command_msg(recipient_command, kTexts[pick(5)]); break;
        case 1: state.run_state = 1; init_gprs(); break;
        case 2: state.run_state = 0; close_gprs(); break;
        case 3: Timer_10shandler(); break;
        case 4: Timer_0_8shandler(); break;
        case 5: Timer_1shandler(); break;
        case 6: rig.modem_says(kModemLines[pick(sizeof(kModemLines) / sizeof(kModemLines[0]))]); break;
        case 7: rig.modem_says(std::string(1, static_cast<char>(pick(256)))); break;
        case 8: rig.modem().silent = !rig.modem().silent; break;
        case 9: rig.advance((1 + pick(20000)) * kClocksPerMs); break;  // a long quiet spell
        default: break;  // most events are passes of the loop
        }
        ASSERT_NO_FATAL_FAILURE(loop.check());
        // The passes up to the next event, a tenth of a millisecond to a few apart.
        for (uint32_t p = 1 + pick(40); p > 0; --p) {
            ASSERT_NO_FATAL_FAILURE(loop.pass());
            console_drain();
            ASSERT_NO_FATAL_FAILURE(loop.check());
            rig.advance((1 + pick(30)) * kClocksPerMs / 10);
        }
    }
    EXPECT_GT(loop.checks(), events);
}

TEST(LinkNews, ALinkWithoutNewsIsNeverDueBeforeTheTimeItGave) {
    for (const uint32_t seed : {1u, 2u, 3u, 24u, 1000u, 65537u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_NO_FATAL_FAILURE(run_session(seed, 3000));
    }
}

// The wash's upload chain with a well-behaved modem: the ticks that start an upload and let its
// POST go are the only news between long waits.
TEST(LinkNews, AnUploadTickIsNewsToALinkThatWaitsForNothing) {
    ControllerRig rig;
    rig.start_up();
    LoopView loop(rig);
    state.run_state = 1;  // a wash whose body is the length the rig's modem takes
    state.mode = 2;
    state.time = 600;
    timer_n = 15;
    mode = 2;
    telemetry_step();
    init_gprs();
    for (int t = 0; t < 20000; ++t) {  // 2 s of passes: the bearer comes up
        ASSERT_NO_FATAL_FAILURE(loop.pass());
        console_drain();
        rig.advance(kClocksPerMs / 10);
    }
    ASSERT_EQ(link_state, LINK_UP);
    ASSERT_NO_FATAL_FAILURE(loop.pass());
    ASSERT_EQ(link_news, 0u);
    ASSERT_EQ(modem_link_next_ms(), kNever) << "a link with its bearer up and nothing to send waits for nothing";
    const uint32_t posted = uploads_posted;
    const auto posts = [&] { return std::count(rig.modem().lines.begin(), rig.modem().lines.end(), "AT+HTTPACTION=1"); };
    for (int tick = 0; tick < 3; ++tick) {
        Timer_10shandler();
        ASSERT_NO_FATAL_FAILURE(loop.check());
        const auto posts_before = posts();
        int report_in = -1;
        int gate_for = 0;
        for (int t = 0; t < 200000; ++t) {  // 20 s of passes
            if (t == 8000) Timer_0_8shandler();
            // The action step comes while the body waits at the gate (the rig's modem holds its
            // data window the full 2 s, longer than the real chain's 1.8 s).
            if (link_waiting == WAIT_POST_GATE && ++gate_for == 1000) Timer_1shandler();
            if (report_in < 0 && posts() > posts_before) report_in = 5000;  // the service's report
            if (report_in > 0 && --report_in == 0) rig.modem_says("\r\n+HTTPACTION: 1,200,1\r\n");
            ASSERT_NO_FATAL_FAILURE(loop.pass());
            console_drain();
            rig.advance(kClocksPerMs / 10);
        }
        EXPECT_GE(gate_for, 1000) << "tick " << tick << ": the body never reached the gate";
        EXPECT_EQ(posts(), posts_before + 1) << "tick " << tick;
    }
    EXPECT_EQ(uploads_posted, posted + 3) << "each tick's upload went out through the loop's asks alone";
}

}  // namespace
}  // namespace sudora::test
