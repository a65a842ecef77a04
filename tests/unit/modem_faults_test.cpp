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
        "restart@30",
        "restart@0.25",
        "no-echo",
        "no-echo@5",
        "no-echo=AT+CMGS",
        "no-echo=ATE0@12",
        "busy=buffer",
        "busy=lose@10",
        "busy=abort",
        "delay:bearer_open=86s",
        "delay:sms_delivery=15s@60",
        "delay:simple=2500ms",
        "delay:AT+SAPBR=1,1=84500ms",
        "delay:ATE0=2s",
        "delay:at+cgatt=0=1.0000625s",
        "urc:AT+CMGS=>",
        "urc:AT+SAPBR=1@20=OK",
        "urc-prompt:AT+HTTPDATA=RDY",
        "urc-prompt:AT+CMGS@40=ERROR",
        "cmt@12=Wash D",
        "cmt#3=OK",
        "cmt:AT+CMGF=1=ERROR",
        "cmt-prompt:AT+CMGS@40=> D",
        "urc-end:AT+CMGS=OK",
        "cmt-end:AT+HTTPDATA@3=ERROR",
        "silent@40;restart@100;busy=abort;delay:AT+CGATT=0=2s;cmt:AT+CMGS=OK",
    };
    for (const char* text : canonical) {
        const auto r = parse_modem_faults(text);
        // The plan is dereferenced on the next line, so a failed parse has to end the test here,
        // with the parser's message.
        ASSERT_TRUE(r.plan) << text << ": " << r.error;
        EXPECT_EQ(describe(*r.plan), text);
    }
}

TEST(FaultPlanText, ReadsTimesInSecondsOrMilliseconds) {
    // Blanks around items and a trailing semicolon are tolerated, and a time may carry its unit.
    const auto r = parse_modem_faults(" silent@1500ms ; recover@2.5s ;");
    ASSERT_TRUE(r.plan) << r.error;
    // The recovery is a property of the plan and not a fault, so two items leave one entry in the
    // list.
    ASSERT_EQ(r.plan->faults.size(), 1u);
    EXPECT_EQ(r.plan->faults[0].from, cycles_from_ms(1500));
    EXPECT_EQ(r.plan->recover_at, cycles_from_seconds(2.5));
    // An empty text is a valid plan without faults, which the tables below use for their
    // undisturbed cases.
    EXPECT_TRUE(parse_modem_faults("").plan->empty());
}

TEST(FaultPlanText, RejectsBadItemsWithAMessageNamingThem) {
    // The limits that the parser keeps: counts after '#' and '/' start at 1, a probability lies
    // between 0 and 1, times are not negative, a prefix starts with AT, and injected text holds no
    // control characters. One bad item rejects the list, as "AT;silent" shows.
    const char* bad[] = {
        "loud", "silent@", "silent@soon", "silent@-1", "error=", "error#0", "error#x", "drop", "drop=1.5",
        "drop=-0.1", "drop/0", "corrupt=", "slow*", "slow*x", "slow+-3", "urc@5", "urc@5=", "urc#0=RING",
        "urc@x=RING", "recover@", "seed=-1", "AT;silent",
        "restart", "restart@", "restart@x", "restart=5", "no-echo=", "no-echo@x", "busy", "busy=", "busy=wait",
        "busy=abort@x", "delay:", "delay:warp=1s", "delay:simple", "delay:simple=", "delay:simple=x", "delay:=1s",
        "delay:AT=-1", "delay:ATE0=2s@x", "urc:=RING", "urc:CMGS=RING", "urc:AT+CMGS=", "urc:AT+CMGS", "urc-prompt:",
        "urc-prompt=AT=RING", "urc-x:AT=RING", "urc-end=AT=OK", "urc-end:X=OK", "urc:AT@x=RING", "cmt", "cmt@x=Hi", "cmt#0=Hi", "cmt:AT@x=Hi",
        "cmt@1=a\tb", "cmt:AT+CMGS=\x1b",
    };
    for (const char* text : bad) {
        const auto r = parse_modem_faults(text);
        EXPECT_FALSE(r.plan) << text;
        EXPECT_NE(r.error.find("bad modem fault"), std::string::npos) << text;
    }
    // The message names the item that is wrong, not the whole list.
    EXPECT_NE(parse_modem_faults("silent;drop=7;urc@1=RING").error.find("'drop=7'"), std::string::npos);
    // ... and says what would have been right.
    const std::pair<const char*, const char*> hints[] = {
        {"busy=wait", "busy=abort"},
        {"delay:warp=1s", "bearer_open"},
        {"delay:ATE0=soon", "not a time"},
        {"restart", "restart@SECONDS"},
        {"urc:CMGS=>", "starts with AT"},
        {"cmt#0=Hi", "cmt#N=TEXT"},
    };
    for (const auto& [text, hint] : hints)
        EXPECT_NE(parse_modem_faults(text).error.find(hint), std::string::npos) << text << ": " << parse_modem_faults(text).error;
}

TEST(FaultPlanText, SplitsPrefixedItemsWhereTheirPartsEnd) {
    // A prefix may hold '=' and ','; the text of a timed or numbered item may hold '='.
    struct Case {
        const char* text;
        ModemFaultKind kind;
        const char* prefix;
        const char* line;
        Cycle from;
    };
    // With a prefix, the split falls at the last '=' in these cases: "AT+SAPBR=1,1=+CPIN: READY"
    // gives the prefix "AT+SAPBR=1,1". Without one it falls at the first, so "urc@1=a=b" keeps
    // "a=b" as its text. A start time belongs to the prefix side for lines and prompts, but
    // follows the value for delays.
    const Case cases[] = {
        {"urc:AT+SAPBR=1,1=+CPIN: READY", ModemFaultKind::UrcOnCommand, "AT+SAPBR=1,1", "+CPIN: READY", 0},
        {"cmt-prompt:AT+CMGS=\"@60=OK", ModemFaultKind::UrcAtPrompt, "AT+CMGS=\"", "OK", cycles_from_seconds(60)},
        {"urc@1=a=b", ModemFaultKind::UrcAt, "", "a=b", cycles_from_seconds(1)},
        {"delay:AT+CGATT=0=2s@30", ModemFaultKind::DelayCommand, "AT+CGATT=0", "", cycles_from_seconds(30)},
        {"no-echo=AT+HTTPPARA=\"URL\"", ModemFaultKind::NoEcho, "AT+HTTPPARA=\"URL\"", "", 0},
    };
    for (const auto& c : cases) {
        const auto r = parse_modem_faults(c.text);
        ASSERT_TRUE(r.plan) << c.text << ": " << r.error;
        ASSERT_EQ(r.plan->faults.size(), 1u) << c.text;
        const ModemFault& f = r.plan->faults[0];
        EXPECT_EQ(f.kind, c.kind) << c.text;
        EXPECT_EQ(f.prefix, c.prefix) << c.text;
        EXPECT_EQ(f.text, c.line) << c.text;
        EXPECT_EQ(f.from, c.from) << c.text;
    }
    const auto named = parse_modem_faults("delay:sms_delivery=15s");
    ASSERT_TRUE(named.plan);
    // A named delay is kept as a pointer to the ModemTiming member that it replaces, while a delay
    // for a command is kept with its prefix.
    EXPECT_EQ(named.plan->faults[0].delay_field, &ModemTiming::sms_delivery);
    EXPECT_EQ(named.plan->faults[0].delay, cycles_from_seconds(15));
    // The cmt and urc items share their kinds; this flag alone tells an incoming message from a
    // plain line.
    EXPECT_TRUE(parse_modem_faults("cmt@1=Hi").plan->faults[0].message);
    EXPECT_FALSE(parse_modem_faults("urc@1=Hi").plan->faults[0].message);
}

