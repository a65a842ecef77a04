// The controller's modem link against the modem model on UART5: the start-up dialogue, the
// bearer set-up and message of a wash start, and the first upload with its exact body.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/sudora_board.hpp"
#include "parts/modem.hpp"
#include "board_images.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_settings.h"

namespace vboard {
namespace {

using sudora_test::full_path::kSudora;
constexpr Cycle kFrame = 1390;  // 115,108 baud, 8N1

std::vector<std::string> lines_of(const Modem& m) {
    std::vector<std::string> v;
    for (const auto& c : m.commands()) v.push_back(c.line);
    return v;
}

// The first "modem_tx" event at or after `from` whose line is `line`, or nullptr.
const Event* tx_after(const EventLog& log, Cycle from, const std::string& line) {
    for (const auto& e : log.events())
        if (e.type == "modem_tx" && e.cycle >= from && e.fields.value("line", "") == line &&
            !e.fields.contains("echo"))
            return &e;
    return nullptr;
}

class SudoraModemLink : public ::testing::Test {
protected:
    SudoraBoard board{BoardOptions{.core = "m4"}};

    void SetUp() override { board.load_elf(kSudora); }

    // Runs until the modem has received `n` command lines, at most `seconds`.
    bool run_until_commands(std::size_t n, double seconds) {
        return board.run_until([&] { return board.modem().commands().size() >= n; }, cycles_from_seconds(seconds));
    }
};

// After the modem's power-up report: a probe, then the four settings.
TEST_F(SudoraModemLink, StartUpSendsFourCommandsEachAfterTheAnswerToTheOneBefore) {
    ASSERT_TRUE(run_until_commands(5, 4.0)) << "commands seen: " << board.modem().commands().size();
    board.run_for_seconds(0.2);
    ASSERT_FALSE(board.fault()) << board.fault()->summary();
    const Event* ready = tx_after(board.events(), 0, "SMS Ready");
    ASSERT_NE(ready, nullptr);
    EXPECT_GT(board.modem().commands().at(0).cycle, ready->cycle) << "a line before the power-up report";

    const std::vector<std::string> expected = {"AT", "ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1"};
    EXPECT_EQ(lines_of(board.modem()), expected);
    const auto& cmds = board.modem().commands();
    for (std::size_t i = 1; i < cmds.size() && i < expected.size(); ++i) {
        // The "K" of the answer to command i-1 is its 4th byte on the line (CR LF O K); command
        // i can only have ended after that plus its own bytes and CR.
        const Event* ok = tx_after(board.events(), cmds[i - 1].cycle, "OK");
        ASSERT_NE(ok, nullptr) << expected[i - 1];
        const Cycle k_at = ok->cycle + 4 * kFrame;
        EXPECT_GE(cmds[i].cycle, k_at + (expected[i].size() + 1) * kFrame) << expected[i];
    }
    const auto s = board.modem().state();
    EXPECT_TRUE(s.text_mode);
    EXPECT_TRUE(s.echo);
    EXPECT_FALSE(s.bearer_open);

    // Every byte of the modem reaches the console too: the echoed commands and their answers.
    const std::string& console = board.terminal().received();
    std::size_t at = 0;
    for (const auto& line : expected) {
        at = console.find(line + "\r\r\nOK\r\n", at);
        EXPECT_NE(at, std::string::npos) << line;
        if (at == std::string::npos) break;
    }
}

TEST_F(SudoraModemLink, WashStartBringsTheBearerUpSendsTheMessageAndUploads) {
    ASSERT_TRUE(run_until_commands(5, 4.0));
    board.run_for_seconds(0.2);
    for (const char* line : {"settimer 5\r", "loaddt\r", "door close\r", "start\r"}) {
        board.terminal().type(line);
        board.run_for_seconds(0.3);
    }
    ASSERT_TRUE(board.run_until([&] { return !board.modem().messages().empty(); }, cycles_from_seconds(20)))
        << "commands seen: " << board.modem().commands().size();
    ASSERT_FALSE(board.fault()) << board.fault()->summary();

    const std::vector<std::string> setup = {
        "ATE1", "AT", "AT+CGATT=1", "AT+SAPBR=3,1,\"Contype\",\"GPRS\"", "AT+SAPBR=3,1,\"APN\",\"" SUDORA_APN "\"",
        "AT+SAPBR=1,1", "AT+HTTPINIT", "AT+HTTPPARA=\"CID\",1", "AT+HTTPPARA=\"URL\",\"" SUDORA_UPDATE_HOST "/update\"",
        "AT", "AT+CMGS=\"" SUDORA_SMS_RECIPIENT "\""};
    auto got = lines_of(board.modem());
    ASSERT_GE(got.size(), 5 + setup.size());
    EXPECT_EQ(std::vector<std::string>(got.begin() + 5, got.begin() + 5 + static_cast<long>(setup.size())), setup);
    const auto& m = board.modem().messages().at(0);
    EXPECT_EQ(m.to, SUDORA_SMS_RECIPIENT);
    EXPECT_EQ(m.text, "Wash Start");
    EXPECT_TRUE(board.modem().state().bearer_open);
    EXPECT_TRUE(board.modem().state().http_initialised);

    // The first upload tick comes 30 s after the start; its POST about 8 s later.
    ASSERT_TRUE(board.run_until([&] { return !board.cloud().updates().empty(); }, cycles_from_seconds(45)));
    ASSERT_FALSE(board.fault()) << board.fault()->summary();
    const auto& u = board.cloud().updates().at(0);
    EXPECT_TRUE(u.key_ok);
    EXPECT_EQ(u.path, "/update");
    EXPECT_EQ(u.fields.at("field1"), "1");
    EXPECT_EQ(u.fields.at("field2"), "1");
    ASSERT_EQ(board.modem().requests().size(), 1u);
    const auto& r = board.modem().requests()[0];
    EXPECT_EQ(r.status, 200);
    // 63 characters and the channel's CR (the key shows redacted here).
    const std::regex body(R"(api_key=<redacted>&field1=1&field2=1&field3=[123]&field4=0[0-2][0-9][0-9]\r)");
    EXPECT_TRUE(std::regex_match(r.data, body)) << r.data;
    const std::vector<std::string> upload = {"ATE0", "AT+HTTPDATA=70,2000", "ATE1", "AT+HTTPACTION=1"};
    got = lines_of(board.modem());
    ASSERT_GE(got.size(), 5 + setup.size() + upload.size());
    EXPECT_EQ(std::vector<std::string>(got.begin() + 5 + static_cast<long>(setup.size()),
                                       got.begin() + 5 + static_cast<long>(setup.size() + upload.size())),
              upload);
    EXPECT_EQ(board.terminal().received().find(board.cloud().config().write_key), std::string::npos);
}

}  // namespace
}  // namespace vboard
