// A wash with the modem and the cloud service on the board: the start's bearer set-up and
// message, an upload every 30 s carrying the state of that moment, the completion one tick after
// the time ran out, the teardown and the last message, and the key nowhere on the console.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "parts/motor_drive.hpp"
#include "parts/operator_terminal.hpp"
#include "sudora_controller_fixture.hpp"
#include "sudora_settings.h"

namespace sudora::system_test {
namespace {

// The board's modem and cloud service (the test skips on a board without them).
template <typename B>
concept BoardWithModem = requires(B& b) {
    b.modem().commands();
    b.cloud().updates();
};

template <typename M>
std::vector<std::string> lines_from(const M& m, size_t first) {
    std::vector<std::string> out;
    for (size_t i = first; i < m.commands().size(); ++i) out.push_back(m.commands()[i].line);
    return out;
}

template <typename M>
std::vector<std::string> texts(const M& m) {
    std::vector<std::string> out;
    for (const auto& msg : m.messages()) out.push_back(msg.text);
    return out;
}

class SudoraWashUploads : public SudoraController {
protected:
    template <typename B>
    void wash_with_uploads(B& board);
};

TEST_F(SudoraWashUploads, MessagesUploadsEveryThirtySecondsAndCompletion) {
    if constexpr (BoardWithModem<vboard::SudoraBoard>) {
        wash_with_uploads(board);
    } else {
        GTEST_SKIP() << "the board has no modem on UART5";
    }
}

template <typename B>
void SudoraWashUploads::wash_with_uploads(B& board) {
    // When each POST command reached the modem.
    const auto post_commands = [&] {
        std::vector<vboard::Cycle> out;
        for (const auto& c : board.modem().commands()) {
            if (c.line == "AT+HTTPACTION=1") out.push_back(c.cycle);
        }
        return out;
    };
    boot();
    // The modem link has its settings once the modem has reported its power-up.
    ASSERT_TRUE(board.run_until([&] { return board.read_u32("modem_configured") == 1; }, vboard::cycles_from_seconds(10)));
    enter("settimer 5");
    enter("loaddt");
    enter("door close");
    const size_t before_start = board.modem().commands().size();
    const vboard::Cycle t0 = board.now();
    enter("start");
    ASSERT_EQ(machine(kRunState), 1);
    ASSERT_TRUE(board.run_until([&] { return !board.modem().messages().empty(); }, vboard::cycles_from_seconds(10)));
    const std::vector<std::string> bearer_up = {"ATE1",
                                                "AT",
                                                "AT+CGATT=1",
                                                "AT+SAPBR=3,1,\"Contype\",\"GPRS\"",
                                                "AT+SAPBR=3,1,\"APN\",\"" SUDORA_APN "\"",
                                                "AT+SAPBR=1,1",
                                                "AT+HTTPINIT",
                                                "AT+HTTPPARA=\"CID\",1",
                                                "AT+HTTPPARA=\"URL\",\"" SUDORA_UPDATE_HOST "/update\"",
                                                "AT"};
    auto got = lines_from(board.modem(), before_start);
    ASSERT_GE(got.size(), bearer_up.size() + 1);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 10), bearer_up);
    EXPECT_EQ(got[10].rfind("AT+CMGS=\"", 0), 0u) << got[10];
    EXPECT_EQ(texts(board.modem()), std::vector<std::string>{"Wash Start"});

    // First upload: the tick 30 s after the start, posted about 8 s later, in the pre-wash stage.
    ASSERT_TRUE(board.run_until([&] { return board.cloud().updates().size() == 1; }, vboard::cycles_from_seconds(45)));
    const auto first = board.cloud().updates()[0];
    ASSERT_EQ(post_commands().size(), 1u);
    const vboard::Cycle first_post = post_commands()[0];
    EXPECT_NEAR(vboard::seconds_from_cycles(first_post - t0), 38.0, 0.5);
    EXPECT_TRUE(first.key_ok);
    EXPECT_EQ(first.path, "/update");
    EXPECT_EQ(first.fields.at("field1"), "1");
    EXPECT_EQ(first.fields.at("field2"), "1");
    EXPECT_EQ(first.fields.at("field3"), "3");
    EXPECT_NEAR(std::stoi(first.fields.at("field4")), 270, 1);
    // Four digits; the channel's CR after the body is part of the announced 70 bytes' data.
    EXPECT_TRUE(std::regex_match(first.fields.at("field4"), std::regex("[0-9]{4}\r"))) << first.fields.at("field4");

    // Skip most of the wash: 45 s left; the next tick sends the spin stage and about 16 s.
    board.write_u32("state", 45, kTime);
    const vboard::Cycle poked = board.now();
    ASSERT_TRUE(board.run_until([&] { return board.cloud().updates().size() == 2; }, vboard::cycles_from_seconds(40)));
    const auto second = board.cloud().updates()[1];
    ASSERT_EQ(post_commands().size(), 2u);
    const vboard::Cycle second_post = post_commands()[1];
    EXPECT_NEAR(vboard::seconds_from_cycles(second_post - first_post), 30.0, 0.5);
    EXPECT_EQ(second.fields.at("field3"), "1");
    const double tick_after_poke = vboard::seconds_from_cycles(second_post - poked) - 8.0;
    EXPECT_NEAR(std::stoi(second.fields.at("field4")), 45.0 - tick_after_poke, 1.5);
    EXPECT_TRUE(second.key_ok);

    // The 46th tick after the poke finds 0 and completes the wash.
    ASSERT_TRUE(board.run_until([&] { return machine(kRunState) == 0; }, vboard::cycles_from_seconds(40)));
    const double to_completion = vboard::seconds_from_cycles(board.now() - poked);
    EXPECT_GT(to_completion, 45.0);
    EXPECT_LE(to_completion, 46.05);
    ASSERT_TRUE(board.run_until([&] { return board.modem().messages().size() == 2; }, vboard::cycles_from_seconds(10)));
    run(0.5);
    EXPECT_EQ(texts(board.modem()), (std::vector<std::string>{"Wash Start", "Wash Complete"}));
    got = lines_from(board.modem(), before_start);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end() - 1),
              (std::vector<std::string>{"AT+HTTPTERM", "AT+CGATT=0"}));
    EXPECT_EQ(board.led().colour().name(), "white");
    EXPECT_FALSE(board.motor().running());
    EXPECT_FALSE(board.modem().state().http_initialised);
    EXPECT_FALSE(board.modem().state().attached);

    // The upload timer is stopped, and the key was never shown.
    std::uint32_t upload_timer_ctl = 1;
    ASSERT_EQ(board.bus().read(0x4004C000 + 0x00C, 4, upload_timer_ctl), vboard::AccessResult::Ok);
    EXPECT_EQ(upload_timer_ctl, 0u);
    EXPECT_EQ(board.cloud().updates().size(), 2u);
    EXPECT_EQ(board.terminal().received().find(board.cloud().config().write_key), std::string::npos);
}

}  // namespace
}  // namespace sudora::system_test