// --- behaviour ------------------------------------------------------------------------------------

class ModemFaultTest : public ModemTest {
protected:
    // ASSERT in a helper leaves the helper but not the test: after a bad text the test goes on
    // with the faults it had before. Setting a plan replaces the earlier one as a whole.
    void plan(const char* text) {
        auto r = parse_modem_faults(text);
        ASSERT_TRUE(r.plan) << r.error;
        modem->set_faults(*r.plan);
    }
    // Moves to an absolute time, which is what '@' in a plan refers to, whereas advance_ms counts
    // from the present.
    void at_ms(double ms) { clock.advance_to(cycles_from_ms(ms)); }
};

// Without a time the silence holds from the start. The plan is set before the clock moves, so even
// the first power-up line is caught.
TEST_F(ModemFaultTest, SilentFromPowerUpSaysNothingAtAll) {
    auto c = quiet();
    c.power_up_messages = true;
    make(c);
    plan("silent");
    advance_ms(3000);
    EXPECT_EQ(command("AT", 100), "");
    EXPECT_EQ(command("AT+CMGF=1", 100), "");
    EXPECT_TRUE(modem->state().silent);
    // A silent modem does not hear either: the two lines are not recorded as commands.
    EXPECT_TRUE(modem->commands().empty());
    EXPECT_TRUE(port.frames().empty());
}

TEST_F(ModemFaultTest, SilenceMidwayLosesTheExchangeAndRecoveryKeepsTheSettings) {
    plan("silent@1;recover@3");
    EXPECT_EQ(command("AT+CMGF=1"), "AT+CMGF=1\r\r\nOK\r\n");
    EXPECT_EQ(command("AT+CMGS=\"+15550100001\""), "AT+CMGS=\"+15550100001\"\r\r\n> ");
    EXPECT_EQ(command("AT+SAPBR=1,1", 100), "AT+SAPBR=1,1\r\n> ") << "taken as message text: a new text line";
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
    // The line is received in time, but opening the bearer takes 2500 ms, so its answer falls due
    // after the silence has begun at 1 s.
    EXPECT_EQ(command("AT+SAPBR=1,1", 100), "AT+SAPBR=1,1\r");
    advance_ms(5000);
    EXPECT_EQ(port.take(), "");
    // The bearer opens together with the answer, so losing one loses the other.
    EXPECT_FALSE(modem->state().bearer_open);
}

struct ErrorCase {
    const char* name;
    const char* plan;
    // The start times leave room for the 3000 ms window of the command before.
    std::vector<std::pair<double, const char*>> commands;  // at ms, command line
    std::vector<bool> errors;                               // which of them answer ERROR
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.plan; }

class ModemErrorFaultTest : public ModemFaultTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ModemErrorFaultTest, AnswersErrorToTheChosenCommandsOnly) {
    const auto& p = GetParam();
    plan(p.plan);
    // The loop uses one index for both lists.
    ASSERT_EQ(p.commands.size(), p.errors.size());
    for (std::size_t i = 0; i < p.commands.size(); ++i) {
        // The absolute time makes '@' and recover@ in the plan fall between known commands.
        at_ms(p.commands[i].first);
        const std::string line = p.commands[i].second;
        // The lines are chosen so that the answer would be OK without the fault; an ERROR can then
        // come from the plan alone.
        const std::string expected = line + "\r\r\n" + (p.errors[i] ? "ERROR" : "OK") + "\r\n";
        EXPECT_EQ(command(line, 3000), expected) << "command " << i + 1;
    }
}

// The prefix is compared without regard to case, so "at+sapbr=1,1" is hit while "AT+SAPBR=3,..."
// is not. A number hits one command: with error#2 the third AT is answered OK again. Both ends of
// a period count from their exact time: the command at 5000 ms fails, and the one at 12000 ms is
// fine again.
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
    // AT+HTTPTERM fails when there is no service, which confirms from outside that AT+HTTPINIT had
    // no effect.
    EXPECT_EQ(command("AT+HTTPTERM"), "AT+HTTPTERM\r\r\nERROR\r\n");
}

TEST_F(ModemFaultTest, NoPromptSwallowsTheMessageCommandAndTheNextCommandWorks) {
    plan("no-prompt");
    command("AT+CMGF=1");
    // The line is echoed and then nothing comes, however long the controller waits.
    EXPECT_EQ(command("AT+CMGS=\"+15550100001\"", 5000), "AT+CMGS=\"+15550100001\"\r");
    // The modem must not be left in text entry, or it would take the next AT as message text.
    EXPECT_EQ(modem->state().mode, ModemMode::Command);
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
}

TEST_F(ModemFaultTest, NoDownloadSwallowsTheDataCommandAndTheBodyIsNotACommand) {
    plan("no-download");
    http_ready();
    EXPECT_EQ(command("AT+HTTPDATA=70,2000", 5000), "AT+HTTPDATA=70,2000\r");
    // No data input was opened, so the body is neither stored nor echoed nor answered with an
    // ERROR.
    EXPECT_EQ(say(body(kTestKey) + "\r", 3000), "");
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(modem->commands().size(), 7u);  // 5 of the set-up, HTTPDATA, AT
}

TEST_F(ModemFaultTest, EveryNthByteSentIsDropped) {
    // The count runs over echo and answer alike.
    plan("drop/2");
    EXPECT_EQ(command("AT"), "A\r\nK\n");  // of A T CR CR LF O K CR LF, the 2nd, 4th, ... are lost
}

TEST_F(ModemFaultTest, CorruptedBytesDifferInOneBitEach) {
    // A query changes no setting, so the second, damaged answer can be compared with this one byte
    // by byte.
    const std::string clean = command("AT+CGATT?");
    // With a count of 1 each byte sent is hit.
    plan("corrupt/1");
    const std::string bad = command("AT+CGATT?");
    ASSERT_EQ(bad.size(), clean.size());
    // XOR leaves a 1 where the bits differ. Narrowing to unsigned char first drops the sign bits,
    // which would otherwise be counted too.
    for (std::size_t i = 0; i < clean.size(); ++i)
        EXPECT_EQ(std::popcount(static_cast<unsigned>(static_cast<unsigned char>(clean[i] ^ bad[i]))), 1) << i;
}

TEST_F(ModemFaultTest, BytesLostOnTheWayInGarbleTheCommand) {
    plan("rx-drop/3");  // the 3rd, 6th and 9th byte of AT+CGATT=1 are lost
    // The echo shows what the modem heard: without '+', the second A and '=' the line reads
    // "ATCGTT1", which is no known command.
    EXPECT_EQ(command("AT+CGATT=1", 1000), "ATCGTT1\r\r\nERROR\r\n");
    EXPECT_FALSE(modem->state().attached);
}

