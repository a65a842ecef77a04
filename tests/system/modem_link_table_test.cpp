// The modem link against a table of modems: answers from quick to just under and just over their
// bounds, restarts, missing echo, unsolicited lines carrying '>', 'D', "OK" or "ERROR" inside
// every kind of exchange, ERROR to a command, silence and recovery, and a modem that aborts a
// command on any byte. Buttons are pressed while the slow step runs. Every row checks:
//  - the machine never waits: a press stops the motor within 50 ms; at completion the motor stops
//    and the LED turns white within a second of the time running out; the digits keep their
//    multiplex; a line typed meanwhile is taken whole;
//  - the modem's order: no command line while the modem still carries out one (the modem loses
//    such a line here, busy=lose, so it would show), no stray byte, an ESC only inside a text
//    entry;
//  - the messages the modem delivered, in the order of the events, none empty or swapped;
//  - uploads once the modem answers again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "board/sudora_board.hpp"
#include "chip/uart.hpp"
#include "parts/modem_faults.hpp"
#include "board_images.hpp"
#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"
#include "parts/seven_segment_display.hpp"
#include "sudora_layout.hpp"

namespace vboard {
namespace {

using sudora_test::full_path::kSudora;
using sudora_test::layout::kStateRunState;
using sudora_test::layout::kStateTime;

// The start goes in at about this time from power-up (the rows' fault times are absolute).
constexpr double kStartAt = 4.4;

struct LinkRow {
    const char* name;
    const char* faults;          // busy=lose is added unless the row names a busy= item
    std::vector<const char*> presses;  // "PF0@S" / "PF4@S": a press S seconds after the start
    std::vector<std::string> messages; // delivered, in this order
    double uploads_after = -1;   // an upload reaches the cloud after this time from power-up
    std::uint32_t wash_seconds = 60;
    bool strict = true;          // no line may reach a modem still busy with the one before
};
void PrintTo(const LinkRow& r, std::ostream* os) { *os << r.faults; }

struct Figures {
    double worst_press = 0, worst_completion = 0;
};
Figures& figures() {
    static Figures f;
    return f;
}

class ModemLinkTable : public ::testing::TestWithParam<LinkRow> {};

TEST_P(ModemLinkTable, MachineOrderMessagesUploads) {
    const LinkRow& row = GetParam();
    std::string faults = row.faults;
    if (faults.find("busy=") == std::string::npos) faults += std::string(faults.empty() ? "" : ";") + "busy=lose";
    auto parsed = parse_modem_faults(faults);
    ASSERT_TRUE(parsed.plan) << parsed.error;
    SudoraOptions options;
    options.modem_faults = *parsed.plan;
    SudoraBoard board{BoardOptions{.core = "m4"}, std::move(options)};
    board.load_elf(kSudora);
    auto run_state = [&] { return board.read_u32("state", kStateRunState); };
    std::vector<std::string> frozen;
    // Runs for `seconds`, looking at the digits every quarter second while a wash runs.
    auto run = [&](double seconds) {
        const double end = board.seconds() + seconds;
        while (end - board.seconds() > 1e-6 && !board.fault()) {
            board.run_for_seconds(std::min(0.25, end - board.seconds()));
            const std::string t = board.seg7().text();
            if (run_state() == 1 && std::count_if(t.begin(), t.end(), ::isdigit) != 3) frozen.push_back(t);
        }
    };

    run(kStartAt - 1.2);
    for (const char* line : {"settimer 5\r", "loaddt\r", "door close\r", "start\r"}) {
        board.terminal().type(line);
        run(0.3);
    }
    ASSERT_EQ(run_state(), 1u) << board.terminal().received();
    board.write_u32("state", row.wash_seconds, kStateTime);
    const double start = board.seconds();

    for (const char* p : row.presses) {
        const std::string press = p;
        const std::string button = press.substr(0, 3);
        const double at = start + std::stod(press.substr(4));
        run(at - board.seconds());
        // A line typed just before the press is taken whole (refused: the wash runs or is paused).
        const bool was_running = board.motor().running();
        board.button(button).press();
        const Cycle pressed = board.now();
        if (was_running) {
            ASSERT_TRUE(board.run_until([&] { return !board.motor().running(); }, cycles_from_seconds(1.0)))
                << "the motor kept running after " << button;
            const double took = seconds_from_cycles(board.now() - pressed);
            EXPECT_LE(took, 0.050) << button << " pressed at " << at;
            figures().worst_press = std::max(figures().worst_press, took);
        }
        run(0.02);
        board.button(button).release();
        board.terminal().type("loaddt\r");
        run(0.3);
        EXPECT_EQ(board.read_u32("len"), 6u) << "the line typed after " << button << " was not taken whole";
    }

    if (run_state() != 0) {  // not aborted: to the completion
        ASSERT_TRUE(board.run_until([&] { return board.read_u32("state", kStateTime) == 0; },
                                    cycles_from_seconds(row.wash_seconds + 100.0)));
        const Cycle out = board.now();
        ASSERT_TRUE(board.run_until([&] { return !board.motor().running() && board.led().colour().name() == "white"; },
                                    cycles_from_seconds(3.0)))
            << "the motor or the LED after the time ran out";
        const double took = seconds_from_cycles(board.now() - out);
        EXPECT_LE(took, 1.05) << "from the end of the time to the motor stopping";
        figures().worst_completion = std::max(figures().worst_completion, took);
    }
    // What the modem still has to do: the backlog, at the modem's pace.
    run(0.5);
    ASSERT_TRUE(board.run_until([&] { return board.modem().messages().size() >= row.messages.size() &&
                                             board.read_u32("messages_waiting") == 0; },
                                cycles_from_seconds(200.0)))
        << board.modem().messages().size() << " messages delivered, " << board.read_u32("messages_waiting")
        << " waiting";
    run(1.0);
    ASSERT_FALSE(board.fault()) << board.fault()->summary();

    std::vector<std::string> texts;
    for (const auto& m : board.modem().messages()) texts.push_back(m.text);
    EXPECT_EQ(texts, row.messages);
    if (row.uploads_after >= 0) {
        const auto& u = board.cloud().updates();
        EXPECT_TRUE(std::any_of(u.begin(), u.end(), [&](const auto& x) { return seconds_from_cycles(x.cycle) > row.uploads_after; }))
            << u.size() << " uploads, none after " << row.uploads_after << " s";
        for (const auto& x : u) EXPECT_TRUE(x.key_ok);
    }
    if (row.strict) {
        EXPECT_TRUE(board.modem().lost_lines().empty())
            << "a line reached the modem while it still carried out the one before: " << board.modem().lost_lines()[0].line;
        for (const auto& c : board.modem().commands()) EXPECT_FALSE(c.aborted) << c.line;
    }
    std::string stray;
    for (const auto& b : board.modem().received())
        if (b.role == Modem::RxRole::Stray) stray.push_back(static_cast<char>(b.byte));
    EXPECT_EQ(stray, "") << "bytes that were no command line, message text or body";
    for (const auto& e : board.modem().escapes()) EXPECT_EQ(e.role, Modem::RxRole::TextEscape);
    EXPECT_EQ(board.chip().uart(0).overruns(), 0u) << "typed bytes lost";
    EXPECT_TRUE(frozen.empty()) << "digits seen frozen: '" << frozen.front() << "'";
    std::printf("[ link     ] %s: %zu messages, %zu uploads, worst press %.1f ms, completion %.3f s so far\n",
                row.name, texts.size(), board.cloud().updates().size(), figures().worst_press * 1000,
                figures().worst_completion);
}

const std::vector<std::string> kPauseResume = {"Wash Start", "Wash Pause", "Wash Resume", "Wash Complete"};
const std::vector<std::string> kPlain = {"Wash Start", "Wash Complete"};
const std::vector<std::string> kAborted = {"Wash Start", "Wash Aborted"};

INSTANTIATE_TEST_SUITE_P(
    Modems, ModemLinkTable,
    ::testing::Values(
        LinkRow{"Quick", "", {"PF0@2", "PF0@5"}, kPauseResume, 30},
        // Slow steps with a press in the middle of them.
        LinkRow{"BearerOpen20s", "delay:AT+SAPBR=1,1=20s", {"PF0@3", "PF0@30"}, kPauseResume, 60, 80},
        LinkRow{"Attach8sAbort", "delay:AT+CGATT=1=8s", {"PF4@2"}, kAborted},
        LinkRow{"Answers2s", "slow+2000", {"PF0@1", "PF0@12"}, kPauseResume, 60, 100},
        LinkRow{"Delivery25s", "delay:sms_delivery=25s", {"PF0@5", "PF0@40"}, kPauseResume, 30, 100},
        LinkRow{"PromptJustUnder", "delay:AT+CMGS=4900ms", {"PF0@2", "PF0@20"}, kPauseResume, 30, 60},
        LinkRow{"PromptJustOver", "delay:AT+CMGS=5100ms", {"PF0@2", "PF0@20"}, kPauseResume, 30, 60},
        // The bearer opening just under and just over its 85 s: the wash ends on time either way.
        LinkRow{"BearerJustUnder", "delay:AT+SAPBR=1,1=84s", {}, kPlain, 90, 100},
        LinkRow{"BearerJustOver", "delay:AT+SAPBR=1,1=86s", {"PF0@10", "PF0@20"}, kPauseResume, -1, 60},
        // Restarts: within the modem's first start, before the wash, in the middle of it.
        LinkRow{"RestartAtPowerUp", "restart@2", {}, kPlain, 30},
        LinkRow{"RestartBeforeWash", "restart@3.2", {"PF0@2", "PF0@5"}, kPauseResume, 30},
        LinkRow{"RestartInWash", "restart@25", {"PF0@22", "PF0@28"}, kPauseResume, 30},
        LinkRow{"NoEcho", "no-echo", {"PF0@2", "PF0@5"}, kPauseResume, 30},
        // Unsolicited lines carrying '>', 'D', "OK" or "ERROR" inside each kind of exchange.
        LinkRow{"UnsolicitedInMessage", "urc:AT+CMGS=+CMTI: \"SM\",1 >;cmt-prompt:AT+CMGS=> OK ERROR;urc-end:AT+CMGS=+CMTI: \"SM\",2 ERROR",
                {"PF0@2", "PF0@5"}, kPauseResume, 30},
        LinkRow{"UnsolicitedInUpload", "urc:AT+HTTPDATA=+CPIN: READY;urc-prompt:AT+HTTPDATA=RING D OK;urc-end:AT+HTTPDATA=+CMTI: \"SM\",3 OK",
                {}, kPlain, 30},
        LinkRow{"UnsolicitedInBearer", "urc:AT+SAPBR=1,1=+CMTI: \"SM\",4 > D OK;cmt:AT+HTTPINIT=ERROR DOWNLOAD", {}, kPlain, 30},
        // ERROR to a command; a late ERROR to the detach before the abort's message.
        LinkRow{"AttachRefused", "error=AT+CGATT=1", {"PF0@2", "PF0@5"}, kPauseResume},
        LinkRow{"MessagesRefusedThenTaken", "error=AT+CMGS;recover@30", {"PF0@2", "PF0@5"}, kPauseResume, 35, 60},
        LinkRow{"LateDetachError", "delay:AT+CGATT=0=2s;error=AT+CGATT=0", {"PF4@10"}, kAborted},
        // Silence during the wash, and recovery: what waited goes out in order.
        LinkRow{"SilentThenRecovers", "silent@10;recover@40", {"PF0@10", "PF0@20"}, kPauseResume, 41, 80},
        // A modem that aborts a running command on any byte: nothing ever interrupts one.
        LinkRow{"AbortsOnAnyByte", "busy=abort;delay:AT+SAPBR=1,1=20s;slow+300", {"PF0@3", "PF0@25"}, kPauseResume, 60, 90}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vboard
