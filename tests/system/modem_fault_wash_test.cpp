// A short wash against a misbehaving modem: whatever the modem does, the wash starts, counts
// down and completes on time, and what the modem does deliver (messages, uploads) arrives.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
constexpr std::uint32_t kWashSeconds = 50;    // one upload tick at 30 s, its POST at about 38 s

struct FaultWash {
    const char* name;
    const char* faults;
    std::vector<std::string> messages;  // texts the modem must have delivered, in order
    bool uploads;                       // at least one upload reached the cloud
    bool exact = true;                  // false: damaged bytes, what gets through is chance
    double settle = 3.0;                // seconds before typing (start-up with a dead modem is slow)
};

void PrintTo(const FaultWash& w, std::ostream* os) { *os << w.faults; }

class ModemFaultWash : public ::testing::TestWithParam<FaultWash> {};

TEST_P(ModemFaultWash, WashCompletesOnTimeAndWhatTheModemDeliversArrives) {
    const auto& p = GetParam();
    SudoraOptions options;
    auto plan = parse_modem_faults(p.faults);
    ASSERT_TRUE(plan.plan) << plan.error;
    options.modem_faults = *plan.plan;
    SudoraBoard board{BoardOptions{.core = "m4"}, std::move(options)};
    board.load_elf(kSudora);
    auto run_state = [&] { return board.read_u32("state", kStateRunState); };

    // Type once the start-up is over and the modem's power-up messages with it: the controller
    // copies modem output to the console at the console's own rate, and typing into such a
    // burst loses bytes.
    board.run_for_seconds(p.settle);
    for (const char* line : {"settimer 5\r", "loaddt\r", "door close\r", "start\r"}) {
        board.terminal().type(line);
        board.run_for_seconds(0.3);
    }
    ASSERT_TRUE(board.run_until([&] { return run_state() == 1; }, cycles_from_seconds(40)))
        << "the wash did not start; run_state " << run_state() << " console: " << board.terminal().received();
    ASSERT_FALSE(board.fault()) << board.fault()->summary();
    board.write_u32("state", kWashSeconds, kStateTime);
    const double cut_at = board.seconds();

    ASSERT_TRUE(board.run_until([&] { return run_state() == 0; }, cycles_from_seconds(kWashSeconds + 20)))
        << "the wash did not complete; time left " << board.read_u32("state", kStateTime);
    const double took = board.seconds() - cut_at;
    // Nothing holds the countdown up: the wash ends within a tick of its time.
    EXPECT_GE(took, kWashSeconds - 1.0);
    EXPECT_LE(took, kWashSeconds + 1.0);
    board.run_for_seconds(15.0);  // the teardown, the completion message and its delivery
    ASSERT_FALSE(board.fault()) << board.fault()->summary();

    std::vector<std::string> texts;
    for (const auto& m : board.modem().messages()) texts.push_back(m.text);
    if (p.exact) {
        EXPECT_EQ(texts, p.messages);
        EXPECT_EQ(!board.cloud().updates().empty(), p.uploads);
    }
    for (const auto& u : board.cloud().updates()) EXPECT_TRUE(u.key_ok);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModemFaultWash,
    ::testing::Values(
        FaultWash{"Healthy", "", {"Wash Start", "Wash Complete"}, true},
        FaultWash{"SilentFromPowerUp", "silent", {}, false, true, 10.0},
        // Silent through the start; back before the upload tick and the completion: the link
        // repeats the bearer set-up, sends the start's message it held back, the tick uploads
        // and the completion is reported.
        FaultWash{"SilentThenRecovers", "silent@2.5;recover@20", {"Wash Start", "Wash Complete"}, true},
        FaultWash{"BearerOpenRefused", "error=AT+SAPBR=1", {"Wash Start", "Wash Complete"}, false},
        FaultWash{"NoMessagePrompt", "no-prompt", {}, true},
        FaultWash{"NoDataPrompt", "no-download", {"Wash Start", "Wash Complete"}, false},
        FaultWash{"SlowAnswers", "slow*4", {"Wash Start", "Wash Complete"}, true},
        FaultWash{"UnsolicitedInsideExchanges", "urc#6=RING;urc#12=+CMTI: \"SM\",1;urc#17=RING",
                  {"Wash Start", "Wash Complete"}, true},
        FaultWash{"DroppedAndDamagedBytes", "drop=0.03;corrupt=0.03;rx-drop=0.01;seed=5", {}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