TEST_F(ModemFaultTest, SlowAnswersComeLater) {
    struct Case {
        const char* plan;
        Cycle at_least;
        Cycle below;
    };
    // The undisturbed answer takes 3 ms. The factor applies before the addition: 3 * 10 + 500 =
    // 530 ms, not (3 + 500) * 10. The 1 ms between the bounds leaves room for the answer's first
    // frame.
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
        // Taken before the clock moves: the CR will have arrived three frames from now.
        const Cycle cr = clock.now() + 3 * 1390;
        advance_ms(1000);
        ASSERT_EQ(port.take(), "AT\r\r\nOK\r\n") << c.plan;
        // Skips the three echo frames, which the slow faults do not shift.
        const Cycle ok_first = port.frames()[before + 3].cycle;  // the CR before OK
        EXPECT_GE(ok_first - cr, c.at_least) << c.plan;
        EXPECT_LT(ok_first - cr, c.below) << c.plan;
    }
}

TEST_F(ModemFaultTest, UnsolicitedLinesAtATimeAndInsideAnExchange) {
    // One line is tied to the clock and the other to the second command, counted from the first
    // AT.
    plan("urc@0.5=RING;urc#2=+CMTI: \"SM\",1");
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
    at_ms(600);
    EXPECT_EQ(port.take(), "\r\nRING\r\n");
    EXPECT_GE(port.cycle_of("\r\nRING"), cycles_from_ms(500));
    // The line lands between echo and answer, where a controller that reads the next line as its
    // answer would be misled.
    EXPECT_EQ(command("AT+CMGF=1"), "AT+CMGF=1\r\r\n+CMTI: \"SM\",1\r\n\r\nOK\r\n");
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
    const auto tx = log.of_type("modem_tx");
    int unsolicited = 0;
    for (const auto& e : tx) unsolicited += e.fields.contains("unsolicited") ? 1 : 0;
    // The log marks injected lines, so the two can be told from the modem's own answers.
    EXPECT_EQ(unsolicited, 2);
}

// --- restart ----------------------------------------------------------------------------------------

constexpr const char* kPowerUpLines = "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n";

struct RestartCase {
    const char* name;
    const char* start;  // a command line that opens the exchange under way at the restart
    const char* during; // bytes the chip sends before the restart ...
    const char* after;  // ... and after it: no longer part of any exchange
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class ModemRestartTest : public ModemFaultTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ModemRestartTest, DropsTheExchangeAndComesBackAtPowerUpSettings) {
    const auto& c = GetParam();
    // The restart falls 500 ms after the exchange is opened, which none of the four exchanges
    // outlives with an answer.
    plan("restart@6");
    http_ready();
    EXPECT_EQ(command("AT+CMGF=1"), "AT+CMGF=1\r\r\nOK\r\n");
    EXPECT_EQ(command("ATE0"), "ATE0\r\r\nOK\r\n");
    at_ms(5500);
    port.chip_sends(std::string(c.start) + "\r" + c.during);
    at_ms(5990);
    // Clears the echo and prompt that were still in order, so that what is taken later was sent
    // after the restart or wrongly survived it.
    port.take();
    at_ms(6050);
    // These bytes arrive before the first power-up line and would complete the old exchange if any
    // of it were left.
    port.chip_sends(c.after);
    at_ms(8500);
    // Nothing of the exchange under way: the power-up lines only, at the power-up delays from T.
    EXPECT_EQ(port.take(), kPowerUpLines);
    // RDY is due 100 ms after the restart, and its first frame takes 1390 cycles more.
    EXPECT_EQ(port.cycle_of("\r\nRDY"), cycles_from_ms(6100) + 1390);
    EXPECT_EQ(modem->restarts(), 1);
    const auto s = modem->state();
    EXPECT_EQ(s.mode, ModemMode::Command);
    // Echo was switched off and text mode on before the restart, so these values show a real
    // return to the defaults.
    EXPECT_TRUE(s.echo);
    EXPECT_FALSE(s.text_mode);
    EXPECT_FALSE(s.attached);
    EXPECT_FALSE(s.bearer_open);
    EXPECT_FALSE(s.http_initialised);
    EXPECT_EQ(s.apn, "");
    // In the delivery case the 0x1A was already in, but the 2000 ms of delivery had not passed, so
    // the message is lost.
    EXPECT_TRUE(modem->messages().empty());
    EXPECT_TRUE(modem->requests().empty());
    EXPECT_EQ(log.of_type("modem_restart").size(), 1u);
    // Echo is back on, text mode is off, there is no HTTP service.
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(command("AT+CMGS=\"+15550100001\""), "AT+CMGS=\"+15550100001\"\r\r\n+CMS ERROR: 304\r\n");
    EXPECT_EQ(command("AT+HTTPACTION=1"), "AT+HTTPACTION=1\r\r\nERROR\r\n");
}

