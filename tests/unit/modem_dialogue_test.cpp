// The modem's AT dialogue: answers, echo, messages, bearer, HTTP service and request data.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem_fixture.hpp"

namespace vboard::testing {
namespace {

// The modem starts with its power-up report switched on. At 90 ms nothing may be on the line,
// because the RDY is due at 100 ms. 3 s later all five messages must be out, each between its own
// CR LF pairs.
TEST_F(ModemTest, PowerUpMessagesComeInOrderFramedAsLines) {
    make([] {
        auto c = quiet();
        c.power_up_messages = true;
        return c;
    }());
    advance_ms(90);
    EXPECT_EQ(port.take(), "");
    advance_ms(3000);
    EXPECT_EQ(port.take(), "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n");
}

// The steps of a dialogue run on one modem, so each relies on the settings the earlier ones left
// behind. The 50 ms default suits commands answered after the short delay. An attach (800 ms) or a
// bearer opening (2.5 s) needs a longer time, or its answer would turn up in the next step.
struct Step {
    const char* send;    // a command line, without its CR
    const char* answer;  // all the modem sends back within the step's time
    double ms = 50;
};
struct Dialogue {
    const char* name;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Dialogue. It makes a failing case print its name.
void PrintTo(const Dialogue& d, std::ostream* os) { *os << d.name; }

// ModemTest already brings in the ::testing::Test base, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class ModemDialogueTest : public ModemTest, public ::testing::WithParamInterface<Dialogue> {};

TEST_P(ModemDialogueTest, AnswersEachCommandAsExpected) {
    // EXPECT lets the remaining steps run after a mismatch, but one wrong state can then make
    // later steps fail too, so read the first failure first.
    for (const auto& s : GetParam().steps) EXPECT_EQ(command(s.send, s.ms), s.answer) << "after " << s.send;
}

// An expected answer begins with the echo of the line and its CR, and the framed answer follows:
// "AT\r" plus "\r\nOK\r\n" gives "AT\r\r\nOK\r\n". After ATE0 only the second half is left.
// Several rows repeat a command on purpose: a second attach is OK, while a second bearer opening
// or HTTPINIT is an error.
const Dialogue kDialogues[] = {
    {"basic",
     {{"AT", "AT\r\r\nOK\r\n"},
      {"at", "at\r\r\nOK\r\n"},
      {"AT+CFUN=1", "AT+CFUN=1\r\r\nOK\r\n"},
      {"AT+CMGF=1", "AT+CMGF=1\r\r\nOK\r\n"},
      {"AT+CMGF?", "AT+CMGF?\r\r\n+CMGF: 1\r\n\r\nOK\r\n"},
      {"AT+NOSUCH", "AT+NOSUCH\r\r\nERROR\r\n"},
      {"ATX9", "ATX9\r\r\nERROR\r\n"}}},
    {"echo off and on",
     {{"ATE0", "ATE0\r\r\nOK\r\n"},  // its own echo still comes
      {"AT", "\r\nOK\r\n"},
      {"AT+CGATT=1", "\r\nOK\r\n", 1000},
      {"ATE1", "\r\nOK\r\n"},
      {"AT", "AT\r\r\nOK\r\n"}}},
    {"attach and detach, also when already in that state",
     {{"AT+CGATT=1", "AT+CGATT=1\r\r\nOK\r\n", 1000},
      {"AT+CGATT=1", "AT+CGATT=1\r\r\nOK\r\n", 1000},
      {"AT+CGATT?", "AT+CGATT?\r\r\n+CGATT: 1\r\n\r\nOK\r\n"},
      {"AT+CGATT=0", "AT+CGATT=0\r\r\nOK\r\n", 1000},
      {"AT+CGATT=0", "AT+CGATT=0\r\r\nOK\r\n", 1000},
      {"AT+CGATT=2", "AT+CGATT=2\r\r\nERROR\r\n"}}},
    {"bearer profile and opening",
     {{"AT+SAPBR=3,1,\"Contype\",\"GPRS\"", "AT+SAPBR=3,1,\"Contype\",\"GPRS\"\r\r\nOK\r\n"},
      {"AT+SAPBR=3,1,\"APN\",\"internet\"", "AT+SAPBR=3,1,\"APN\",\"internet\"\r\r\nOK\r\n"},
      {"AT+SAPBR=0,1", "AT+SAPBR=0,1\r\r\n+CME ERROR: operation not allowed\r\n"},
      {"AT+SAPBR=1,1", "AT+SAPBR=1,1\r\r\nOK\r\n", 3000},
      {"AT+SAPBR=1,1", "AT+SAPBR=1,1\r\r\n+CME ERROR: operation not allowed\r\n"},
      {"AT+SAPBR=2,1", "AT+SAPBR=2,1\r\r\n+SAPBR: 1,1,\"10.64.0.2\"\r\n\r\nOK\r\n"},
      {"AT+SAPBR=0,1", "AT+SAPBR=0,1\r\r\nOK\r\n", 1000},
      {"AT+SAPBR=1,2", "AT+SAPBR=1,2\r\r\nERROR\r\n"},
      {"AT+SAPBR=3,1,\"Contype\",\"X25\"", "AT+SAPBR=3,1,\"Contype\",\"X25\"\r\r\nERROR\r\n"}}},
    {"numeric and no verbose errors",
     {{"AT+SAPBR=1,1", "AT+SAPBR=1,1\r\r\nOK\r\n", 3000},
      {"AT+CMEE=1", "AT+CMEE=1\r\r\nOK\r\n"},
      {"AT+SAPBR=1,1", "AT+SAPBR=1,1\r\r\n+CME ERROR: 3\r\n"},
      {"AT+CMEE=0", "AT+CMEE=0\r\r\nOK\r\n"},
      {"AT+SAPBR=1,1", "AT+SAPBR=1,1\r\r\nERROR\r\n"}}},
    {"HTTP service state",
     {{"AT+HTTPTERM", "AT+HTTPTERM\r\r\nERROR\r\n"},
      {"AT+HTTPPARA=\"CID\",1", "AT+HTTPPARA=\"CID\",1\r\r\nERROR\r\n"},
      {"AT+HTTPDATA=10,1000", "AT+HTTPDATA=10,1000\r\r\nERROR\r\n"},
      {"AT+HTTPACTION=1", "AT+HTTPACTION=1\r\r\nERROR\r\n"},
      {"AT+HTTPINIT", "AT+HTTPINIT\r\r\nOK\r\n"},
      {"AT+HTTPINIT", "AT+HTTPINIT\r\r\nERROR\r\n"},
      {"AT+HTTPPARA=\"CID\",1", "AT+HTTPPARA=\"CID\",1\r\r\nOK\r\n"},
      {"AT+HTTPPARA=\"URL\",\"api.example.net/update\"", "AT+HTTPPARA=\"URL\",\"api.example.net/update\"\r\r\nOK\r\n"},
      {"AT+HTTPPARA=\"URL\",unquoted", "AT+HTTPPARA=\"URL\",unquoted\r\r\nERROR\r\n"},
      {"AT+HTTPPARA=\"NOSUCH\",1", "AT+HTTPPARA=\"NOSUCH\",1\r\r\nERROR\r\n"},
      {"AT+HTTPDATA=0,1000", "AT+HTTPDATA=0,1000\r\r\nERROR\r\n"},
      {"AT+HTTPDATA=10,999", "AT+HTTPDATA=10,999\r\r\nERROR\r\n"},
      {"AT+HTTPACTION=3", "AT+HTTPACTION=3\r\r\nERROR\r\n"},
      {"AT+HTTPTERM", "AT+HTTPTERM\r\r\nOK\r\n"},
      {"AT+HTTPTERM", "AT+HTTPTERM\r\r\nERROR\r\n"},
      {"AT+HTTPINIT", "AT+HTTPINIT\r\r\nOK\r\n"}}},
    {"messages need text mode",
     {{"AT+CMGS=\"+15550100001\"", "AT+CMGS=\"+15550100001\"\r\r\n+CMS ERROR: 304\r\n"},
      {"AT+CMGF=1", "AT+CMGF=1\r\r\nOK\r\n"},
      {"AT+CMGS=+15550100001", "AT+CMGS=+15550100001\r\r\nERROR\r\n"}}},
};

// The dialogue name becomes part of the test name, where GoogleTest accepts only letters, digits
// and underscores, and names must stay unique within the suite.
INSTANTIATE_TEST_SUITE_P(Commands, ModemDialogueTest, ::testing::ValuesIn(kDialogues),
                         [](const auto& info) {
                             std::string n;
                             // "echo off and on" becomes "echo_off_and_on". The cast matters
                             // because isalnum is undefined for a negative char.
                             for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return n;
                         });

TEST_F(ModemTest, GarbageBeforeAtAndLineFeedsAreNotPartOfACommand) {
    // The echo holds the command alone: bytes ahead of the AT are neither echoed nor answered. The
    // garbage must not contain an "at" in either case, since a lower-case "at" also starts a
    // command.
    EXPECT_EQ(say("\n\x1A" "Wash Start" "\x1A\nAT\r"), "AT\r\r\nOK\r\n");
    ASSERT_EQ(modem->commands().size(), 1u);
    EXPECT_EQ(modem->commands()[0].line, "AT");
}

TEST_F(ModemTest, ALineSentWhileAnAnswerIsDueIsAnsweredAfterIt) {
    // The attach takes 800 ms; the AT behind it waits, and the answers keep their order.
    port.chip_sends("AT+CGATT=1\rAT\r");
    // Halfway through the attach only the first line has been echoed. The waiting AT is not even
    // echoed until the OK before it is out.
    advance_ms(400);
    EXPECT_EQ(port.take(), "AT+CGATT=1\r");
    advance_ms(1000);
    EXPECT_EQ(port.take(), "\r\nOK\r\nAT\r\r\nOK\r\n");
}

TEST_F(ModemTest, BytesArePacedOneFramePerByteAfterTheCarriageReturn) {
    port.chip_sends("AT\r");
    const Cycle cr_at = 3 * 1390;  // the fake chip's third frame ends here
    advance_ms(50);
    // Frames carry the cycle at which they end. Indices 0 to 2 are the echo "AT\r", and index 3 is
    // the CR that opens the answer.
    const auto& f = port.frames();
    ASSERT_EQ(port.text(), "AT\r\r\nOK\r\n");
    EXPECT_EQ(f[0].cycle, cr_at + 1390);  // echo starts with the next frame
    // The echoed bytes follow each other with no gap, exactly one frame apart.
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(f[i].cycle - f[i - 1].cycle, 1390u);
    // The answer comes after the configured delay, not before the echo is out.
    EXPECT_GE(f[3].cycle, cr_at + modem->config().timing.simple);
}

TEST_F(ModemTest, PerByteEchoReturnsEachByteBeforeTheLineIsComplete) {
    // The echo style is part of the configuration, so the modem is built again with it before any
    // byte is sent.
    auto c = quiet();
    c.echo_style = EchoStyle::PerByte;
    make(c);
    port.chip_sends("AT+HTTPPARA=\"URL\",\"api.example.net/update\"\r");
    const Cycle line_end = 44 * 1390;
    // Byte k leaves the chip at frame k + 1 and comes back one frame later.
    clock.advance_to(12 * 1390);
    // After 12 frames the chip has sent 12 bytes, up to the '=', and 11 have come back:
    // "AT+HTTPPARA" is 11 characters long.
    EXPECT_EQ(port.take(), "AT+HTTPPARA");
    clock.advance_to(line_end + 2 * 1390);
    // The echo is complete here, CR included, and the answer is still held back by its own delay.
    EXPECT_EQ(port.take(), "=\"URL\",\"api.example.net/update\"\r");
    advance_ms(50);
    EXPECT_EQ(port.take(), "\r\nERROR\r\n");  // no HTTPINIT yet
}

// --- messages ---------------------------------------------------------------------------------

class ModemMessageTest : public ModemTest {
protected:
    // The base fixture is set up before the first command is sent. Text mode is needed because
    // AT+CMGS otherwise answers +CMS ERROR: 304. If the ASSERT fails, GoogleTest skips the test
    // body.
    void SetUp() override {
        ModemTest::SetUp();
        ASSERT_EQ(command("AT+CMGF=1"), "AT+CMGF=1\r\r\nOK\r\n");
    }
};

TEST_F(ModemMessageTest, PromptTextAndCtrlZSendTheMessage) {
    EXPECT_EQ(command("AT+CMGS=\"+15550100001\""), "AT+CMGS=\"+15550100001\"\r\r\n> ");
    // The 0x1A itself is not echoed. Delivery takes 2 s, so after 1 s there is neither an answer
    // nor a recorded message.
    EXPECT_EQ(say("Wash Complete\x1A", 1000), "Wash Complete");  // typed text comes back, no answer yet
    EXPECT_TRUE(modem->messages().empty());
    // An empty say() sends nothing and only lets time pass, which collects the rest of the
    // delivery.
    EXPECT_EQ(say("", 2000), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    ASSERT_EQ(modem->messages().size(), 1u);
    EXPECT_EQ(modem->messages()[0].to, "+15550100001");
    EXPECT_EQ(modem->messages()[0].text, "Wash Complete");
    const auto sms = log.of_type("sms");
    ASSERT_EQ(sms.size(), 1u);
    EXPECT_EQ(sms[0].fields["to"], "+15550100001");
    EXPECT_EQ(sms[0].fields["text"], "Wash Complete");

    // The reference counts up.
    command("AT+CMGS=\"+15550100001\"");
    EXPECT_EQ(say("Wash Start\x1A", 3000), "Wash Start\r\n+CMGS: 2\r\n\r\nOK\r\n");
}

TEST_F(ModemMessageTest, EscapeAbandonsTheMessage) {
    command("AT+CMGS=\"+15550100001\"");
    // The ESC is not echoed, and leaving the text entry is answered with a plain OK and no +CMGS
    // reference.
    EXPECT_EQ(say("Wash\x1B", 3000), "Wash\r\nOK\r\n");
    EXPECT_TRUE(modem->messages().empty());
    EXPECT_EQ(command("AT"), "AT\r\r\nOK\r\n");  // back in command mode
}

// Command and text go out in one burst, so the text arrives while the prompt is still due. In the
// expected output the text's echo follows the command's CR directly, with no "> " between them.
TEST_F(ModemMessageTest, TextSentBeforeThePromptIsTakenAndNoPromptFollowsIt) {
    // The controller may send the text at once when it still holds a stale prompt.
    EXPECT_EQ(say("AT+CMGS=\"+15550100001\"\rWash Pause\x1A", 3000),
              "AT+CMGS=\"+15550100001\"\rWash Pause\r\n+CMGS: 1\r\n\r\nOK\r\n");
    ASSERT_EQ(modem->messages().size(), 1u);
    EXPECT_EQ(modem->messages()[0].text, "Wash Pause");
}

// ATE0 silences the echo of the typed text as well as that of command lines, but the prompt is no
// echo and still comes.
TEST_F(ModemMessageTest, EchoOffKeepsTheTextQuiet) {
    command("ATE0");
    EXPECT_EQ(command("AT+CMGS=\"+15550100001\""), "\r\n> ");
    EXPECT_EQ(say("Wash Resume\x1A", 3000), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
}

// --- request data and the POST ------------------------------------------------------------------

TEST_F(ModemTest, RequestDataShortOfTheAnnouncedSizeEndsAtTheTimeLimit) {
    // http_ready() opens the bearer and starts an HTTP session with its URL; without a session
    // AT+HTTPDATA answers ERROR.
    http_ready();
    command("ATE0");
    EXPECT_EQ(command("AT+HTTPDATA=70,2000", 20), "\r\nDOWNLOAD\r\n");
    // The time limit runs from the end of the DOWNLOAD prompt, not from the command, so this cycle
    // is the reference for the checks below.
    const Cycle prompt_end = port.frames().back().cycle;
    port.chip_sends(body(kTestKey) + "\r");  // 64 bytes
    // With the 20 ms already spent this stays under the 2000 ms limit, and the next 200 ms step
    // goes past it. The entry is 6 bytes short of 70, so only the time limit can end it.
    advance_ms(1900);
    EXPECT_EQ(port.take(), "") << "no OK before the time limit";
    // Remembering the frame count makes the next frame sent the first byte of the OK, whose cycle
    // is checked below.
    const std::size_t before = port.frames().size();
    advance_ms(200);
    EXPECT_EQ(port.take(), "\r\nOK\r\n");
    const Cycle ok_at = port.frames()[before].cycle;
    EXPECT_GE(ok_at, prompt_end + cycles_from_ms(2000));
    EXPECT_LT(ok_at, prompt_end + cycles_from_ms(2000) + cycles_from_ms(10));

    // The carriage return after the body is request data too: all 64 bytes are posted.
    command("ATE1");
    // Two seconds cover both the immediate OK and the later report. The report reads method 1,
    // status 200 and a reply of 1 byte.
    EXPECT_EQ(command("AT+HTTPACTION=1", 2000), "AT+HTTPACTION=1\r\r\nOK\r\n\r\n+HTTPACTION: 1,200,1\r\n");
    ASSERT_EQ(modem->requests().size(), 1u);
    // The modem's record has the key replaced, so it is shorter than what was posted. That the
    // real key went out shows only in key_ok on the cloud side.
    EXPECT_EQ(modem->requests()[0].data, "api_key=<redacted>&field1=1&field2=2&field3=2&field4=0600\r");
    ASSERT_EQ(cloud.updates().size(), 1u);
    EXPECT_TRUE(cloud.updates()[0].key_ok);
    // Nothing strips the CR, so it ends up in the value of the last field.
    EXPECT_EQ(cloud.updates()[0].fields.at("field4"), "0600\r");
}

TEST_F(ModemTest, RequestDataOfTheAnnouncedSizeEndsAtOnceAndLaterBytesAreCommands) {
    http_ready();
    EXPECT_EQ(command("AT+HTTPDATA=5,10000", 20), "AT+HTTPDATA=5,10000\r\r\nDOWNLOAD\r\n");
    // The fifth byte completes the entry, and the "AT\r" behind it in the same burst is a command
    // again. Request data is not echoed even with echo on, which is why "abcde" is absent from the
    // answer.
    EXPECT_EQ(say("abcdeAT\r", 50), "\r\nOK\r\nAT\r\r\nOK\r\n");
    EXPECT_EQ(modem->state().mode, ModemMode::Command);
}

TEST_F(ModemTest, RequestDataThatArrivesBeforeThePromptIsTakenAndOkFollowsThePrompt) {
    http_ready();
    command("ATE0");
    // All three bytes are in before DOWNLOAD goes out, yet the OK keeps its place after the
    // prompt.
    EXPECT_EQ(say("AT+HTTPDATA=3,1000\rxyz", 50), "\r\nDOWNLOAD\r\n\r\nOK\r\n");
}

TEST_F(ModemTest, PostReachesTheCloudAndItsReplyCanBeRead) {
    http_ready();
    // The body is exactly 63 bytes, so the entry ends with its last byte and needs neither a CR
    // nor the time limit.
    command("AT+HTTPDATA=63,2000", 20);
    say(body(kTestKey), 50);
    // 10 ms is long enough for the OK and too short for the report, which the next step waits for.
    const auto ans = command("AT+HTTPACTION=1", 10);
    EXPECT_EQ(ans, "AT+HTTPACTION=1\r\r\nOK\r\n");  // OK at once ...
    EXPECT_EQ(say("", 2000), "\r\n+HTTPACTION: 1,200,1\r\n");  // ... the report later
    EXPECT_EQ(command("AT+HTTPREAD"), "AT+HTTPREAD\r\r\n+HTTPREAD: 1\r\n\r\n1\r\n\r\nOK\r\n");
    ASSERT_EQ(cloud.updates().size(), 1u);
    const auto& u = cloud.updates()[0];
    EXPECT_EQ(u.host, kTestHost);
    EXPECT_EQ(u.path, "/update");
    EXPECT_EQ(u.entry, 1);
    // Comparing the whole map also shows that api_key is not kept among the recorded fields.
    EXPECT_EQ(u.fields, (std::map<std::string, std::string>{
                            {"field1", "1"}, {"field2", "2"}, {"field3", "2"}, {"field4", "0600"}}));
    const auto uploads = log.of_type("upload");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].fields["status"], 200);
    EXPECT_EQ(uploads[0].fields["entry"], 1);
    EXPECT_EQ(uploads[0].fields["key_ok"], true);
    EXPECT_EQ(uploads[0].fields["fields"]["field4"], "0600");
}

// Each case breaks one precondition of a POST. A missing bearer is reported as 601, and a host
// that cannot be reached by its name as 603.
struct PostFailure {
    const char* name;
    bool open_bearer;
    const char* url;
    const char* report;
};

void PrintTo(const PostFailure& p, std::ostream* os) { *os << p.name; }

class ModemPostFailureTest : public ModemTest, public ::testing::WithParamInterface<PostFailure> {};

TEST_P(ModemPostFailureTest, ReportsTheModemsOwnStatus) {
    const auto& p = GetParam();
    // The wait must cover the 2.5 s opening, or the commands after it would queue behind it.
    if (p.open_bearer) command("AT+SAPBR=1,1", 3000);
    command("AT+HTTPINIT");
    command(std::string("AT+HTTPPARA=\"URL\",\"") + p.url + "\"");
    command("AT+HTTPDATA=10,1000", 20);
    // Ten bytes match the announced size, so the entry is closed before the action is sent.
    say("0123456789", 50);
    // The command itself still answers OK; the failure shows only in the report that follows.
    EXPECT_EQ(command("AT+HTTPACTION=1", 2000), std::string("AT+HTTPACTION=1\r\r\nOK\r\n\r\n") + p.report + "\r\n");
    EXPECT_TRUE(cloud.updates().empty());
    // A request is recorded even when it fails before reaching the cloud.
    ASSERT_EQ(modem->requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Posts, ModemPostFailureTest,
                         ::testing::Values(PostFailure{"NoBearer", false, "api.example.net/update",
                                                       "+HTTPACTION: 1,601,0"},
                                           PostFailure{"UnknownHost", true, "nowhere.example/update",
                                                       "+HTTPACTION: 1,603,0"},
                                           PostFailure{"NoUrl", true, "", "+HTTPACTION: 1,603,0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request under way is the one its AT+HTTPACTION made, whatever the chip does before its
// report: a body entered meanwhile (in this session or in the next one) is not what it posts,
// AT+HTTPTERM ends it with no report and nothing reaching the cloud, and a bearer closed
// meanwhile (opened again or not) leaves it a network error.
TEST_F(ModemTest, ARequestUnderWayPostsTheBodyOfItsOwnActionOrNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> meanwhile;  // command lines (or request data) before the report
        const char* report;                  // "" for none
        const char* field4;                  // what the cloud took ("" for nothing)
    };
    // This body has the same length as the first but another field4, so the value the cloud took,
    // 0600 or 0999, tells which body was posted.
    const std::string second = body(kTestKey, "1", "0999");
    const Case cases[] = {
        {"a new body in the same session", {"AT+HTTPDATA=63,2000", second}, "+HTTPACTION: 1,200,1", "0600"},
        {"the session ended and a new one with its body",
         {"AT+HTTPTERM", "AT+HTTPINIT", "AT+HTTPPARA=\"URL\",\"" + std::string(kTestHost) + "/update\"", "AT+HTTPDATA=63,2000", second},
         "",
         ""},
        {"the session ended and a new one without a body",
         {"AT+HTTPTERM", "AT+HTTPINIT", "AT+HTTPPARA=\"URL\",\"" + std::string(kTestHost) + "/update\""},
         "",
         ""},
        {"the bearer closed and opened again", {"AT+SAPBR=0,1", "AT+SAPBR=1,1"}, "+HTTPACTION: 1,601,0", ""},
        {"the network detached", {"AT+CGATT=0"}, "+HTTPACTION: 1,601,0", ""},
    };
    // Each case gets a new modem, while the cloud keeps its updates, so they are counted from the
    // size at the start of the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModemConfig config = quiet();
        // The report is put off to 8 s so that the commands in between come first. Closing and
        // reopening the bearer, the longest such case that still expects a report, uses 6 s.
        config.timing.action_report = cycles_from_seconds(8);
        make(config);
        const std::size_t before = cloud.updates().size();
        http_ready();
        command("AT+HTTPDATA=63,2000", 20);
        say(body(kTestKey), 50);
        EXPECT_EQ(command("AT+HTTPACTION=1", 50), "AT+HTTPACTION=1\r\r\nOK\r\n");
        for (const auto& line : c.meanwhile) {
            // AT+HTTPDATA must be tested before the general AT branch: a 3 s wait would run past
            // its 2 s limit, and the body would then arrive in command mode. The body has no CR
            // and goes through say() as raw bytes.
            if (line.starts_with("AT+HTTPDATA")) command(line, 20);
            else if (line.starts_with("AT")) command(line, 3000);
            else say(line, 100);
        }
        const std::string later = say("", 8000);
        if (*c.report == '\0') EXPECT_EQ(later.find("+HTTPACTION"), std::string::npos) << later;
        else EXPECT_NE(later.find(std::string("\r\n") + c.report + "\r\n"), std::string::npos) << later;
        if (*c.field4 == '\0') {
            EXPECT_EQ(cloud.updates().size(), before);
        } else {
            ASSERT_EQ(cloud.updates().size(), before + 1);
            EXPECT_NE(cloud.updates().back().entry, 0);
            const auto& fields = cloud.updates().back().fields;
            // The fallback text turns a missing field into a readable mismatch, where at() alone
            // would throw.
            EXPECT_EQ(fields.contains("field4") ? fields.at("field4") : "(none)", c.field4);
        }
    }
}

TEST_F(ModemTest, DetachClosesTheBearerSoTheNextWashCanOpenItAgain) {
    http_ready();
    // The session is ended first because http_ready() sends AT+HTTPINIT again, which answers ERROR
    // while a session is open.
    command("AT+HTTPTERM");
    EXPECT_EQ(command("AT+CGATT=0", 1000), "AT+CGATT=0\r\r\nOK\r\n");
    EXPECT_FALSE(modem->state().bearer_open);
    EXPECT_FALSE(modem->state().attached);
    // Had the detach left the bearer open, AT+SAPBR=1,1 would answer "operation not allowed" here.
    http_ready();  // the whole set-up once more, every answer OK
    EXPECT_TRUE(modem->state().bearer_open);
    EXPECT_TRUE(modem->state().http_initialised);
    EXPECT_EQ(modem->state().http_url, std::string(kTestHost) + "/update");
    EXPECT_EQ(modem->state().http_cid, 1);
}

// The key reaches the modem in two ways, in the body and in the URL, and must be absent from
// events, command lines and request records alike.
TEST_F(ModemTest, NoEventOrRecordHoldsTheWriteKey) {
    // A full upload with echo on and off, plus a URL that carries the key in a query.
    http_ready(std::string(kTestHost) + "/update?api_key=" + kTestKey);
    command("ATE0");
    command("AT+HTTPDATA=70,2000", 20);
    // The 64 bytes fall short of 70, so the wait has to outlast the 2 s limit before the next
    // command.
    say(body(kTestKey) + "\r", 2100);
    command("ATE1");
    command("AT+HTTPACTION=1", 2000);
    command("AT+HTTPACTION=0", 2000);
    // Both the POST and the GET must have arrived. Along with the check for a non-empty log, this
    // keeps the searches below from passing merely because nothing happened.
    ASSERT_EQ(cloud.updates().size(), 2u);
    ASSERT_FALSE(log.events().empty());
    for (const auto& e : log.events())
        EXPECT_EQ(e.to_json().dump().find(kTestKey), std::string::npos) << e.to_json().dump();
    for (const auto& c : modem->commands()) EXPECT_EQ(c.line.find(kTestKey), std::string::npos);
    for (const auto& r : modem->requests()) {
        EXPECT_EQ(r.data.find(kTestKey), std::string::npos);
        EXPECT_EQ(r.url.find(kTestKey), std::string::npos) << "url kept for tests, but redacted";
    }
    const auto data = log.of_type("modem_rx");
    // This is the counterpart to the searches above: the body must have been logged with its key
    // replaced, not left out of the log.
    bool saw_redacted_body = false;
    for (const auto& e : data)
        if (e.fields.contains("data") && e.fields["line"].get<std::string>().starts_with("api_key=<redacted>&field1=1"))
            saw_redacted_body = true;
    EXPECT_TRUE(saw_redacted_body);
}

// --- what the modem received ------------------------------------------------------------------------

// One letter per byte: what the modem took it for.
std::string role_letters(const std::vector<Modem::ReceivedByte>& bytes) {
    std::string out;
    // The letter is picked by the numeric value of the role, so the string has to follow the order
    // of the RxRole enumerators. Adding or moving a role means changing both.
    for (const auto& b : bytes) out += "CSTEXDUIA"[static_cast<int>(b.role)];
    return out;
}

TEST_F(ModemTest, KeepsEveryByteReceivedWithWhatItWasTakenFor) {
    http_ready();
    port.take();
    // The set-up has already left bytes in the record; the comparison starts behind them.
    const std::size_t before = modem->received().size();
    struct Part {
        std::string bytes;
        const char* roles;  // one letter per byte (see role_letters)
        double ms;
    };
    const std::string key_masked(16, '*');
    // In "\nxAAT+CMGF=1\r" the first A is stray, since a command starts at the A directly before a
    // T. An ESC is stray in command mode, ends a text entry, and is plain data inside request
    // data. Literals are split after \x1B where a hex digit follows, because the escape would
    // otherwise swallow it.
    const Part parts[] = {
        {"\nxAAT+CMGF=1\r", "SSSCCCCCCCCCC", 50},
        {"AT+CMGS=\"1\"\r", "CCCCCCCCCCCC", 50},
        {"Hi\x1A", "TTE", 3000},
        {"\x1B" "AT+CMGS=\"1\"\r", "SCCCCCCCCCCCC", 50},
        {"Wa\x1B", "TTX", 50},
        {"AT+HTTPDATA=5,1000\r", "CCCCCCCCCCCCCCCCCCC", 50},
        {"a\x1B" "cde", "DDDDD", 50},
    };
    std::string sent, roles;
    for (const auto& p : parts) {
        say(p.bytes, p.ms);
        sent += p.bytes;
        roles += p.roles;
    }
    const auto all = modem->received();
    // Iterator arithmetic takes a signed offset, hence the cast of the count.
    const std::vector<Modem::ReceivedByte> got(all.begin() + static_cast<long>(before), all.end());
    std::string text;
    for (const auto& b : got) text += static_cast<char>(b.byte);
    EXPECT_EQ(text, sent);
    EXPECT_EQ(role_letters(got), roles);

    // The escapes: one in command mode, one that ended the text entry, one inside request data.
    const auto esc = modem->escapes();
    // Only 0x1B bytes are listed; the 0x1A that sent "Hi" is not among them.
    ASSERT_EQ(esc.size(), 3u);
    EXPECT_EQ(esc[0].role, Modem::RxRole::Stray);
    EXPECT_EQ(esc[1].role, Modem::RxRole::TextEscape);
    EXPECT_EQ(esc[2].role, Modem::RxRole::Data);
    EXPECT_LT(esc[0].cycle, esc[1].cycle);
}

TEST_F(ModemTest, TheRecordOfReceivedBytesHidesTheWriteKey) {
    http_ready();
    command("AT+HTTPDATA=70,2000", 20);
    say(body(kTestKey) + "\r", 2100);
    // Here the key stands after "q=" instead of "api_key=", so masking has to go by the key itself
    // and not by the name in front of it.
    command(std::string("AT+HTTPPARA=\"URL\",\"x/?q=") + kTestKey + "\"");
    std::string text;
    for (const auto& b : modem->received()) text += static_cast<char>(b.byte);
    EXPECT_EQ(text.find(kTestKey), std::string::npos);
    // The 16 key bytes become 16 asterisks, unlike the "<redacted>" of the other records, so every
    // byte around them keeps its position.
    EXPECT_NE(text.find("api_key=****************&field1=1"), std::string::npos);
    EXPECT_NE(text.find("q=****************\""), std::string::npos);
    // Masked in place: the body still has its 64 bytes.
    EXPECT_NE(text.find("field4=0600\r"), std::string::npos);
}

}  // namespace
}  // namespace vboard::testing
