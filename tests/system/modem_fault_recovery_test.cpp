// A wash against a modem that fails one way from power-up and recovers once the wash runs: for
// ERROR to each command of the chain in turn, silence, lost and damaged bytes, slow answers and
// unsolicited lines inside exchanges. In every case the wash completes on time, a pause and a
// resume pressed during it are acted on within a few seconds, nothing is written to the SRAM
// above the firmware's own variables and stack, and after the recovery the messages and the
// uploads go through again (the controller repeats a start-up or bearer set-up that failed).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "board/stack_watch.hpp"
#include "board/sudora_board.hpp"
#include "parts/modem_faults.hpp"
#include "board_images.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_layout.hpp"

namespace vboard {
namespace {

using sudora_test::full_path::kSudora;
using sudora_test::layout::kStateTime;
using sudora_test::layout::kStateRunState;
constexpr std::uint32_t kRecoveryWashSeconds = 50;  // an upload tick at 30 s and its POST fall inside
constexpr double kButtonBound = 3.0;            // seconds from a press to its effect
constexpr std::uint32_t kSramEnd = 0x20008000;
constexpr std::uint32_t kPattern = 0x5AC35AC3;

struct Failing {
    const char* name;
    const char* faults;
    // Seconds into the wash when the modem recovers: by default after the start's bearer and
    // HTTP set-up (about a second with a modem that answers) has met the fault, before the pause.
    double recover_after = 4.0;
};
void PrintTo(const Failing& f, std::ostream* os) { *os << f.faults; }

class ModemFaultRecovery : public ::testing::TestWithParam<Failing> {};

TEST_P(ModemFaultRecovery, WashButtonsMemoryAndRecovery) {
    const Failing& p = GetParam();
    auto parsed = parse_modem_faults(p.faults);
    ASSERT_TRUE(parsed.plan) << parsed.error;
    SudoraOptions options;
    options.modem_faults = *parsed.plan;
    SudoraBoard board{BoardOptions{.core = "m4"}, std::move(options)};
    board.load_elf(kSudora);
    auto run_state = [&] { return board.read_u32("state", kStateRunState); };
    auto press = [&](const char* b) {
        board.button(b).press();
        board.run_for_seconds(0.02);
        board.button(b).release();
    };

    ASSERT_TRUE(board.run_to("main", cycles_from_seconds(1)));
    const std::uint32_t free_start = (board.symbol("__bss_end__").address + 3) & ~3u;
    for (std::uint32_t a = free_start; a < kSramEnd; a += 4) board.bus().write(a, 4, kPattern);

    board.run_for_seconds(10.0);  // start-up, however long the modem makes it
    for (const char* line : {"settimer 5\r", "loaddt\r", "door close\r", "start\r"}) {
        board.terminal().type(line);
        board.run_for_seconds(0.3);
    }
    ASSERT_TRUE(board.run_until([&] { return run_state() == 1; }, cycles_from_seconds(120)))
        << "the wash did not start; console: " << board.terminal().received();
    board.write_u32("state", kRecoveryWashSeconds, kStateTime);
    const double started = board.seconds();

    ModemFaultPlan recovering = *parsed.plan;
    recovering.recover_at = board.now() + cycles_from_seconds(p.recover_after);
    board.modem().set_faults(recovering);
    const std::size_t messages_before = board.modem().messages().size();

    board.run_for_seconds(5.0);
    const double pressed = board.seconds();
    press("PF0");
    ASSERT_TRUE(board.run_until([&] { return run_state() == 2; }, cycles_from_seconds(kButtonBound)))
        << "pause not acted on within " << kButtonBound << " s";
    const double paused = board.seconds();
    EXPECT_LT(paused - pressed, kButtonBound);
    board.run_for_seconds(1.0);
    press("PF0");
    ASSERT_TRUE(board.run_until([&] { return run_state() == 1; }, cycles_from_seconds(kButtonBound)))
        << "resume not acted on within " << kButtonBound << " s";
    const double pause_length = board.seconds() - paused;

    ASSERT_TRUE(board.run_until([&] { return run_state() == 0; }, cycles_from_seconds(kRecoveryWashSeconds + 20)))
        << "no completion; time left " << board.read_u32("state", kStateTime);
    const double counted = board.seconds() - started - pause_length;
    EXPECT_GE(counted, kRecoveryWashSeconds - 1.0);
    EXPECT_LE(counted, kRecoveryWashSeconds + 4.0);
    board.run_for_seconds(12.0);  // the teardown and the completion message
    ASSERT_FALSE(board.fault()) << board.fault()->summary();

    // After the recovery: the pause, resume and completion messages, in order (the start's may
    // come before them: it is delivered a little after the wash has begun).
    std::vector<std::string> after;
    for (std::size_t i = messages_before; i < board.modem().messages().size(); ++i)
        if (board.modem().messages()[i].text != "Wash Start") after.push_back(board.modem().messages()[i].text);
    EXPECT_EQ(after, (std::vector<std::string>{"Wash Pause", "Wash Resume", "Wash Complete"}));
    bool uploaded = false;
    for (const auto& u : board.cloud().updates()) {
        EXPECT_TRUE(u.key_ok);
        uploaded = uploaded || seconds_from_cycles(u.cycle) > started;
    }
    EXPECT_TRUE(uploaded) << "no upload after the recovery";

    std::uint32_t written = 0;
    for (std::uint32_t a = free_start; a < kSramEnd; a += 4) {
        std::uint32_t v = 0;
        board.bus().read(a, 4, v);
        if (v != kPattern) ++written;
    }
    EXPECT_EQ(written, 0u) << "words written above the firmware's memory";
    EXPECT_GE(board.stack().lowest_stack_pointer(), board.symbol("pui32Stack").address);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModemFaultRecovery,
    ::testing::Values(
        Failing{"Silent", "silent"},
        Failing{"ErrorAttach", "error=AT+CGATT=1"},
        Failing{"ErrorContype", "error=AT+SAPBR=3,1,\"Contype\""},
        Failing{"ErrorApn", "error=AT+SAPBR=3,1,\"APN\""},
        Failing{"ErrorBearerOpen", "error=AT+SAPBR=1"},
        Failing{"ErrorHttpInit", "error=AT+HTTPINIT"},
        Failing{"ErrorCid", "error=AT+HTTPPARA=\"CID\""},
        Failing{"ErrorUrl", "error=AT+HTTPPARA=\"URL\""},
        Failing{"ErrorMessage", "error=AT+CMGS"},
        Failing{"ErrorEcho", "error=ATE"},
        Failing{"DroppedAndDamaged", "drop=0.05;corrupt=0.05;rx-corrupt=0.01;seed=3"},
        // Five times slower, the start's set-up takes about 17 s: a pause pressed inside it waits
        // for the start message's prompt (that wait is never cut for a button), so here the modem
        // recovers before the pause instead.
        Failing{"Slow", "slow*5", 0.5},
        Failing{"UnsolicitedInExchanges", "urc#3=RING;urc#8=+CMTI: \"SM\",1;urc#12=RING"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