// Each case interrupts the modem in another state: waiting for message text, waiting for request
// data, running a command, and delivering a message. The two with bytes for later check that the
// rest of an input is not taken for a new one.
INSTANTIATE_TEST_SUITE_P(
    Exchanges, ModemRestartTest,
    ::testing::Values(RestartCase{"MessageTextEntry", "AT+CMGS=\"+15550100001\"", "Wash St", "art\x1A"},
                      RestartCase{"RequestDataInput", "AT+HTTPDATA=70,10000", "api_key=ABCDEFGH12345678&fi",
                                  "eld1=1&field2=2&field3=2&field4=0600\r"},
                      RestartCase{"RunningCommand", "AT+SAPBR=0,1", "", ""},
                      RestartCase{"MessageDelivery", "AT+CMGS=\"+15550100001\"", "Wash Start\x1A", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModemFaultTest, ARestartCutsOffTheEarlierPowerUpAndEndsASilence) {
    auto c = quiet();
    c.power_up_messages = true;
    make(c);
    // The restart at 1 s cuts the first power-up after three of its five lines. The second set is
    // complete by 3.5 s, the silence runs from 4 s, and the restart at 6 s starts a third set.
    plan("restart@1;silent@4;restart@6");
    at_ms(3500);
    // The first power-up's Call Ready (due at 2 s) never comes: the modem restarted at 1 s.
    EXPECT_EQ(port.take(), "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n" + std::string(kPowerUpLines));
    at_ms(4500);
    EXPECT_EQ(command("AT", 100), "") << "silent";
    at_ms(8500);
    EXPECT_FALSE(modem->state().silent) << "the restart at 6 s ended the silence";
    EXPECT_EQ(port.take(), kPowerUpLines);
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(modem->restarts(), 2);
}

// A restarting modem hears nothing until its "RDY" is on the line: a command sent in between
// gets no answer and is not carried out; the first one after it is answered.
TEST_F(ModemFaultTest, AfterARestartAnswersComeOnlyAfterThePowerUpReport) {
    auto c = quiet();
    c.power_up_messages = true;
    make(c);
    plan("restart@4");
    at_ms(3000);
    port.take();
    at_ms(4010);
    EXPECT_EQ(command("AT", 80), "") << "before RDY";
    at_ms(4200);
    EXPECT_EQ(port.take(), "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n");
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
    ASSERT_EQ(modem->commands().size(), 1u);
    EXPECT_EQ(modem->restart_cycles(), std::vector<Cycle>{cycles_from_seconds(4)});
}

// A booting modem says nothing before its "RDY", at power-up as after a restart: an unsolicited
// line timed for the boot comes after the RDY, and a command sent before the RDY is not heard.
TEST_F(ModemFaultTest, UnsolicitedLinesTimedForTheBootFollowItsRdy) {
    struct Case {
        const char* plan;
        double rdy_ms;  // when the RDY of the boot that holds the line back begins
    };
    for (const Case& c : {Case{"urc@0.001=> 2;recover@1", 100}, Case{"restart@4;urc@4.05=> 2;recover@5", 4100}}) {
        SCOPED_TRACE(c.plan);
        auto config = quiet();
        config.power_up_messages = true;
        make(config);
        port.take();
        plan(c.plan);
        at_ms(c.rdy_ms - 40);
        EXPECT_EQ(port.take().find("> 2"), std::string::npos) << "before RDY";
        EXPECT_EQ(command("AT", 20), "") << "before RDY";
        at_ms(c.rdy_ms + 40);
        EXPECT_EQ(port.take(), "\r\nRDY\r\n\r\n> 2\r\n");
        EXPECT_TRUE(modem->commands().empty()) << "a command before RDY is not heard";
    }
}

// A restart whose RDY falls into a silence: the modem is up all the same and answers once the
// silence ends.
TEST_F(ModemFaultTest, ARestartWhoseReportIsLostInASilenceStillHearsAfterIt) {
    auto c = quiet();
    c.power_up_messages = true;
    make(c);
    plan("restart@4;silent@4.05;recover@5");
    at_ms(5100);
    port.take();
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
}

// A CR inside message text ends a text line: CR LF and a new prompt, and the text goes on; only
// 0x1A sends. With echo off the prompt still comes.
TEST_F(ModemFaultTest, ACarriageReturnInMessageTextAsksForTheNextLine) {
    EXPECT_EQ(command("AT+CMGF=1"), "AT+CMGF=1\r\r\nOK\r\n");
    EXPECT_EQ(command("AT+CMGS=\"+15550100001\""), "AT+CMGS=\"+15550100001\"\r\r\n> ");
    EXPECT_EQ(say("AT\r", 50), "AT\r\n> ");
    EXPECT_EQ(say("Hi\x1A", 3000), "Hi\r\n+CMGS: 1\r\n\r\nOK\r\n");
    ASSERT_EQ(modem->messages().size(), 1u);
    EXPECT_EQ(modem->messages()[0].text, "AT\rHi");
    EXPECT_EQ(command("ATE0"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(command("AT+CMGS=\"+15550100001\""), "\r\n> ");
    EXPECT_EQ(say("x\r", 50), "\r\n> ");
    EXPECT_EQ(say("\x1B", 50), "\r\nOK\r\n");
}

// What a run's checker reads of the modem: the lines that came while it was busy, and when each
// request data entry's prompt went out and its first byte came.
TEST_F(ModemFaultTest, RecordsBusyLinesAndDataEntries) {
    plan("busy=lose;delay:AT+SAPBR=1,1=500ms");
    http_ready();
    port.chip_sends("AT+SAPBR=1,1\r");
    advance_ms(100);
    port.chip_sends("AT\r");
    advance_ms(1000);
    ASSERT_EQ(modem->busy_inputs().size(), 1u);
    EXPECT_EQ(modem->busy_inputs()[0].line, "AT");
    EXPECT_EQ(modem->busy_inputs()[0].mode, ModemBusyMode::Lose);
    port.take();
    port.chip_sends("AT+HTTPDATA=5,2000\rab");  // two bytes before the prompt
    advance_ms(100);
    port.chip_sends("cde");
    advance_ms(100);
    ASSERT_EQ(modem->data_entries().size(), 1u);
    const auto& e = modem->data_entries()[0];
    EXPECT_LT(e.first_byte, e.prompt) << "the body began before its DOWNLOAD";
    EXPECT_EQ(e.data, "abcde");
    EXPECT_NE(e.ended, kNever);
}

// --- lines as a test sets them up ---------------------------------------------------------------------

struct TimedStep {
    // 0 means at once after the step before.
    double at_ms;        // when the chip starts sending
    const char* send;    // bytes, CR included
    // Compared as a whole, so an injected line in the wrong place fails the step as much as one
    // that does not come.
    const char* expect;  // all the modem sends back within `wait_ms`
    double wait_ms = 50;
};
struct TimedCase {
    const char* name;
    const char* plan;
    std::vector<TimedStep> steps;
    // Left empty, the list demands that no message was delivered.
    std::vector<const char*> messages = {};  // texts delivered, in order
};

void PrintTo(const TimedCase& c, std::ostream* os) { *os << c.plan; }

class ModemTimedFaultTest : public ModemFaultTest, public ::testing::WithParamInterface<TimedCase> {};

TEST_P(ModemTimedFaultTest, SendsWhatTheFaultSays) {
    const auto& c = GetParam();
    plan(c.plan);
    for (const auto& s : c.steps) {
        // The clock has moved on after the first step, so 0 cannot be passed on as an absolute
        // time.
        if (s.at_ms > 0) at_ms(s.at_ms);
        EXPECT_EQ(say(s.send, s.wait_ms), s.expect) << "after " << s.send;
    }
    std::vector<std::string> texts;
    for (const auto& m : modem->messages()) texts.push_back(m.text);
    // Shows that injected lines and a suppressed echo leave the message text itself untouched.
    EXPECT_EQ(texts, std::vector<std::string>(c.messages.begin(), c.messages.end()));
}

// A macro and not a constant, so that it joins with the string literals next to it. It is the
// header line of an incoming message; the text follows on a line of its own.
#define CMT_LINE "\r\n+CMT: \"+15550100002\",\"\",\"26/12/18,10:00:00+00\"\r\n"

// A urc or cmt item tied to a prefix fires once: the second AT+CMGS gets its plain prompt. Its
// place follows the suffix: after the echo, after the prompt, or after the end of the text and
// before the answer. In "\r\n>\r\n\r\n> " the first '>' is the injected line and the second the
// real prompt. With "AT+SAPBR=1@1" the line at 0 comes too early and "AT+SAPBR=0,1" does not
// match, so the one at 5000 ms is hit. Silencing the echo of AT+CMGS silences its message text
// too.
const TimedCase kTimedCases[] = {
    {"NoEcho",
     "no-echo",
     {{0, "AT\r", "\r\nOK\r\n"},
      {0, "AT+CMGF=1\r", "\r\nOK\r\n"},
      {0, "AT+CMGS=\"+15550100001\"\r", "\r\n> "},
      {0, "Wash Start\x1A", "\r\n+CMGS: 1\r\n\r\nOK\r\n", 3000}},
     {"Wash Start"}},
    {"NoEchoForOneCommand",
     "no-echo=AT+CMGS",
     {{0, "AT+CMGF=1\r", "AT+CMGF=1\r\r\nOK\r\n"},
      {0, "AT+CMGS=\"+15550100001\"\r", "\r\n> "},
      {0, "Wash Start\x1A", "\r\n+CMGS: 1\r\n\r\nOK\r\n", 3000},
      {0, "AT\r", "AT\r\r\nOK\r\n"}},
     {"Wash Start"}},
    {"NoEchoFromATime", "no-echo@1", {{0, "AT\r", "AT\r\r\nOK\r\n"}, {1000, "AT\r", "\r\nOK\r\n"}}},
    {"UrcAfterTheEchoOfTheNextMatchingLine",
     "urc:AT+CMGS=>",
     {{0, "AT+CMGF=1\r", "AT+CMGF=1\r\r\nOK\r\n"},
      {0, "AT+CMGS=\"+15550100001\"\r", "AT+CMGS=\"+15550100001\"\r\r\n>\r\n\r\n> "},
      {0, "Wash Start\x1A", "Wash Start\r\n+CMGS: 1\r\n\r\nOK\r\n", 3000},
      {0, "AT+CMGS=\"+15550100001\"\r", "AT+CMGS=\"+15550100001\"\r\r\n> "}},
     {"Wash Start"}},
    {"UrcFromATimeForALongerPrefix",
     "urc:AT+SAPBR=1@1=OK",
     {{0, "AT+SAPBR=1,1\r", "AT+SAPBR=1,1\r\r\nOK\r\n", 3000},
      {4000, "AT+SAPBR=0,1\r", "AT+SAPBR=0,1\r\r\nOK\r\n", 1000},
      {5000, "AT+SAPBR=1,1\r", "AT+SAPBR=1,1\r\r\nOK\r\n\r\nOK\r\n", 3000}}},
    {"UrcInsideTheMessageTextEntry",
     "urc-prompt:AT+CMGS=ERROR",
     {{0, "AT+CMGF=1\r", "AT+CMGF=1\r\r\nOK\r\n"},
      {0, "AT+CMGS=\"+15550100001\"\r", "AT+CMGS=\"+15550100001\"\r\r\n> \r\nERROR\r\n"},
      {0, "Wash Pause\x1A", "Wash Pause\r\n+CMGS: 1\r\n\r\nOK\r\n", 3000}},
     {"Wash Pause"}},
    {"UrcAfterTheMessageTextBeforeItsAnswer",
     "urc-end:AT+CMGS=OK",
     {{0, "AT+CMGF=1\r", "AT+CMGF=1\r\r\nOK\r\n"},
      {0, "AT+CMGS=\"+15550100001\"\r", "AT+CMGS=\"+15550100001\"\r\r\n> "},
      {0, "Wash Abort\x1B", "Wash Abort\r\nOK\r\n\r\nOK\r\n"},
      {0, "AT+CMGS=\"+15550100001\"\r", "AT+CMGS=\"+15550100001\"\r\r\n> "},
      {0, "Wash Aborted\x1A", "Wash Aborted\r\n+CMGS: 1\r\n\r\nOK\r\n", 3000}},
     {"Wash Aborted"}},
    {"IncomingMessageAfterAnEcho",
     "cmt:AT+CMGF=OK",
     {{0, "AT+CMGF=1\r", "AT+CMGF=1\r" CMT_LINE "OK\r\n\r\nOK\r\n"}, {0, "AT+CMGF=1\r", "AT+CMGF=1\r\r\nOK\r\n"}}},
    {"IncomingMessageInsideTheTextEntry",
     "cmt-prompt:AT+CMGS=> D",
     {{0, "AT+CMGF=1\r", "AT+CMGF=1\r\r\nOK\r\n"},
      {0, "AT+CMGS=\"+15550100001\"\r", "AT+CMGS=\"+15550100001\"\r\r\n> " CMT_LINE "> D\r\n"},
      {0, "Wash Resume\x1A", "Wash Resume\r\n+CMGS: 1\r\n\r\nOK\r\n", 3000}},
     {"Wash Resume"}},
    {"IncomingMessageAtATimeAndAfterTheNthCommand",
     "cmt@0.5=Wash D;cmt#2=ERROR",
     {{0, "AT\r", "AT\r\r\nOK\r\n"}, {600, "", CMT_LINE "Wash D\r\n"}, {0, "AT\r", "AT\r" CMT_LINE "ERROR\r\n\r\nOK\r\n"}}},
};

INSTANTIATE_TEST_SUITE_P(Faults, ModemTimedFaultTest, ::testing::ValuesIn(kTimedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModemFaultTest, PerByteEchoStopsWhereTheLineStartsWithTheSilencedPrefix) {
    auto c = quiet();
    c.echo_style = EchoStyle::PerByte;
    make(c);
    plan("no-echo=AT+CG");
    // A, T, '+' and C are already back when the G completes the prefix "AT+CG"; from there on the
    // line stays quiet.
    EXPECT_EQ(command("AT+CGATT=1", 1000), "AT+C\r\nOK\r\n");
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");
}

TEST_F(ModemFaultTest, UrcAfterTheDownloadPromptLeavesTheBodyIntact) {
    // The first item fires at the first prompt. The second is armed from 10 s, so the first body
    // ends without it.
    plan("urc-prompt:AT+HTTPDATA=RDY;cmt-end:AT+HTTPDATA@10=OK");
    http_ready();
    EXPECT_EQ(command("AT+HTTPDATA=63,2000", 20), "AT+HTTPDATA=63,2000\r\r\nDOWNLOAD\r\n\r\nRDY\r\n");
    // The injected RDY does not count as request data: 63 bytes still complete the body at once.
    EXPECT_EQ(say(body(kTestKey), 50), "\r\nOK\r\n");
    EXPECT_EQ(command("AT+HTTPACTION=1", 2000), "AT+HTTPACTION=1\r\r\nOK\r\n\r\n+HTTPACTION: 1,200,1\r\n");
    ASSERT_EQ(cloud.updates().size(), 1u);
    EXPECT_EQ(cloud.updates()[0].fields.at("field4"), "0600");
    // Once: the next request data has no interjection; from 10 s an incoming message follows its end.
    at_ms(10000);
    EXPECT_EQ(command("AT+HTTPDATA=63,2000", 20), "AT+HTTPDATA=63,2000\r\r\nDOWNLOAD\r\n");
    // The first OK is the text of the incoming message and the second is the real answer to the
    // data.
    EXPECT_EQ(say(body(kTestKey), 50), CMT_LINE "OK\r\n\r\nOK\r\n");
}

// An unsolicited DOWNLOAD line after AT+HTTPDATA, before its own prompt, is recorded with the
// entry (the checker counts it as the prompt: no link can tell them apart); one at another time
// is not.
TEST_F(ModemFaultTest, RecordsAnUnsolicitedDownloadBeforeTheDataPrompt) {
    http_ready();
    plan("urc:AT+HTTPDATA=DOWNLOAD;urc:AT+HTTPPARA=DOWNLOAD");
    EXPECT_EQ(command("AT+HTTPDATA=63,2000", 20), "AT+HTTPDATA=63,2000\r\r\nDOWNLOAD\r\n\r\nDOWNLOAD\r\n");
    say(body(kTestKey), 50);
    ASSERT_EQ(modem->data_entries().size(), 1u);
    const auto& e = modem->data_entries()[0];
    ASSERT_NE(e.unsolicited_download, kNever);
    EXPECT_LT(e.unsolicited_download, e.prompt);
    EXPECT_GT(e.unsolicited_download, e.command);
    command("AT+HTTPPARA=\"CID\",1", 20);  // its DOWNLOAD finds no entry open
    EXPECT_EQ(modem->data_entries().size(), 1u);
}

// A byte lost or damaged on its way into request data: the entry records what the chip sent
// beside what the modem took, and the POST names the entry whose data it carried. A lost byte
// leaves the entry short of its size, so it runs out its time before the OK; a damaged one does
// not change the length, and the OK comes as for a clean body.
// An ESC that leaves a text entry is one bit from the 0x1A that sends it: damaged on its way in,
// the text goes out, and the message says the chip had abandoned it. A text sent with 0x1A, or
// abandoned with an ESC that arrived as it was sent, is no such message.
TEST_F(ModemFaultTest, MarksAMessageSentByAnEscapeDamagedIntoCtrlZ) {
    command("AT+CMGF=1");
    const auto text_entry = [&] {
        plan("");
        if (modem->state().mode == ModemMode::MessageText) say("\x1B", 100);
        ASSERT_EQ(command("AT+CMGS=\"+15550100001\""), "AT+CMGS=\"+15550100001\"\r\r\n> ");
        say("Wash Start", 50);
    };
    text_entry();
    say("\x1A", 3000);
    ASSERT_EQ(modem->messages().size(), 1u);
    EXPECT_FALSE(modem->messages()[0].abandoned);
    text_entry();
    say("\x1B", 3000);
    EXPECT_EQ(modem->messages().size(), 1u) << "abandoned";
    // Which bit a damaged byte loses depends on the plan's seed: one seed in eight or so flips
    // the ESC's lowest bit.
    bool sent = false;
    for (int seed = 1; seed <= 64 && !sent; ++seed) {
        text_entry();
        plan(("rx-corrupt/1;seed=" + std::to_string(seed)).c_str());
        say("\x1B", 10);
        plan("");
        advance_ms(3000);
        sent = modem->messages().size() == 2;
    }
    ASSERT_TRUE(sent) << "no seed of 64 damaged the ESC into 0x1A";
    EXPECT_TRUE(modem->messages()[1].abandoned);
    EXPECT_EQ(modem->messages()[1].text, "Wash Start");
}

// With echo off a digit of the data command lost on its way in changes the size the modem takes:
// "AT+HTTPDATA=70,2000" arrives as "AT+HTTPDATA=7,2000", the modem takes 7 bytes as the body and
// the rest as command-mode bytes, though each byte it took in data entry is one the chip sent. The
// entry counts as damaged; a data command that arrived whole, with a body that did, does not.
TEST_F(ModemFaultTest, CountsABodyDamagedWhenItsDataCommandWasDamagedOnItsWayIn) {
    http_ready();
    command("ATE0");
    const std::string sent = body(kTestKey) + "\r\r\r\r\r\r\r";  // 70 bytes
    ASSERT_EQ(sent.size(), 70u);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "a digit lost" : "whole");
        plan(damaged ? "rx-drop/14" : "");  // the 14th byte: the '0' of "70"
        port.chip_sends("AT+HTTPDATA=70,2000\r");
        advance_ms(20);
        plan("");
        ASSERT_EQ(port.take(), "\r\nDOWNLOAD\r\n");
        port.chip_sends(sent);
        advance_ms(2500);
        port.take();
        const auto& e = modem->data_entries().back();
        EXPECT_EQ(e.bytes, damaged ? 7u : 70u);
        EXPECT_EQ(e.damaged, damaged);
    }
}

TEST_F(ModemFaultTest, RecordsABodyDamagedOnItsWayIn) {
    struct Case {
        const char* plan;  // set once the data prompt is out
        bool damaged;
        double ok_after_ms;  // after the prompt, at least
    };
    const Case cases[] = {{"", false, 0}, {"rx-drop/10", true, 2000}, {"rx-corrupt/10", true, 0}};
    http_ready();
    const std::string sent = body(kTestKey);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.plan);
        plan("");
        ASSERT_EQ(command("AT+HTTPDATA=" + std::to_string(sent.size()) + ",2000", 20),
                  "AT+HTTPDATA=" + std::to_string(sent.size()) + ",2000\r\r\nDOWNLOAD\r\n");
        plan(c.plan);
        const Cycle from = modem->data_entries().back().prompt;  // the time limit runs from there
        port.chip_sends(sent);
        std::string answer;
        while (answer.find("\r\nOK\r\n") == std::string::npos && clock.now() - from < cycles_from_ms(3000)) {
            advance_ms(1);
            answer += port.take();
        }
        ASSERT_EQ(answer, "\r\nOK\r\n");
        EXPECT_GE(clock.now() - from, cycles_from_ms(c.ok_after_ms));
        if (c.ok_after_ms == 0) {
            EXPECT_LT(clock.now() - from, cycles_from_ms(1000));
        }
        plan("");
        command("AT+HTTPACTION=1", 2000);
        ASSERT_EQ(modem->data_entries().size(), i + 1);
        const auto& e = modem->data_entries()[i];
        EXPECT_EQ(e.damaged, c.damaged);
        EXPECT_EQ(e.sent, redact_secrets(sent, kTestKey));
        EXPECT_EQ(e.data == e.sent, !c.damaged);
        ASSERT_EQ(modem->requests().size(), i + 1);
        EXPECT_EQ(modem->requests()[i].data_entry, static_cast<int>(i));
    }
    // A damaged key counts, though both read the same once redacted.
    plan("");
    command("AT+HTTPDATA=" + std::to_string(sent.size()) + ",2000", 20);
    say("api_key=", 10);
    plan("rx-corrupt/4");
    say(kTestKey, 10);
    plan("");
    say(sent.substr(8 + 16), 50);
    ASSERT_EQ(modem->data_entries().size(), std::size(cases) + 1);
    EXPECT_TRUE(modem->data_entries().back().damaged);
    EXPECT_EQ(modem->data_entries().back().sent, modem->data_entries().back().data);
}

// --- answer delays ------------------------------------------------------------------------------------

struct DelayCase {
    const char* plan;
    std::vector<const char*> setup;  // command lines first, each answered
    double at_ms;                    // when `send` goes out
    const char* send;
    double expect_ms;                // from the modem's last receipt to its next answer
    // Null leaves the line unchecked, for cases where the time alone matters.
    const char* answer = nullptr;    // that answer's line, when it matters
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.plan << " / " << c.send; }

class ModemDelayFaultTest : public ModemFaultTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(ModemDelayFaultTest, AnswersAtTheDelayOfTheCommand) {
    const auto& c = GetParam();
    plan(c.plan);
    // The set-up lines run under the same plan, so they must not match its faults in a way that
    // spoils their OK.
    for (const char* line : c.setup) ASSERT_NE(command(line, 3000).find("OK"), std::string::npos) << line;
    if (c.at_ms > 0) at_ms(c.at_ms);
    port.chip_sends(c.send);
    // The extra second lets a late answer show up as a wrong time instead of no answer.
    advance_ms(c.expect_ms + 1000);
    // The command line (or the message text) ends at the modem's last receipt; the answer's
    // first line is the next line it sends that is not an echo.
    const auto rx = log.of_type("modem_rx");
    ASSERT_FALSE(rx.empty());
    // For a message sent in one go this is the end of its text and not the command line, so the
    // delivery is what gets measured.
    const Cycle received = rx.back().cycle;
    const Event* answer = nullptr;
    // Kept in a variable because `answer` points into it after the loop.
    const auto tx = log.of_type("modem_tx");
    for (const auto& e : tx)
        if (e.cycle >= received && !e.fields.contains("echo")) {
            answer = &e;
            break;
        }
    ASSERT_NE(answer, nullptr);
    // Log entries carry the cycle at which the answer is due, without frame time, so the
    // comparison can be exact.
    EXPECT_EQ(answer->cycle - received, cycles_from_ms(c.expect_ms));
    if (c.answer != nullptr) {
        EXPECT_EQ(answer->fields["line"], c.answer);
    }
}

// Where two delays match, the later item decides here, both for "AT+SAPBR=1" before "AT+SAPBR=1,1"
// and for two equal prefixes. A delay on AT+CMGS moves the prompt: with the text sent at once the
// answer still takes the 2000 ms of delivery, which sms_delivery sets. The slow faults come on
// top, 1000 + 500 = 1500 ms, and an ERROR keeps the delay of its command.
INSTANTIATE_TEST_SUITE_P(
    Faults, ModemDelayFaultTest,
    ::testing::Values(
        DelayCase{"", {}, 0, "AT\r", 3},
        DelayCase{"delay:ATE0=2900ms", {}, 0, "ATE0\r", 2900, "OK"},
        DelayCase{"delay:ATE0=2900ms", {}, 0, "AT\r", 3},
        DelayCase{"delay:AT+SAPBR=1,1=84s", {}, 0, "AT+SAPBR=1,1\r", 84000, "OK"},
        DelayCase{"delay:at+sapbr=1=86s;delay:AT+SAPBR=1,1=2s", {}, 0, "AT+SAPBR=1,1\r", 2000},
        DelayCase{"delay:AT+SAPBR=1,1=2s;delay:AT+SAPBR=1,1=3s", {}, 0, "AT+SAPBR=1,1\r", 3000},
        DelayCase{"delay:AT+CMGS=1500ms", {"AT+CMGF=1"}, 0, "AT+CMGS=\"+15550100001\"\r", 1500, "> "},
        DelayCase{"delay:AT+CMGS=5s", {"AT+CMGF=1"}, 0, "AT+CMGS=\"+15550100001\"\rWash Start\x1A", 2000, "+CMGS: 1"},
        DelayCase{"delay:sms_delivery=15s", {"AT+CMGF=1"}, 0, "AT+CMGS=\"+15550100001\"\rWash Start\x1A", 15000,
                  "+CMGS: 1"},
        DelayCase{"delay:AT+HTTPDATA=2s", {"AT+HTTPINIT"}, 0, "AT+HTTPDATA=10,1000\r", 2000, "DOWNLOAD"},
        DelayCase{"delay:bearer_open=86s@10", {}, 0, "AT+SAPBR=1,1\r", 2500},
        DelayCase{"delay:bearer_open=86s@10", {}, 10000, "AT+SAPBR=1,1\r", 86000},
        DelayCase{"delay:ATE0=1s;slow+500", {}, 0, "ATE0\r", 1500},
        DelayCase{"delay:AT+CGATT=0=2s;error=AT+CGATT=0", {}, 0, "AT+CGATT=0\r", 2000, "ERROR"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// --- a line that arrives while a command runs ----------------------------------------------------------

struct BusyCase {
    // An empty plan shows the modem's default, which has to equal busy=buffer.
    const char* plan;
    const char* answers;                 // to AT+CGATT=1 at 0 and AT at 200 ms
    bool attached;
    // Lines dropped whole. A line that aborts the running command is not listed here.
    std::vector<const char*> lost = {};  // lines never carried out
    bool aborted = false;
};

// Gives the empty plan a visible name in the test output.
void PrintTo(const BusyCase& c, std::ostream* os) { *os << (*c.plan != '\0' ? c.plan : "(none)"); }

class ModemBusyFaultTest : public ModemFaultTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(ModemBusyFaultTest, TakesALineSentWhileTheAttachRuns) {
    const auto& c = GetParam();
    plan(c.plan);
    port.chip_sends("AT+CGATT=1\r");  // 800 ms
    // 200 ms lie inside the 800 ms of the attach and past the guard time after its CR.
    at_ms(200);
    port.chip_sends("AT\r");
    at_ms(2000);
    EXPECT_EQ(port.take(), c.answers);
    EXPECT_EQ(modem->state().attached, c.attached);
    std::vector<std::string> lost;
    for (const auto& l : modem->lost_lines()) lost.push_back(l.line);
    EXPECT_EQ(lost, std::vector<std::string>(c.lost.begin(), c.lost.end()));
    // Guards the access to the first command, which is the attach.
    ASSERT_FALSE(modem->commands().empty());
    EXPECT_EQ(modem->commands()[0].aborted, c.aborted);
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n") << "and it answers the next line";
}

// A lost line is not even echoed. An aborted attach answers ERROR and leaves the modem detached.
// With "busy=abort@5" the mode is not in force at 200 ms, so the line is buffered as by default.
INSTANTIATE_TEST_SUITE_P(
    Faults, ModemBusyFaultTest,
    ::testing::Values(BusyCase{"", "AT+CGATT=1\r\r\nOK\r\nAT\r\r\nOK\r\n", true},
                      BusyCase{"busy=buffer", "AT+CGATT=1\r\r\nOK\r\nAT\r\r\nOK\r\n", true},
                      BusyCase{"busy=lose", "AT+CGATT=1\r\r\nOK\r\n", true, {"AT"}},
                      BusyCase{"busy=abort", "AT+CGATT=1\r\r\nERROR\r\n", false, {}, true},
                      BusyCase{"busy=abort@5", "AT+CGATT=1\r\r\nOK\r\nAT\r\r\nOK\r\n", true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(ModemFaultTest, AbortEndsTheCommandAtTheFirstByteAfterTheGuardTime) {
    plan("busy=abort");
    port.chip_sends("AT+CGATT=1\r");
    at_ms(200);
    port.chip_sends("AT\r");
    at_ms(2000);
    // ERROR goes out as soon as the A is in; the T and CR that follow are no command.
    const Cycle a_in = cycles_from_ms(200) + 1390;
    EXPECT_EQ(port.cycle_of("\r\nERROR"), a_in + 1390);
    std::string roles;
    // Writes the role's number as one digit, so that the sequence can be compared as a string.
    for (const auto& b : modem->received()) roles += static_cast<char>('0' + static_cast<int>(b.role));
    using R = Modem::RxRole;
    auto role = [](R r) { return static_cast<char>('0' + static_cast<int>(r)); };
    // The first 11 bytes are "AT+CGATT=1" and its CR. The aborting A is used up by the abort, so
    // "T\r" cannot form a command.
    EXPECT_EQ(roles, std::string(11, role(R::Command)) + role(R::Abort) + role(R::Stray) + role(R::Stray));

    // Bytes within 125 ms of the CR are ignored and do not abort.
    make(quiet());
    plan("busy=abort");
    port.take();
    // The LF and the second line follow the CR without a pause, so they fall inside the guard time
    // and are not echoed either.
    EXPECT_EQ(say("AT+CGATT=1\r\nAT\r", 2000), "AT+CGATT=1\r\r\nOK\r\n");
    EXPECT_TRUE(modem->state().attached);
    EXPECT_EQ(modem->received().back().role, R::Ignored);
}

TEST_F(ModemFaultTest, BusyModesDuringAMessageDelivery) {
    struct Case {
        const char* plan;
        const char* answers;  // to an AT 500 ms after the 0x1A
        std::size_t delivered;
    };
    const Case cases[] = {
        {"busy=abort", "Wash Start\r\nERROR\r\n", 0},
        {"busy=lose", "Wash Start\r\n+CMGS: 1\r\n\r\nOK\r\n", 1},
        {"busy=buffer", "Wash Start\r\n+CMGS: 1\r\n\r\nOK\r\nAT\r\r\nOK\r\n", 1},
    };
    for (const auto& c : cases) {
        // Each mode starts from a new modem, so the message reference is 1 again and no record is
        // left from the case before.
        make(quiet());
        plan(c.plan);
        command("AT+CMGF=1");
        ASSERT_EQ(command("AT+CMGS=\"+15550100001\""), "AT+CMGS=\"+15550100001\"\r\r\n> ");
        port.chip_sends("Wash Start\x1A");
        // Delivery takes 2000 ms, so the AT arrives while it is under way.
        advance_ms(500);
        // Nothing was taken since the prompt, so the echo of the text stands in front of the
        // answers.
        EXPECT_EQ(say("AT\r", 3000), c.answers) << c.plan;
        // An aborted delivery leaves no message behind.
        EXPECT_EQ(modem->messages().size(), c.delivered) << c.plan;
    }
}

// --- determinism ------------------------------------------------------------------------------------

// A whole modem on its own clock, driven through a short session.
std::vector<FakeSerialPort::Frame> run_session(const char* plan_text) {
    // The objects refer to those declared before them, so the clock comes first and the modem
    // last; destruction runs the other way.
    Scheduler clock;
    EventLog log{clock};
    CloudService cloud{clock, log, CloudConfig{kTestHost, kTestKey}};
    FakeSerialPort port{clock};
    ModemConfig config;
    Modem modem{clock, port, log, &cloud, config};
    // Dereferenced without a check: callers must pass a text that parses.
    modem.set_faults(*parse_modem_faults(plan_text).plan);
    for (const char* line : {"ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1", "AT+CGATT=1", "AT+SAPBR=1,1", "AT+CMGS=\"1\""}) {
        port.chip_sends(std::string(line) + "\r");
        // The pause is part of the session and the same for each line, so two runs differ in their
        // faults alone.
        clock.advance_to(clock.now() + cycles_from_seconds(3));
    }
    port.chip_sends("Wash Start\x1A");
    clock.advance_to(clock.now() + cycles_from_seconds(3));
    // Returned by value, because the port ends with this function.
    return port.frames();
}

// Compares cycles as well as bytes, so the same text sent at other times counts as different. The
// size is checked first because the loop indexes both lists.
bool same(const std::vector<FakeSerialPort::Frame>& a, const std::vector<FakeSerialPort::Frame>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].cycle != b[i].cycle || a[i].byte != b[i].byte) return false;
    return true;
}

TEST(ModemDeterminism, TheSameSeedGivesTheSameLineAndAnotherSeedAnother) {
    // Runs without faults as the measure for the lengths below.
    const auto clean = run_session("");
    const auto a = run_session("drop=0.2;corrupt=0.1;rx-drop=0.05;seed=7");
    const auto b = run_session("drop=0.2;corrupt=0.1;rx-drop=0.05;seed=7");
    const auto c = run_session("drop=0.2;corrupt=0.1;rx-drop=0.05;seed=8");
    EXPECT_TRUE(same(a, b));
    // Another seed must hit other bytes, or the seed would have no effect.
    EXPECT_FALSE(same(a, c));
    EXPECT_FALSE(same(a, clean));
    // Dropped bytes shorten the line. At a rate of 0.2 well over half should remain, so the second
    // bound catches a modem that stops answering midway.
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
    // Fragments are joined without separators, so valid lines, broken lines and nonsense all
    // occur. CR is listed twice to be drawn more often and end more lines.
    const char* tokens[] = {"AT", "at", "+CMGS=\"1\"", "+HTTPDATA=5,1000", "+HTTPINIT", "+SAPBR=1,1",
                            "+SAPBR=3,1,\"APN\",\"x\"", "+HTTPPARA=\"URL\",\"api.example.net/update\"",
                            "+HTTPACTION=1", "+HTTPACTION=0", "+HTTPREAD", "+CMGF=1", "+HTTPTERM", "+CGATT=0",
                            "+CGATT=1", "E0", "E1", "\r", "\r", "\x1A", "\x1B", "\"", ",", "=", "?", "x", "\b",
                            "api_key=ABCDEFGH12345678&field1=1"};
    for (const char* faults : {"", "drop=0.05;corrupt=0.05;rx-corrupt=0.02;seed=3"}) {
        make(quiet());
        plan(faults);
        // A fixed seed gives both rounds the same fragments and makes a failure repeatable.
        ModemFaultRandom pick(11);
        for (int i = 0; i < 3000; ++i) {
            port.chip_sends(tokens[pick.next() % std::size(tokens)]);
            // About one fragment in eight is followed by a pause of up to 2999 ms. Most others
            // therefore arrive while something is still running.
            if (pick.next() % 8 == 0) advance_ms(static_cast<double>(pick.next() % 3000));
        }
        advance_ms(5000);
        // The faults go before the final check, since a damaged byte could spoil the plain AT as
        // well.
        modem->set_faults({});
        port.take();
        // Out of any message text, past any data limit, then a plain command.
        say("\x1B", 1500);
        // The first escape leaves a message text, and its 1500 ms outlast the 1000 ms data limit
        // used above. This second one, with a CR, ends a line that was left half finished.
        say("\x1B\r", 1500);
        // Searched and not compared, because the fragments may have left echo on or off.
        EXPECT_NE(command("AT", 2000).find("\r\nOK\r\n"), std::string::npos) << faults;
        EXPECT_EQ(modem->state().mode, ModemMode::Command);
        for (const auto& e : log.events())
            ASSERT_EQ(e.to_json().dump().find(kTestKey), std::string::npos) << e.to_json().dump();
    }
}

}  // namespace
}  // namespace vboard::testing
