// The modem link: handshake flags, bounded waits against a modem that is silent or answers
// ERROR, text messages, the upload chain and its body, and the key kept off the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller_rig.hpp"
#include "interrupt_handlers.hpp"
#include "main.hpp"
#include "sudora_settings.h"
#include "tm4c123gh6pm_regs.hpp"

namespace sudora::test {
namespace {

using namespace tm4c;
using Lines = std::vector<std::string>;
constexpr uint64_t kSecond = 1000 * kClocksPerMs;

const std::string kBody = "api_key=" SUDORA_WRITE_KEY "&field1=1&field2=2&field3=2&field4=0600";

class Modem : public ::testing::Test {
protected:
    void SetUp() override { rig.start_up(); }
    // Time the call takes on the simulated clock.
    template <typename F>
    uint64_t duration(F&& f) {
        const uint64_t before = rig.now();
        f();
        return rig.now() - before;
    }
    ControllerRig rig;
};

TEST_F(Modem, CommandsGoOutOneAnswerAfterAnother) {
    rig.modem().answer_delay = 100 * kClocksPerMs;
    Command("AT");
    EXPECT_EQ(rig.modem().raw, "AT\r");
    EXPECT_EQ(wait_for_command, 1);
    const uint64_t took = duration([] { Command("AT+CMGF=1"); });
    EXPECT_GE(took, 100 * kClocksPerMs) << "the second command waited for the first one's OK";
    EXPECT_EQ(rig.modem().raw, "AT\rAT+CMGF=1\r");
}

// Handshake bytes: K and '.' release a command, '>' the awaited message prompt, D counts up to 2.
TEST_F(Modem, HandshakeBytes) {
    wait_for_command = 1;
    rig.modem_says("api.host");
    EXPECT_EQ(wait_for_command, 0) << "released at the echoed host name's dot";
    rig.modem_says("AT+HTTPPARA=\"CID\",1");
    EXPECT_EQ(wait_for_dld, 1);
    rig.modem_says("DD");
    EXPECT_EQ(wait_for_dld, 2);
    wait_for_command = 0;
    rig.modem_says("K");
    EXPECT_EQ(wait_for_command, 0);
    prompt_expected = 1;
    rig.modem_says(">");
    EXPECT_EQ(wait_for_msg, 1);
    prompt_expected = 0;
    EXPECT_EQ(rig.console(), "api.hostAT+HTTPPARA=\"CID\",1DDK>") << "every byte reaches the console";
}

TEST_F(Modem, MessageOnTheLine) {
    Command_msg(recipient_command, "Wash Complete");
    const std::string expected = "AT+CMGS=\"" SUDORA_SMS_RECIPIENT "\"\rWash Complete\x1A";
    EXPECT_EQ(rig.modem().raw, expected);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Complete"});
    EXPECT_EQ(wait_for_msg, 0);
}

// A stray '>' (a prompt given up on, arriving late) is cancelled with ESC at once and does not
// count as the prompt of the next message: without its own prompt that text is not sent.
TEST_F(Modem, StrayPromptIsCancelledAndNotTakenByTheNextText) {
    rig.modem_says(">");
    EXPECT_EQ(rig.modem().raw, "\x1B");
    EXPECT_EQ(wait_for_msg, 0);
    rig.modem().no_prompt = true;
    Command_msg(recipient_command, "Wash Pause");
    EXPECT_EQ(rig.modem().raw.find("Wash Pause"), std::string::npos);
    EXPECT_EQ(wait_for_msg, 0);
    EXPECT_EQ(prompt_expected, 0);
}

// With a modem that answers nothing, the wait for each kind of answer runs out after its bound
// (for a first failure: nothing latched yet), the flag is freed and the command still goes out.
TEST(ModemBounds, EachKindOfAnswerHasItsBound) {
    struct Case {
        const char* command;
        uint64_t bound;
    };
    const Case cases[] = {{"AT", 5 * kSecond},           {"AT+CFUN=1", 10 * kSecond},
                          {"AT+CGATT=1", 10 * kSecond},  {"AT+SAPBR=1,1", 85 * kSecond},
                          {"AT+HTTPINIT", 5 * kSecond}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ControllerRig rig;
        rig.start_up();
        rig.modem().silent = true;
        rig.poll_step = kClocksPerMs;
        Command(c.command);
        const uint64_t before = rig.now();
        Command("AT");
        const uint64_t took = rig.now() - before;
        EXPECT_GE(took, c.bound);
        EXPECT_LT(took, c.bound + 10 * kClocksPerMs);
        EXPECT_EQ(modem_silent, 1);
        EXPECT_EQ(rig.modem().raw, std::string(c.command) + "\rAT\r") << "the next command went out";
        // The modem is known silent now: the next wait is short.
        const uint64_t again = rig.now();
        Command("AT");
        EXPECT_LT(rig.now() - again, 600 * kClocksPerMs);
    }
}

TEST(ModemBounds, AMessageAnswerMayTakeAMinute) {
    ControllerRig rig;
    rig.start_up();
    rig.poll_step = kClocksPerMs;
    rig.modem().message_delay = 120 * kSecond;  // the network is slow to deliver
    Command_msg(recipient_command, "Wash Start");
    ASSERT_EQ(rig.modem().texts, Lines{"Wash Start"});
    const uint64_t before = rig.now();
    Command("AT+HTTPTERM");
    EXPECT_GE(rig.now() - before, 60 * kSecond);
    EXPECT_LT(rig.now() - before, 61 * kSecond);
}

// ERROR, +CME ERROR and +CMS ERROR end a wait as soon as they arrive.
TEST(ModemBounds, ErrorAnswersEndTheWait) {
    for (const std::string text : {"ERROR", "+CME ERROR: 3", "+CMS ERROR: 500"}) {
        SCOPED_TRACE(text);
        ControllerRig rig;
        rig.start_up();
        rig.modem().error_for = "AT+SAPBR=1,1";
        rig.modem().error_text = text;
        Command("AT+SAPBR=1,1");
        const uint64_t before = rig.now();
        Command("AT+HTTPINIT");
        EXPECT_LT(rig.now() - before, 50 * kClocksPerMs);
        EXPECT_EQ(modem_silent, 0);
        EXPECT_EQ(rig.modem().lines.back(), "AT+HTTPINIT");
    }
}

// No prompt: the text is not sent, the modem's text entry is cancelled (ESC) and the next
// message works. An error instead of the prompt ends the wait at once.
TEST_F(Modem, MessageWithoutPromptGivesUpAndTheNextOneWorks) {
    rig.poll_step = kClocksPerMs;
    rig.modem().no_prompt = true;
    const uint64_t took = duration([] { Command_msg(recipient_command, "Wash Start"); });
    EXPECT_GE(took, 5 * kSecond);
    EXPECT_LT(took, 5 * kSecond + 10 * kClocksPerMs);
    EXPECT_EQ(rig.modem().raw.find("Wash Start"), std::string::npos);
    EXPECT_EQ(rig.modem().escapes, 1);
    EXPECT_EQ(wait_for_msg, 0);
    EXPECT_EQ(wait_for_command, 0);

    rig.modem().no_prompt = false;
    rig.modem().error_for = "AT+CMGS";
    const uint64_t took_error = duration([] { Command_msg(recipient_command, "Wash Pause"); });
    EXPECT_LT(took_error, 50 * kClocksPerMs);

    rig.modem().error_for.clear();
    Command_msg(recipient_command, "Wash Resume");
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Resume"});
}

// A dead modem costs one long wait and then only short ones; the wash still runs: a whole start
// with ten bearer commands and a message is over in a few seconds.
TEST(ModemBounds, DeadModemDoesNotHoldTheLoopForLong) {
    ControllerRig rig;
    rig.modem().silent = true;
    rig.poll_step = kClocksPerMs;
    const uint64_t boot = rig.now();
    controller_startup();
    EXPECT_LT(rig.now() - boot, 7 * kSecond);
    EXPECT_EQ(modem_silent, 1);
    rig.type("settimer 5\r");
    main_pass();
    rig.type("loaddt\r");
    main_pass();
    rig.type("door close\r");
    main_pass();
    const uint64_t before = rig.now();
    rig.type("start\r");
    main_pass();
    EXPECT_LT(rig.now() - before, 6 * kSecond);
    EXPECT_EQ(state.run_state, 1);
    const auto lines_sent = std::count(rig.modem().raw.begin(), rig.modem().raw.end(), '\r');
    EXPECT_EQ(lines_sent, 4 + 10 + 1) << "every command was still sent";
}

// A pause pressed while the loop waits for a slow answer cuts that wait short.
TEST(ModemBounds, APendingPauseCutsALongWait) {
    ControllerRig rig;
    rig.start_up();
    rig.poll_step = kClocksPerMs;
    state.run_state = 1;
    rig.modem().silent = true;
    Command("AT+SAPBR=1,1");
    sw_command = 1;  // pressed meanwhile
    const uint64_t before = rig.now();
    Command("AT+HTTPINIT");
    EXPECT_LT(rig.now() - before, 600 * kClocksPerMs);
    EXPECT_EQ(modem_silent, 0) << "a cut wait says nothing about the modem";
}

// Nothing waits for a busy console: the modem's bytes and the echo queue up, and once the
// transmitter is free the drain sends the echo before the modem's copy. A flood from the modem
// beyond its queue drops only copy bytes, and counts them; the echo is kept.
TEST_F(Modem, ABusyConsoleHoldsUpNoHandlerAndTheModemCopyGivesWay) {
    rig.clear_console();
    rig.regs().preset(UART0_BASE + UARTFR, UARTFR_TXFF);
    rig.modem_says(std::string(100, 'x'));
    rig.type("ab");
    EXPECT_EQ(rig.console(), "") << "nothing was written while the transmitter was full";
    EXPECT_EQ(console_copies_dropped, 100u - 64u);
    rig.regs().preset(UART0_BASE + UARTFR, 0);
    for (int i = 0; i < 200; ++i) console_drain();
    EXPECT_EQ(rig.console(), "ab" + std::string(64, 'x'));
}

class Upload : public Modem {
protected:
    void running(int32_t programme, int32_t time, int32_t stage) {
        state.run_state = 1;
        state.mode = programme;
        state.time = time;
        timer_n = programme == 2 ? 15 : 5;
        mode = stage;
        telemetry_step();
    }
    void chain() {
        Timer_10shandler();
        rig.advance(4 * kSecond);
        Timer_0_8shandler();
        rig.advance(4 * kSecond);
        Timer_1shandler();
        rig.advance(4 * kSecond);
        Timer_1_2shandler();
    }
};

TEST_F(Upload, TheChainSendsTheBodyAndPosts) {
    running(2, 600, 2);
    chain();
    EXPECT_EQ(rig.modem().lines, (Lines{"ATE0", "AT+HTTPDATA=70,2000", "ATE1", "AT+HTTPACTION=1"}));
    ASSERT_EQ(rig.modem().bodies.size(), 1u);
    EXPECT_EQ(rig.modem().bodies[0], kBody + "\r");
    EXPECT_EQ(kBody.size(), 63u);
    EXPECT_EQ(str_fin[0], 0) << "the body is emptied after the tick";
    EXPECT_EQ(rig.regs().written_values(TIMER4_BASE + GPTMCTL), (std::vector<uint32_t>{0x101, 0}));
    EXPECT_EQ(rig.regs().written_values(TIMER5_BASE + GPTMCTL), (std::vector<uint32_t>{0x101, 0}));
    EXPECT_EQ(rig.regs().written_values(WTIMER1_BASE + GPTMCTL), (std::vector<uint32_t>{0x1, 0}));
}

TEST_F(Upload, IdleTickSendsNothingButTheChainRunsOut) {
    state.run_state = 0;
    telemetry_step();
    chain();
    EXPECT_TRUE(rig.modem().raw.empty());
    EXPECT_EQ(str_fin[0], 0);
    EXPECT_EQ(rig.regs().written_values(TIMER4_BASE + GPTMCTL), (std::vector<uint32_t>{0x101, 0}));
    EXPECT_EQ(rig.regs().written_values(WTIMER1_BASE + GPTMCTL), (std::vector<uint32_t>{0x1, 0}));
}

TEST_F(Upload, TelemetryCharacters) {
    struct Case {
        int32_t run, programme, stage, time;
        const char* expected;
    };
    const Case cases[] = {{1, 3, 3, 1800, "1331800"}, {2, 1, 1, 59, "2110059"}, {0, 0, 3, 0, "0030000"},
                          {1, 2, 2, 754, "1220754"}};
    for (const Case& c : cases) {
        state.run_state = c.run;
        state.mode = c.programme;
        mode = c.stage;
        state.time = c.time;
        telemetry_step();
        const std::string got = std::string{field1, field2, field3} + const_cast<const char*>(field4);
        EXPECT_EQ(got, c.expected);
    }
}

// The tick takes the four characters of one pass, even if it lands while the loop is writing them.
TEST_F(Upload, TheBodyIsAConsistentSnapshot) {
    running(2, 600, 2);
    field4[2] = '5';  // the loop half-way through writing 0590
    field4[3] = '9';
    Timer_10shandler();
    ASSERT_EQ(rig.modem().bodies.size(), 0u);
    rig.advance(3 * kSecond);
    ASSERT_EQ(rig.modem().bodies.size(), 1u);
    EXPECT_EQ(rig.modem().bodies[0], kBody + "\r");
}

// While the loop is inside an exchange (here: mid-message), an upload step sends nothing.
TEST_F(Upload, AStepNeverStartsWhileTheLoopIsInsideAnExchange) {
    running(2, 600, 2);
    main_exchange = 1;
    Timer_10shandler();
    Timer_1shandler();
    main_exchange = 0;
    EXPECT_TRUE(rig.modem().raw.empty());
    EXPECT_EQ(uploads_skipped, 2);
    EXPECT_EQ(rig.reg(TIMER4_BASE + GPTMCTL), 0x101u);
    EXPECT_EQ(rig.reg(WTIMER1_BASE + GPTMCTL), 0x1u);
}

// The upload tick arriving while the loop waits for the text prompt is the same case, seen from
// the prompt's side: the tick is skipped and the message goes out whole.
TEST_F(Upload, ATickDuringAMessageLeavesTheMessageWhole) {
    running(2, 600, 2);
    rig.modem().answer_delay = 20 * kClocksPerMs;
    bool ticked = false;
    rig.poll_step = kClocksPerMs;
    auto& fake = rig.regs();
    fake.on_read = [&, previous = fake.on_read](uint32_t a, uint32_t& r) {
        previous(a, r);
        if (!ticked && a == WTIMER3_BASE + GPTMTAV) {
            ticked = true;
            Timer_10shandler();
        }
    };
    Command_msg(recipient_command, "Wash Pause");
    fake.on_read = nullptr;
    EXPECT_TRUE(ticked);
    EXPECT_EQ(rig.modem().raw, "AT+CMGS=\"" SUDORA_SMS_RECIPIENT "\"\rWash Pause\x1A");
}

// A dead modem: each upload step gives up within its cap, so a priority-5 handler never holds
// the countdown for a whole second; when the modem is back the next tick uploads again.
TEST_F(Upload, DeadModemStepsStayUnderASecondAndLaterTicksTryAgain) {
    running(2, 600, 2);
    rig.poll_step = kClocksPerMs;
    rig.modem().silent = true;
    const uint64_t tick = duration([] { Timer_10shandler(); });
    EXPECT_LT(tick, kSecond);
    EXPECT_EQ(rig.modem().raw, "ATE0\r") << "no data command without the echo-off answer";
    rig.advance(4 * kSecond);
    Timer_0_8shandler();
    rig.advance(4 * kSecond);
    const uint64_t action = duration([] { Timer_1shandler(); });
    EXPECT_LT(action, kSecond);

    rig.modem().silent = false;
    rig.modem().raw.clear();
    rig.advance(20 * kSecond);
    chain();
    EXPECT_EQ(rig.modem().bodies.size(), 1u);
}

TEST_F(Upload, NoDataPromptNoBody) {
    running(2, 600, 2);
    rig.modem().no_download = true;
    chain();
    EXPECT_TRUE(rig.modem().bodies.empty());
    EXPECT_EQ(rig.modem().raw.find("api_key"), std::string::npos) << "the body never went out as a command";
    EXPECT_EQ(rig.modem().lines, (Lines{"ATE0", "AT+HTTPDATA=70,2000", "ATE1"})) << "nothing to post";
    EXPECT_EQ(wait_for_dld, 0);
}

// Old "D"s (a "CID" echo, "+CPIN: READY") must not let the body go before the data prompt.
TEST_F(Upload, StaleDsDoNotReleaseTheBodyEarly) {
    running(2, 600, 2);
    rig.modem_says("+CPIN: READY\r\nCID");
    ASSERT_EQ(wait_for_dld, 2);
    rig.modem().no_download = true;
    Timer_10shandler();
    EXPECT_EQ(rig.modem().raw.find("api_key"), std::string::npos);
}

// Even a modem that echoes the request data never shows the key on the console.
TEST_F(Upload, TheKeyNeverReachesTheConsole) {
    running(2, 600, 2);
    rig.modem().echo = true;
    rig.modem().echo_everything = true;
    Timer_10shandler();
    rig.advance(3 * kSecond);
    ASSERT_EQ(rig.modem().bodies.size(), 1u);
    const std::string key = SUDORA_WRITE_KEY;
    EXPECT_EQ(rig.console().find(key), std::string::npos);
    EXPECT_NE(rig.console().find("api_key=" + std::string(16, '*') + "&field1=1"), std::string::npos)
        << rig.console();
}

}  // namespace
}  // namespace sudora::test
