// The modem link under the modem behaviours that broke its earlier version, each a whole wash
// (start, pause, resume, completion) checked by the run checker's invariants: a message at most
// once and in order, nothing posted without its body, no refused or empty cloud record, no line
// into a busy modem, no ESC outside an entry, the machine's own timing. Each row was seen to
// break an invariant on the link before the scripted one:
//  - damaged and lost bytes from the modem: a damaged echo made a delivered message look refused,
//    and it was sent again;
//  - a restart between an upload's body and its POST: an empty, unkeyed record was posted;
//  - an abort before the start's message had gone: the teardown overtook it in the dialogue;
//  - a data prompt after its bound, and the data's answer late too: the probe went into the modem
//    still busy with the data entry, and the link ran one answer ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "board/sudora_board.hpp"
#include "board/script.hpp"
#include "board/script_schedule.hpp"
#include "board_images.hpp"
#include "check/run_checker.hpp"
#include "check/run_watch.hpp"
#include "parts/modem_faults.hpp"
#include "sudora_layout.hpp"

namespace vboard {
namespace {

using sudora_test::full_path::kSudora;
using sudora_test::layout::kStateRunState;
using sudora_test::layout::kStateTime;

constexpr const char* kWash =
    "3.0 type settimer 5\\r\n3.3 type loaddt\\r\n3.6 type door close\\r\n4.4 type start\\r\n"
    "12 press PF0\n12.1 release PF0\n16 press PF0\n16.1 release PF0\n";
constexpr const char* kEarlyAbort =
    "3.0 type settimer 5\\r\n3.3 type loaddt\\r\n3.6 type door close\\r\n4.4 type start\\r\n"
    "5.0 press PF4\n5.1 release PF4\n";

struct FaultCase {
    const char* name;
    const char* faults;
    const char* script = kWash;
    double seconds = 130;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.faults; }

class ModemLinkFaultCases : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ModemLinkFaultCases, EveryInvariantHolds) {
    const FaultCase& c = GetParam();
    if (!std::filesystem::exists(kSudora)) GTEST_SKIP() << "image not built: " << kSudora;
    auto parsed = parse_modem_faults(c.faults);
    ASSERT_TRUE(parsed.plan) << parsed.error;
    SudoraOptions options;
    options.modem_faults = *parsed.plan;
    SudoraBoard board{BoardOptions{.core = "m4"}, std::move(options)};
    board.load_elf(kSudora);
    std::istringstream script(c.script);
    schedule_script(board, parse_script(script));
    check::RunWatch watch(board);

    bool cut = false;  // the wash cut to 70 s once it runs, as --wash-seconds does
    double ended = -1;  // when the wash ended (its completion or abort), to 50 ms
    while (board.seconds() < c.seconds && !board.fault()) {
        board.run_for_seconds(0.05);
        const uint32_t run_state = board.read_u32("state", kStateRunState);
        if (!cut && run_state == 1) {
            board.write_u32("state", 70, kStateTime);
            cut = true;
        }
        if (cut && ended < 0 && run_state == 0) ended = board.seconds();
    }
    ASSERT_TRUE(cut) << "the wash never started";
    const auto found =
        check::check_run(watch.record(check::faults_end(board.sudora_options().modem_faults, board.sudora_options().modem.timing)));
    std::string why;
    for (const auto& v : found) why += check::describe(v) + "\n";
    EXPECT_TRUE(found.empty()) << why;

    // The dialogue keeps the events' order: a message asked for before the teardown goes before it.
    // The teardown is the first AT+HTTPTERM after the wash ended (a bearer set-up repeated after a
    // failure begins with one too, but none is set up once the wash is over).
    std::vector<std::string> lines;
    std::size_t teardown = std::string::npos;
    const Cycle end_cycle = ended < 0 ? ~Cycle{0} : cycles_from_seconds(ended - 0.05);
    for (const auto& l : board.modem().commands()) {
        if (teardown == std::string::npos && l.cycle >= end_cycle && l.line == "AT+HTTPTERM") teardown = lines.size();
        lines.push_back(l.line);
    }
    const auto is_message = [](const std::string& l) { return l.rfind("AT+CMGS=", 0) == 0; };
    if (teardown != std::string::npos) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(teardown), is_message))
            << "the teardown went before the start's message";
    }
    std::printf("[ faults   ] %s: %zu messages, %zu uploads, %u recoveries, %u unconfirmed, %u skipped\n", c.name,
                board.modem().messages().size(), board.cloud().updates().size(), board.read_u32("link_recoveries"),
                board.read_u32("messages_unconfirmed"), board.read_u32("uploads_skipped"));
}

INSTANTIATE_TEST_SUITE_P(
    Modems, ModemLinkFaultCases,
    ::testing::Values(FaultCase{"Healthy", ""},
                      // Every 97th / 353rd byte from the modem damaged; a few lost and damaged both ways.
                      FaultCase{"DamagedBytes97", "corrupt/97"},
                      FaultCase{"DamagedBytes353", "corrupt/353"},
                      FaultCase{"LostAndDamagedBytes", "drop=0.005;corrupt=0.005;seed=2"},
                      FaultCase{"RestartBetweenBodyAndPost", "restart@37"},
                      FaultCase{"AbortBeforeTheStartMessage", "delay:AT+CGATT=1=3s", kEarlyAbort, 40},
                      // An incoming message inside the text entry, and one that reads like answers
                      // inside an upload.
                      FaultCase{"IncomingMessageInTextEntry", "cmt-prompt:AT+CMGS=OK;cmt:AT+CMGS=> ERROR"},
                      FaultCase{"IncomingMessagesInUpload", "cmt:AT+HTTPDATA=DOWNLOAD;cmt-prompt:AT+HTTPDATA=OK"},
                      FaultCase{"OutageThenLateUpload", "silent@33;recover@60", kWash, 160},
                      FaultCase{"LateDataPromptAndLateDataAnswer", "delay:AT+HTTPDATA=5624ms;delay:data_done=4869ms"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
