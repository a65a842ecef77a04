// Fault injection in the modem model: the text form, and what each fault does on the line.
#include <bit>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem_fixture.hpp"
#include "parts/modem_faults.hpp"

namespace vboard::testing {
namespace {

// --- the text form ------------------------------------------------------------------------------

TEST(FaultPlanText, ParsesEveryKindAndDescribesItBack) {
    const char* canonical[] = {
        "silent",
        "silent@42.5",
        "error=AT+SAPBR=1",
        "error=AT+CMGS@10",
        "error#7",
        "no-prompt",
        "no-download@3",
        "drop=0.25",
        "drop/9",
        "corrupt=0.01@20",
        "corrupt/3",
        "rx-drop/4",
        "rx-corrupt=0.5",
        "slow*3.5",
        "slow+250",
        "urc@12=RING",
        "urc#3=+CMTI: \"SM\",1",
        "recover@100",
        "seed=12345",
        "silent@40;urc#7=RING;recover@100;seed=9",
    };
    for (const char* text : canonical) {
        const auto r = parse_modem_faults(text);
        ASSERT_TRUE(r.plan) << text << ": " << r.error;
        EXPECT_EQ(describe(*r.plan), text);
    }
}

TEST(FaultPlanText, ReadsTimesInSecondsOrMilliseconds) {
    const auto r = parse_modem_faults(" silent@1500ms ; recover@2.5s ;");
    ASSERT_TRUE(r.plan) << r.error;
    ASSERT_EQ(r.plan->faults.size(), 1u);
    EXPECT_EQ(r.plan->faults[0].from, cycles_from_ms(1500));
    EXPECT_EQ(r.plan->recover_at, cycles_from_seconds(2.5));
    EXPECT_TRUE(parse_modem_faults("").plan->empty());
}

TEST(FaultPlanText, RejectsBadItemsWithAMessageNamingThem) {
    const char* bad[] = {
        "loud", "silent@", "silent@soon", "silent@-1", "error=", "error#0", "error#x", "drop", "drop=1.5",
        "drop=-0.1", "drop/0", "corrupt=", "slow*", "slow*x", "slow+-3", "urc@5", "urc@5=", "urc#0=RING",
        "urc@x=RING", "recover@", "seed=-1", "AT;silent",
    };
    for (const char* text : bad) {
        const auto r = parse_modem_faults(text);
        EXPECT_FALSE(r.plan) << text;
        EXPECT_NE(r.error.find("bad modem fault"), std::string::npos) << text;
    }
    // The message names the item that is wrong, not the whole list.
    EXPECT_NE(parse_modem_faults("silent;drop=7;urc@1=RING").error.find("'drop=7'"), std::string::npos);
}

// --- behaviour ------------------------------------------------------------------------------------

class ModemFaultTest : public ModemTest {
protected:
    void plan(const char* text) {
        auto r = parse_modem_faults(text);
        ASSERT_TRUE(r.plan) << r.error;
        modem->set_faults(*r.plan);
    }
    void at_ms(double ms) { clock.advance_to(cycles_from_ms(ms)); }
};

TEST_F(ModemFaultTest, SilentFromPowerUpSaysNothingAtAll) {
    auto c = quiet();
    c.power_up_messages = true;
    make(c);
    plan("silent");
    advance_ms(3000);
    EXPECT_EQ(command("AT", 100), "");
    EXPECT_EQ(command("AT+CMGF=1", 100), "");
    EXPECT_TRUE(modem->state().silent);
    EXPECT_TRUE(modem->commands().empty());
    EXPECT_TRUE(port.frames().empty());
}

TEST_F(ModemFaultTest, SilenceMidwayLosesTheExchangeAndRecoveryKeepsTheSettings) {
    plan("silent@1;recover@3");
    EXPECT_EQ(command("AT+CMGF=1"), "AT+CMGF=1\r\r\nOK\r\n");
    EXPECT_EQ(command("AT+CMGS=\"+15550100001\""), "AT+CMGS=\"+15550100001\"\r\r\n> ");
    EXPECT_EQ(command("AT+SAPBR=1,1", 100), "AT+SAPBR=1,1\r") << "taken as message text";
    at_ms(1100);
    EXPECT_EQ(say("Wash Start\x1A", 1500), "");  // the modem hears nothing now
    at_ms(3000);
    EXPECT_FALSE(modem->state().silent);
    // Back in command mode: the message under way was dropped, text mode was kept.
    EXPECT_EQ(command("AT+CMGF?"), "AT+CMGF?\r\r\n+CMGF: 1\r\n\r\nOK\r\n");
    EXPECT_TRUE(modem->messages().empty());
}

TEST_F(ModemFaultTest, AnAnswerDueDuringASilenceIsLostWithItsEffect) {
    plan("silent@1");
    EXPECT_EQ(command("AT+SAPBR=1,1", 100), "AT+SAPBR=1,1\r");
    advance_ms(5000);
    EXPECT_EQ(port.take(), "");
    EXPECT_FALSE(modem->state().bearer_open);
}

struct ErrorCase {
    const char* name;
    const char* plan;
    std::vector<std::pair<double, const char*>> commands;  // at ms, command line
    std::vector<bool> errors;                               // which of them answer ERROR
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.plan; }

class ModemErrorFaultTest : public ModemFaultTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ModemErrorFaultTest, AnswersErrorToTheChosenCommandsOnly) {
    const auto& p = GetParam();
    plan(p.plan);
    ASSERT_EQ(p.commands.size(), p.errors.size());
    for (std::size_t i = 0; i < p.commands.size(); ++i) {
        at_ms(p.commands[i].first);
        const std::string line = p.commands[i].second;
        const std::string expected = line + "\r\r\n" + (p.errors[i] ? "ERROR" : "OK") + "\r\n";
        EXPECT_EQ(command(line, 3000), expected) << "command " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModemErrorFaultTest,
    ::testing::Values(
        ErrorCase{"ByPrefix",
                  "error=AT+SAPBR=1",
                  {{0, "AT"}, {3100, "AT+SAPBR=1,1"}, {6200, "AT+SAPBR=3,1,\"APN\",\"x\""}, {9300, "at+sapbr=1,1"}},
                  {false, true, false, true}},
        ErrorCase{"ByNumber", "error#2", {{0, "AT"}, {3100, "AT"}, {6200, "AT"}}, {false, true, false}},
        ErrorCase{"FromATimeUntilRecovery",
                  "error=AT+CGATT@5;recover@12",
                  {{0, "AT+CGATT=1"}, {5000, "AT+CGATT=1"}, {8100, "AT+CGATT=0"}, {12000, "AT+CGATT=1"}},
                  {false, true, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModemFaultTest, AnErroredCommandIsNotCarriedOut) {
    plan("error=AT+HTTPINIT");
    command("AT+HTTPINIT");
    EXPECT_FALSE(modem->state().http_initialised);
    EXPECT_EQ(command("AT+HTTPTERM"), "AT+HTTPTERM\r\r\nERROR\r\n");
}

TEST_F(ModemFaultTest, NoPromptSwallowsTheMessageCommandAndTheNextCommandWorks) {
    plan("no-prompt");
    command("AT+CMGF=1");
    EXPECT_EQ(command("AT+CMGS=\"+15550100001\"", 5000), "AT+CMGS=\"+15550100001\"\r");
    EXPECT_EQ(modem->state().mode, ModemMode::Command);
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
}

TEST_F(ModemFaultTest, NoDownloadSwallowsTheDataCommandAndTheBodyIsNotACommand) {
    plan("no-download");
    http_ready();
    EXPECT_EQ(command("AT+HTTPDATA=70,2000", 5000), "AT+HTTPDATA=70,2000\r");
    EXPECT_EQ(say(body(kTestKey) + "\r", 3000), "");
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(modem->commands().size(), 7u);  // 5 of the set-up, HTTPDATA, AT
}

TEST_F(ModemFaultTest, EveryNthByteSentIsDropped) {
    plan("drop/2");
    EXPECT_EQ(command("AT"), "A\r\nK\n");  // of A T CR CR LF O K CR LF, the 2nd, 4th, ... are lost
}

TEST_F(ModemFaultTest, CorruptedBytesDifferInOneBitEach) {
    const std::string clean = command("AT+CGATT?");
    plan("corrupt/1");
    const std::string bad = command("AT+CGATT?");
    ASSERT_EQ(bad.size(), clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i)
        EXPECT_EQ(std::popcount(static_cast<unsigned>(static_cast<unsigned char>(clean[i] ^ bad[i]))), 1) << i;
}

TEST_F(ModemFaultTest, BytesLostOnTheWayInGarbleTheCommand) {
    plan("rx-drop/3");  // the 3rd, 6th and 9th byte of AT+CGATT=1 are lost
    EXPECT_EQ(command("AT+CGATT=1", 1000), "ATCGTT1\r\r\nERROR\r\n");
    EXPECT_FALSE(modem->state().attached);
}

TEST_F(ModemFaultTest, SlowAnswersComeLater) {
    struct Case {
        const char* plan;
        Cycle at_least;
        Cycle below;
    };
    const Case cases[] = {
        {"", cycles_from_ms(3), cycles_from_ms(4)},
        {"slow*10", cycles_from_ms(30), cycles_from_ms(31)},
        {"slow+500", cycles_from_ms(503), cycles_from_ms(504)},
        {"slow*10;slow+500", cycles_from_ms(530), cycles_from_ms(531)},
    };
    for (const auto& c : cases) {
        plan(c.plan);
        port.take();
        const std::size_t before = port.frames().size();
        port.chip_sends("AT\r");
        const Cycle cr = clock.now() + 3 * 1390;
        advance_ms(1000);
        ASSERT_EQ(port.take(), "AT\r\r\nOK\r\n") << c.plan;
        const Cycle ok_first = port.frames()[before + 3].cycle;  // the CR before OK
        EXPECT_GE(ok_first - cr, c.at_least) << c.plan;
        EXPECT_LT(ok_first - cr, c.below) << c.plan;
    }
}

TEST_F(ModemFaultTest, UnsolicitedLinesAtATimeAndInsideAnExchange) {
    plan("urc@0.5=RING;urc#2=+CMTI: \"SM\",1");
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
    at_ms(600);
    EXPECT_EQ(port.take(), "\r\nRING\r\n");
    EXPECT_GE(port.cycle_of("\r\nRING"), cycles_from_ms(500));
    EXPECT_EQ(command("AT+CMGF=1"), "AT+CMGF=1\r\r\n+CMTI: \"SM\",1\r\n\r\nOK\r\n");
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
    const auto tx = log.of_type("modem_tx");
    int unsolicited = 0;
    for (const auto& e : tx) unsolicited += e.fields.contains("unsolicited") ? 1 : 0;
    EXPECT_EQ(unsolicited, 2);
}

// --- determinism ------------------------------------------------------------------------------------

// A whole modem on its own clock, driven through a short session.
std::vector<FakeSerialPort::Frame> run_session(const char* plan_text) {
    Scheduler clock;
    EventLog log{clock};
    CloudService cloud{clock, log, CloudConfig{kTestHost, kTestKey}};
    FakeSerialPort port{clock};
    ModemConfig config;
    Modem modem{clock, port, log, &cloud, config};
    modem.set_faults(*parse_modem_faults(plan_text).plan);
    for (const char* line : {"ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1", "AT+CGATT=1", "AT+SAPBR=1,1", "AT+CMGS=\"1\""}) {
        port.chip_sends(std::string(line) + "\r");
        clock.advance_to(clock.now() + cycles_from_seconds(3));
    }
    port.chip_sends("Wash Start\x1A");
    clock.advance_to(clock.now() + cycles_from_seconds(3));
    return port.frames();
}

bool same(const std::vector<FakeSerialPort::Frame>& a, const std::vector<FakeSerialPort::Frame>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].cycle != b[i].cycle || a[i].byte != b[i].byte) return false;
    return true;
}

TEST(ModemDeterminism, TheSameSeedGivesTheSameLineAndAnotherSeedAnother) {
    const auto clean = run_session("");
    const auto a = run_session("drop=0.2;corrupt=0.1;rx-drop=0.05;seed=7");
    const auto b = run_session("drop=0.2;corrupt=0.1;rx-drop=0.05;seed=7");
    const auto c = run_session("drop=0.2;corrupt=0.1;rx-drop=0.05;seed=8");
    EXPECT_TRUE(same(a, b));
    EXPECT_FALSE(same(a, c));
    EXPECT_FALSE(same(a, clean));
    EXPECT_LT(a.size(), clean.size());
    EXPECT_GT(a.size(), clean.size() / 2);
}

}  // namespace
}  // namespace vboard::testing

namespace vboard::testing {
namespace {

// Random command fragments, control bytes and pauses, with damaged bytes both ways: the modem
// must neither crash nor stick, and after an escape and the longest data limit it answers again.
TEST_F(ModemFaultTest, SurvivesRandomFragmentsAndAnswersAfterwards) {
    const char* tokens[] = {"AT", "at", "+CMGS=\"1\"", "+HTTPDATA=5,1000", "+HTTPINIT", "+SAPBR=1,1",
                            "+SAPBR=3,1,\"APN\",\"x\"", "+HTTPPARA=\"URL\",\"api.example.net/update\"",
                            "+HTTPACTION=1", "+HTTPACTION=0", "+HTTPREAD", "+CMGF=1", "+HTTPTERM", "+CGATT=0",
                            "+CGATT=1", "E0", "E1", "\r", "\r", "\x1A", "\x1B", "\"", ",", "=", "?", "x", "\b",
                            "api_key=ABCDEFGH12345678&field1=1"};
    for (const char* faults : {"", "drop=0.05;corrupt=0.05;rx-corrupt=0.02;seed=3"}) {
        make(quiet());
        plan(faults);
        ModemFaultRandom pick(11);
        for (int i = 0; i < 3000; ++i) {
            port.chip_sends(tokens[pick.next() % std::size(tokens)]);
            if (pick.next() % 8 == 0) advance_ms(static_cast<double>(pick.next() % 3000));
        }
        advance_ms(5000);
        modem->set_faults({});
        port.take();
        // Out of any message text, past any data limit, then a plain command.
        say("\x1B", 1500);
        say("\x1B\r", 1500);
        EXPECT_NE(command("AT", 2000).find("\r\nOK\r\n"), std::string::npos) << faults;
        EXPECT_EQ(modem->state().mode, ModemMode::Command);
        for (const auto& e : log.events())
            ASSERT_EQ(e.to_json().dump().find(kTestKey), std::string::npos) << e.to_json().dump();
    }
}

}  // namespace
}  // namespace vboard::testing
