// The modem link's exchange engine on the host: one line on its way at a time, answers read per
// line, the bound of every kind of answer (just under and just over), silence and recovery,
// restarts, the message backlog, the upload chain and its body, and the key kept off the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controller_rig.hpp"
#include "interrupt_handlers.hpp"
#include "main.hpp"
#include "modem_scripts.hpp"
#include "tick_clock.hpp"
#include "sudora_settings.h"
#include "tm4c123gh6pm_regs.hpp"

namespace sudora::test {
namespace {

using namespace tm4c;
using Lines = std::vector<std::string>;
constexpr uint64_t kSecond = 1000 * kClocksPerMs;

const std::string kBody = "api_key=" SUDORA_WRITE_KEY "&field1=1&field2=2&field3=2&field4=0600";
const std::string kCmgsLine = "AT+CMGS=\"" SUDORA_SMS_RECIPIENT "\"";
const Lines kBearerLines = {"ATE1", "AT", "AT+CGATT=1", "AT+SAPBR=3,1,\"Contype\",\"GPRS\"",
                       "AT+SAPBR=3,1,\"APN\",\"" SUDORA_APN "\"", "AT+SAPBR=1,1", "AT+HTTPINIT",
                       "AT+HTTPPARA=\"CID\",1", "AT+HTTPPARA=\"URL\",\"" SUDORA_UPDATE_HOST "/update\"", "AT"};

class Link : public ::testing::Test {
protected:
    void SetUp() override { rig.start_up(); }
    // A wash under way with its bearer up.
    void wash_with_link() {
        state.run_state = 1;
        state.mode = 2;
        state.time = 600;
        timer_n = 15;
        mode = 2;
        telemetry_step();
        init_gprs();
        rig.run_link_for(kSecond);
        ASSERT_EQ(link_state, LINK_UP);
        rig.modem().lines.clear();
        rig.modem().raw.clear();
    }
    // Runs until `done` holds, at most `limit`; returns the time it took.
    template <typename Done>
    uint64_t run_until(Done done, uint64_t limit) {
        const uint64_t start = rig.now();
        while (!done() && rig.now() - start < limit) rig.run_link_for(kClocksPerMs);
        return rig.now() - start;
    }
    ControllerRig rig;
};

// Nothing goes to the modem before its power-up report; then a probe, and the settings each
// after the answer to the one before. A modem that sends no report (it was on already) is probed
// once the report's time has passed.
TEST(LinkStartUp, TheSettingsGoOutAfterThePowerUpReportEachAfterTheAnswerBefore) {
    {
    ControllerRig fresh;
    fresh.modem().answer_delay = 100 * kClocksPerMs;
    fresh.boot();
    fresh.run_link_for(190 * kClocksPerMs);
    EXPECT_TRUE(fresh.modem().lines.empty()) << "a line before the modem reported its power-up";
    fresh.run_link_for(200 * kClocksPerMs);
    EXPECT_EQ(fresh.modem().lines, (Lines{"AT", "ATE1"})) << "one answer in 150 ms after the report";
    fresh.run_link_for(kSecond);
    EXPECT_EQ(fresh.modem().lines, (Lines{"AT", "ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1"}));
    EXPECT_EQ(modem_configured, 1);
    EXPECT_EQ(fresh.modem().lines_while_busy, 0);
    }
    ControllerRig already_on;
    controller_startup();
    already_on.run_link_for((FIRST_REPORT_WAIT_MS - 100) * kClocksPerMs);
    EXPECT_TRUE(already_on.modem().lines.empty());
    already_on.run_link_for(kSecond);
    EXPECT_EQ(already_on.modem().lines, (Lines{"AT", "ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1"}));
    EXPECT_EQ(modem_restarts, 0u);
}

TEST_F(Link, AMessageOnTheLineAndItsText) {
    Command_msg(recipient_command, "Wash Complete");
    rig.run_link_for(kSecond);
    EXPECT_EQ(rig.modem().raw, kCmgsLine + "\rWash Complete\x1A");
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Complete"});
    EXPECT_EQ(messages_sent, 1u);
    EXPECT_EQ(messages_waiting, 0);
}

// A command whose echo came back different reached the modem damaged, and the modem may have
// done something else: the bearer's "ATE1" that arrived as "ATE" turned the echo off, and the
// next message's recipient line would have had no echo to check. The settings go again first.
TEST_F(Link, ACommandWhoseEchoDifferedIsFollowedByTheSettings) {
    rig.modem().drop_after = "ATE";
    state.run_state = 1;
    init_gprs();
    Command_msg(recipient_command, "Wash Start");
    rig.run_link_for(2 * kSecond);
    const Lines& lines = rig.modem().lines;
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 6), (Lines{"ATE", "ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1", kCmgsLine}));
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Start"});
    EXPECT_EQ(link_state, LINK_FAILED) << "the bearer is set up again at its retry";
    state.run_state = 0;
}

// An echo whose "AT" itself came back damaged is still that command's echo (a modem carries out an
// "At+CMGS=..." all the same, to whatever number reached it): the text is not sent to its prompt,
// which is left with ESC, and the message goes later, once, to the number sent. Each row damages
// the recipient line on its way in, or its echo on the way back.
TEST(LinkEcho, AnEchoDamagedInItsFirstBytesLeavesThePromptWithEscape) {
    struct Case {
        const char* name;
        int corrupt_at;
        char corrupt_to;
        const char* drop_after;
        int echo_drop_at;
    };
    const std::string cmgs = kCmgsLine + "\r";
    for (const Case& c : {Case{"first byte", 0, 'a', "", -1}, Case{"second byte", 1, 't', "", -1},
                          Case{"second byte and a digit lost", 1, 't', "At+CMGS=\"+1555010", -1},
                          Case{"a digit lost, and the echo's first byte", -1, 0, "AT+CMGS=\"+1", 0}}) {
        SCOPED_TRACE(c.name);
        ControllerRig fresh;
        fresh.start_up();
        fresh.modem().corrupt_at = c.corrupt_at;
        fresh.modem().corrupt_to = c.corrupt_to;
        fresh.modem().drop_after = c.drop_after;
        fresh.modem().echo_drop_at = c.echo_drop_at;
        Command_msg(recipient_command, "Wash Start");
        fresh.run_link_for(kSecond);
        EXPECT_EQ(fresh.modem().escapes, 1) << "the damaged line's prompt is left";
        EXPECT_TRUE(fresh.modem().texts.empty() || fresh.modem().texts == Lines{""});
        fresh.run_link_for((MESSAGE_RETRY_MS + 5000) * kClocksPerMs);
        const std::string& raw = fresh.modem().raw;
        EXPECT_EQ(fresh.modem().texts.back(), "Wash Start");
        EXPECT_EQ(std::count(fresh.modem().texts.begin(), fresh.modem().texts.end(), "Wash Start"), 1);
        ASSERT_GE(raw.size(), cmgs.size() + 11);
        EXPECT_EQ(raw.substr(raw.size() - cmgs.size() - 11), cmgs + "Wash Start\x1A") << "the text after the whole number";
        EXPECT_EQ(messages_sent, 1u);
        EXPECT_EQ(fresh.modem().lines_while_busy, 0);
    }
}

// After an ESC nothing goes to the modem until it has answered: at once when it left the text
// entry; only after the text's confirmation when the ESC reached it as a Ctrl-Z (it was busy
// sending); after the message's bound when no answer comes at all. The message goes later, once.
TEST(LinkEcho, NothingGoesAfterAnEscapeUntilTheModemAnswersOrTheMessageBoundIsOver) {
    struct Case {
        const char* name;
        bool escape_as_ctrl_z;
        bool silent_escape;
        uint64_t quiet_for;  // from the ESC: nothing more goes to the modem meanwhile
    };
    for (const Case& c : {Case{"left", false, false, 400 * kClocksPerMs}, Case{"taken as the Ctrl-Z", true, false, 3 * kSecond},
                          Case{"no answer", false, true, (modem_scripts::T_MESSAGE - 100) * kClocksPerMs}}) {
        SCOPED_TRACE(c.name);
        ControllerRig fresh;
        fresh.start_up();
        fresh.modem().corrupt_at = 1;  // the recipient line's echo differs: ESC at its prompt
        fresh.modem().corrupt_to = 't';
        fresh.modem().escape_as_ctrl_z = c.escape_as_ctrl_z;
        fresh.modem().silent_escape = c.silent_escape;
        fresh.modem().message_delay = 3 * kSecond;
        Command_msg(recipient_command, "Wash Start");
        const uint64_t deadline = fresh.now() + 2 * kSecond;
        while (fresh.modem().raw.find_first_of("\x1A\x1B") == std::string::npos && fresh.now() < deadline) {
            fresh.run_link_for(kClocksPerMs);
        }
        const std::string at_escape = fresh.modem().raw;
        ASSERT_FALSE(at_escape.empty());
        ASSERT_EQ(at_escape.back(), c.escape_as_ctrl_z ? '\x1A' : '\x1B');
        fresh.run_link_for(c.quiet_for);
        EXPECT_EQ(fresh.modem().raw, at_escape) << "a line after the ESC before the modem answered";
        fresh.run_link_for(2 * kSecond);
        EXPECT_NE(fresh.modem().raw, at_escape) << "the probe once the modem answered or the bound was over";
        fresh.run_link_for((MESSAGE_RETRY_MS + 10000) * kClocksPerMs);
        EXPECT_EQ(fresh.modem().lines_while_busy, 0);
        EXPECT_EQ(std::count(fresh.modem().texts.begin(), fresh.modem().texts.end(), "Wash Start"), 1);
        EXPECT_EQ(messages_waiting, 0);
    }
}

// Unsolicited lines that come before a command's echo are not taken for a damaged echo: the
// message goes at its first prompt.
TEST_F(Link, UnsolicitedLinesBeforeAnEchoAreNoDamagedEcho) {
    Command_msg(recipient_command, "Wash Start");
    rig.modem_says("\r\nRING\r\n\r\n+CMTI: \"SM\",3\r\n\r\nCall Ready\r\n");
    rig.run_link_for(kSecond);
    EXPECT_EQ(rig.modem().escapes, 0);
    EXPECT_EQ(rig.modem().raw, kCmgsLine + "\rWash Start\x1A");
    EXPECT_EQ(messages_sent, 1u);
}

// Only "+CMGS: n" confirms a message. A bare OK after the Ctrl-Z is what a modem says to a text it
// abandoned (the Ctrl-Z damaged into ESC on its way) and what is left when the "+CMGS:" line is
// damaged on its way back: the message may or may not have gone, so it is counted unconfirmed and
// not sent again.
TEST_F(Link, AMessageAnsweredByABareOkIsUnconfirmedAndNotSentAgain) {
    rig.modem().bare_message_ok = true;
    Command_msg(recipient_command, "Wash Complete");
    rig.run_link_for(30 * kSecond);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Complete"});
    EXPECT_EQ(messages_sent, 0u);
    EXPECT_EQ(messages_unconfirmed, 1u);
    EXPECT_EQ(messages_waiting, 0);
}

// Every kind of answer has its bound. An answer just under it is taken and the exchange goes
// on; one just over it finds the modem judged lost: the recovery path's probe "AT" goes out
// next (PROBE_INTERVAL_MS later), and the late answer is not taken for the probe's or anybody's.
// One that comes only after that probe went finds the probe buffered behind it: the late answer
// is not the probe's either, and nothing more goes until the probe's own answer has come.
TEST(LinkBounds, EachKindOfAnswerJustUnderAndJustOverItsBound) {
    struct Case {
        const char* command;
        uint64_t bound;
        const char* on_time;  // the line after an answer in time: the chain goes on
    };
    const Case cases[] = {{"ATE1", 5 * kSecond, "AT"},
                          {"AT+CFUN=1", 10 * kSecond, "AT+CMGF=1"},
                          {"AT+CGATT=1", 10 * kSecond, "AT+SAPBR=3,1,\"Contype\",\"GPRS\""},
                          {"AT+SAPBR=1,1", 85 * kSecond, "AT+HTTPINIT"},
                          {"AT+HTTPINIT", 5 * kSecond, "AT+HTTPPARA=\"CID\",1"}};
    enum Lateness { just_under, just_over, after_the_probe };
    const uint64_t probe_at = PROBE_INTERVAL_MS * kClocksPerMs;
    for (const Case& c : cases) {
        for (const Lateness late : {just_under, just_over, after_the_probe}) {
            SCOPED_TRACE(std::string(c.command) + (late == just_under ? " just under"
                                                   : late == just_over ? " just over"
                                                                       : " after the probe"));
            ControllerRig rig;
            const uint64_t delay = late == just_under ? c.bound - 200 * kClocksPerMs
                                   : late == just_over ? c.bound + 200 * kClocksPerMs
                                                       : c.bound + probe_at + 2 * kSecond;
            rig.modem().delay_for = {{c.command, delay}};
            rig.modem().delay_once = true;  // the line the link repeats is answered in time
            rig.boot();
            state.run_state = 1;  // a wash: the bearer commands go out too
            init_gprs();
            rig.run_link_for(c.bound + 25 * kSecond);
            const Lines& lines = rig.modem().lines;
            const auto at = std::find(lines.begin(), lines.end(), c.command);
            ASSERT_NE(at, lines.end());
            ASSERT_NE(at + 1, lines.end());
            EXPECT_EQ(*(at + 1), late != just_under ? "AT" : c.on_time);
            if (late != just_under) {
                EXPECT_GE(link_recoveries, 1u);
            }
            // The probe sent after the bound ran out is the only line the busy modem gets.
            EXPECT_EQ(rig.modem().lines_while_busy, late == after_the_probe ? 1 : 0)
                << "a line went before the answer before it";
            EXPECT_EQ(modem_silent, 0) << "a late answer shows the modem alive";
            EXPECT_EQ(modem_configured, 1) << "the settings went again after the probe";
            state.run_state = 0;
        }
    }
}

TEST(LinkBounds, AMessageAnswerMayTakeAMinute) {
    for (const uint64_t delivery : {59 * kSecond, 61 * kSecond}) {
        SCOPED_TRACE(delivery);
        ControllerRig rig;
        rig.start_up();
        rig.modem().message_delay = delivery;
        Command_msg(recipient_command, "Wash Start");
        Command_msg(recipient_command, "Wash Pause");
        rig.run_link_for(70 * kSecond);
        // Just under: the first is confirmed, then the second goes. Just over: the first counts
        // as handed over unconfirmed (it is not repeated), and the second goes after the
        // recovery path's probe.
        EXPECT_EQ(rig.modem().texts, (Lines{"Wash Start", "Wash Pause"}));
        EXPECT_EQ(messages_sent, delivery < 60 * kSecond ? 1u : 0u);
        EXPECT_EQ(messages_unconfirmed, delivery < 60 * kSecond ? 0u : 1u);
        EXPECT_EQ(rig.modem().lines_while_busy, 0);
    }
}

// ERROR, +CME ERROR and +CMS ERROR end a wait as soon as they arrive; the failed set-up is
// repeated LINK_RETRY_MS later, closing first what it may have opened.
TEST(LinkErrors, ErrorAnswersEndTheWaitAndTheSetUpIsRepeated) {
    for (const std::string text : {"ERROR", "+CME ERROR: 3", "+CMS ERROR: 500"}) {
        SCOPED_TRACE(text);
        ControllerRig rig;
        rig.start_up();
        rig.modem().error_for = "AT+SAPBR=1,1";
        rig.modem().error_text = text;
        state.run_state = 1;
        init_gprs();
        rig.run_link_for(kSecond);
        EXPECT_EQ(link_state, LINK_FAILED);
        EXPECT_EQ(modem_silent, 0);
        EXPECT_EQ(rig.modem().lines.back(), "AT+SAPBR=1,1") << "the chain stops at the refusal";
        rig.modem().error_for.clear();
        rig.modem().lines.clear();
        rig.run_link_for(8 * kSecond);
        EXPECT_TRUE(rig.modem().lines.empty()) << "not before its time";
        rig.run_link_for(3 * kSecond);
        Lines expected{"AT+HTTPTERM", "AT+CGATT=0"};
        expected.insert(expected.end(), kBearerLines.begin(), kBearerLines.end());
        EXPECT_EQ(rig.modem().lines, expected);
        EXPECT_EQ(link_state, LINK_UP);
        state.run_state = 0;
    }
}

// A '>' or an "OK" inside an unsolicited line, and the text line after +CMT, are no prompt and
// no answer: the text waits for the modem's own prompt.
TEST_F(Link, UnsolicitedLinesAreNeitherPromptNorAnswer) {
    rig.modem().delay_for = {{"AT+CMGS", kSecond}};
    Command_msg(recipient_command, "Wash Start");
    rig.run_link_for(100 * kClocksPerMs);
    rig.modem_says("\r\n+CMTI: \"SM\",1 > OK\r\n");
    rig.modem_says("\r\n+CMT: \"+15550100002\",\"\",\"26/12/18,10:00:00+00\"\r\n> OK\r\n");
    rig.modem_says("\r\nRING\r\n");
    rig.run_link_for(500 * kClocksPerMs);
    EXPECT_EQ(rig.modem().raw, kCmgsLine + "\r") << "nothing followed the recipient command yet";
    rig.run_link_for(kSecond);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Start"});
    EXPECT_EQ(rig.modem().escapes, 0);
}

// A prompt is "> " with nothing more of its line after it. An unsolicited line that begins with
// "> " is none, wherever it comes: no ESC into command mode, no text before the modem's own
// prompt, the message sent once.
TEST(LinkPrompt, AnUnsolicitedLineThatBeginsLikeAPromptIsNone) {
    struct Case {
        const char* name;
        uint64_t before;  // after the message was queued (none for the idle link)
        uint64_t prompt_delay;
        const char* line;
    };
    const std::string cmgs = kCmgsLine + "\r";
    for (const Case& c : {Case{"idle", 0, 0, "\r\n> 2\r\n"}, Case{"before the prompt", 100 * kClocksPerMs, kSecond, "\r\n> xyz\r\n"},
                          Case{"after the Ctrl-Z", 400 * kClocksPerMs, 0, "\r\n> $H/Ttjjo\r\n"}}) {
        SCOPED_TRACE(c.name);
        ControllerRig fresh;
        fresh.start_up();
        if (c.prompt_delay != 0) fresh.modem().delay_for = {{"AT+CMGS", c.prompt_delay}};
        fresh.modem().message_delay = 3 * kSecond;
        const uint32_t recoveries = link_recoveries;
        if (c.before != 0) {
            Command_msg(recipient_command, "Wash Start");
            fresh.run_link_for(c.before);
        }
        const std::string sent = fresh.modem().raw;
        fresh.modem_says(c.line);
        fresh.run_link_for(500 * kClocksPerMs);
        EXPECT_EQ(fresh.modem().raw, sent) << "nothing answers the line";
        fresh.run_link_for(5 * kSecond);
        EXPECT_EQ(fresh.modem().escapes, 0);
        EXPECT_EQ(link_recoveries, recoveries);
        EXPECT_EQ(fresh.modem().lines_while_busy, 0);
        if (c.before != 0) {
            EXPECT_EQ(fresh.modem().raw, cmgs + "Wash Start\x1A");
            EXPECT_EQ(messages_sent, 1u);
        }
    }
}

// A prompt that comes after its bound before anything else went to the modem is that message's:
// its text goes then. One that answers a later line (the probe of a modem whose prompt was lost:
// a modem in text entry answers a carriage return with a new prompt) shows a text entry that
// line became part of: the link leaves it with ESC, and the message goes again later, whole and
// once.
TEST_F(Link, ALatePromptTakesItsOwnTextOrIsLeftWithEscape) {
    rig.modem().ignore_for = "AT+CMGS";
    Command_msg(recipient_command, "Wash Pause");
    rig.run_link_for(5100 * kClocksPerMs);
    EXPECT_EQ(rig.modem().raw, kCmgsLine + "\r");
    EXPECT_EQ(modem_silent, 1);
    rig.modem_says("\r\n> ");
    rig.run_link_for(10 * kClocksPerMs);
    EXPECT_EQ(rig.modem().raw, kCmgsLine + "\rWash Pause\x1A") << "the text after its own late prompt";
    EXPECT_EQ(rig.modem().escapes, 0);
    rig.modem_says("\r\n+CMGS: 8\r\n\r\nOK\r\n");
    rig.run_link_for(kSecond);
    EXPECT_EQ(messages_sent, 1u);

    Command_msg(recipient_command, "Wash Resume");
    rig.run_link_for(kSecond);
    rig.modem().raw.clear();
    rig.run_link_for(5100 * kClocksPerMs);  // the prompt's bound, then the probe's wait
    rig.modem().ignore_for = "AT";          // still in text entry: the probe is taken as text
    rig.run_link_for(5 * kSecond);
    EXPECT_EQ(rig.modem().raw, "AT\r");
    rig.modem_says("\r\n> ");
    rig.run_link_for(10 * kClocksPerMs);
    EXPECT_EQ(rig.modem().raw, "AT\r\x1B");
    rig.modem_says("\r\nOK\r\n");  // the text entry left
    rig.modem().ignore_for.clear();
    rig.run_link_for(20 * kSecond);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Resume"});  // (the first went to a faked prompt)
    EXPECT_EQ(messages_waiting, 0);
    EXPECT_EQ(messages_sent, 2u);
    EXPECT_EQ(messages_unconfirmed, 0u);
}

// A prompt that comes after its bound to a recipient line whose echo differed is left with ESC
// as one in time would be: the text never goes to the damaged number, and goes later, once.
TEST_F(Link, ALatePromptToADamagedRecipientLineIsLeftWithEscape) {
    std::string damaged = kCmgsLine;
    damaged[19] = '1';  // a digit of the number damaged on its way in
    rig.modem().corrupt_at = 19;
    rig.modem().corrupt_to = '1';
    rig.modem().delay_for = {{"AT+CMGS", 5600 * kClocksPerMs}};
    rig.modem().delay_once = true;
    Command_msg(recipient_command, "Wash Pause");
    rig.run_link_for(6 * kSecond);
    EXPECT_EQ(rig.modem().escapes, 1) << "the late prompt is left";
    rig.run_link_for((MESSAGE_RETRY_MS + 20000) * kClocksPerMs);
    const std::string& raw = rig.modem().raw;
    EXPECT_EQ(raw.find(damaged + "\rWash Pause"), std::string::npos) << "the text after the damaged number";
    EXPECT_NE(raw.find(kCmgsLine + "\rWash Pause\x1A"), std::string::npos);
    EXPECT_EQ(std::count(rig.modem().texts.begin(), rig.modem().texts.end(), "Wash Pause"), 1);
    EXPECT_EQ(messages_sent, 1u);
    EXPECT_EQ(rig.modem().lines_while_busy, 0);
}

// Messages that could not go out wait in order and go once the modem answers again: none
// empty, none with another's text. Beyond the backlog the oldest gives way, counted.
TEST_F(Link, UndeliveredMessagesGoLaterInOrderAndTheBacklogIsBounded) {
    rig.modem().silent = true;
    const char* texts[] = {"Wash Start", "Wash Pause", "Wash Resume", "Wash Pause", "Wash Resume",
                           "Wash Pause", "Wash Resume", "Wash Aborted", "Wash Complete"};
    for (const char* t : texts) Command_msg(recipient_command, t);
    EXPECT_EQ(messages_waiting, MESSAGE_BACKLOG);
    EXPECT_EQ(messages_dropped, 1u);
    rig.run_link_for(30 * kSecond);
    rig.modem().silent = false;
    rig.run_link_for(60 * kSecond);
    EXPECT_EQ(rig.modem().texts, (Lines{texts + 1, texts + 9}));
    EXPECT_EQ(messages_waiting, 0);
}

TEST_F(Link, ARefusedMessageIsRepeatedAfterTheSettingsAndGivenUpAfterItsTries) {
    rig.modem().error_for = "AT+CMGS";
    Command_msg(recipient_command, "Wash Start");
    rig.run_link_for(kSecond);
    EXPECT_EQ(messages_waiting, 1);
    EXPECT_EQ(rig.modem().lines, (Lines{kCmgsLine, "ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1"}));
    rig.modem().error_for.clear();
    rig.run_link_for(8 * kSecond);
    EXPECT_TRUE(rig.modem().texts.empty()) << "not tried again before its time";
    rig.run_link_for(3 * kSecond);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Start"});

    rig.modem().error_for = "AT+CMGS";
    Command_msg(recipient_command, "Wash Pause");
    rig.run_link_for(MESSAGE_TRIES * 11 * kSecond);
    EXPECT_EQ(messages_waiting, 0);
    EXPECT_EQ(messages_given_up, 1u);
    EXPECT_EQ(messages_dropped, 0u);
}

// The modem's power-up report in the middle of a wash: the settings and the bearer are set up
// again, and the message that was on its way goes again.
TEST_F(Link, ARestartedModemIsSetUpAgain) {
    rig.run_link_for(3 * kSecond);  // past the modem's first start
    wash_with_link();
    rig.modem().ignore_for = "AT+CMGS";  // restarting: the command is lost
    Command_msg(recipient_command, "Wash Pause");
    rig.run_link_for(100 * kClocksPerMs);
    rig.modem_says("\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: READY\r\n");
    rig.modem().ignore_for.clear();
    rig.run_link_for(kSecond);
    EXPECT_EQ(rig.modem().lines, Lines{kCmgsLine}) << "nothing before the modem's report is complete";
    rig.modem_says("\r\nCall Ready\r\n\r\nSMS Ready\r\n");
    rig.run_link_for(5 * kSecond);
    EXPECT_EQ(messages_waiting, 1) << "the message never had its prompt: it waits for its next try";
    rig.run_link_for(MESSAGE_RETRY_MS * kClocksPerMs);
    EXPECT_EQ(modem_restarts, 1u);
    Lines expected{kCmgsLine, "AT", "ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1"};
    expected.insert(expected.end(), kBearerLines.begin(), kBearerLines.end());
    expected.push_back(kCmgsLine);
    EXPECT_EQ(rig.modem().lines, expected);
    EXPECT_EQ(link_state, LINK_UP);
    EXPECT_EQ(modem_configured, 1);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Pause"});
}

// An "RDY" while a line is in flight: a modem that sent it stray still carries the line out, and
// one that restarted forgot it and answers nothing. Either way nothing goes until the line has
// been answered or its own time has run out. Answered: no restart, the message counts as sent
// and the settings go again. Not answered: a restart, the message's fate is unknown (counted,
// never sent again), and the probe goes at the end of the line's time.
TEST(LinkRestart, AnRdyWhileALineIsInFlightHoldsEverythingUntilItsAnswerOrItsTime) {
    const uint64_t message_bound = modem_scripts::T_MESSAGE * kClocksPerMs;
    struct Case {
        const char* name;
        const char* lines;     // what the modem says a second after the message's Ctrl-Z
        bool answered;         // the message's confirmation still comes (after 20 s)
    };
    const Case cases[] = {{"a stray RDY", "\r\nRDY\r\n", true},
                          {"a stray power-up report", "\r\nRDY\r\n\r\nSMS Ready\r\n", true},
                          {"a restart", "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\nCall Ready\r\n\r\nSMS Ready\r\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.start_up();
        rig.modem().message_delay = (c.answered ? 20 : 200) * kSecond;
        Command_msg(recipient_command, "Wash Start");
        while (rig.modem().texts.empty() && rig.now() < 10 * kSecond) rig.run_link_for(kClocksPerMs);
        const uint64_t text_at = rig.now();
        rig.run_link_for(kSecond);
        EXPECT_EQ(rig.modem().texts, Lines{"Wash Start"});
        if (!c.answered) rig.reset_modem();  // restarted: it forgot the message and its answer
        rig.modem_says(c.lines);
        rig.modem().lines.clear();
        rig.modem().texts.clear();
        rig.run_link_for(message_bound - 2 * kSecond);
        if (c.answered) {
            EXPECT_EQ(messages_sent, 1u);
            EXPECT_EQ(modem_restarts, 0u);
            EXPECT_EQ(rig.modem().lines, (Lines{"ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1"}))
                << "the settings again, once the confirmation came";
        } else {
            EXPECT_TRUE(rig.modem().lines.empty()) << "a line before the message's time ran out";
            rig.run_link_for(text_at + message_bound + 500 * kClocksPerMs - rig.now());
            EXPECT_EQ(rig.modem().lines, (Lines{"AT", "ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1"}));
            EXPECT_EQ(messages_unconfirmed, 1u);
            EXPECT_EQ(modem_restarts, 1u);
        }
        EXPECT_TRUE(rig.modem().texts.empty()) << "the message went again";
        EXPECT_EQ(messages_waiting, 0);
        EXPECT_EQ(rig.modem().lines_while_busy, 0);
    }
}

// The link's waits are differences from a start, so they read right however long the controller
// has been on: past 24.8 days (half the millisecond count's range), and over a month idle, just
// before the count wraps back to the last POST's time and just after. A message then goes at
// once, and the next wash's upload posts (the last POST's spacing and its report, which never
// came, were long over).
TEST(LinkUptime, MessagesAndUploadsGoAfterWeeksOfUptime) {
    for (const uint32_t jump : {0x80000000u + 1000u, 0xFFFFFFFFu - 30000u, 0xFFFFFFFFu - 3000u}) {
        SCOPED_TRACE(jump);
        ControllerRig rig;
        rig.start_up();
        state.run_state = 1;
        state.mode = 2;
        state.time = 600;
        telemetry_step();
        const auto wash_and_one_upload = [&] {
            init_gprs();
            rig.run_link_for(kSecond);
            ASSERT_EQ(link_state, LINK_UP);
            Timer_10shandler();
            rig.run_link_for(4 * kSecond);
            Timer_0_8shandler();
            rig.run_link_for(4 * kSecond);
            Timer_1shandler();
            rig.run_link_for(4 * kSecond);
            close_gprs();
            rig.run_link_for(kSecond);
        };
        wash_and_one_upload();
        EXPECT_EQ(uploads_posted, 1u);
        rig.run_link_for(61 * kSecond);
        tick_ms = tick_ms + jump;  // the controller idle for that long
        Command_msg(recipient_command, "Wash Start");
        rig.run_link_for(kSecond);
        EXPECT_EQ(rig.modem().texts, Lines{"Wash Start"});
        wash_and_one_upload();
        EXPECT_EQ(uploads_posted, 2u);
        EXPECT_EQ(uploads_skipped, 0u);
        state.run_state = 0;
    }
}

// A full backlog gives way at its oldest waiting message, never the one on the line: that one's
// prompt still takes its own text.
TEST_F(Link, AFullBacklogNeverDropsTheMessageOnTheLine) {
    rig.modem().delay_for = {{"AT+CMGS", kSecond}};
    Command_msg(recipient_command, "Wash Start");
    rig.run_link_for(10 * kClocksPerMs);
    ASSERT_EQ(modem_activity, ACTIVITY_MESSAGE);
    const char* later[] = {"Wash Pause", "Wash Resume", "Wash Pause", "Wash Resume",
                           "Wash Pause", "Wash Resume", "Wash Aborted", "Wash Complete"};
    for (const char* t : later) Command_msg(recipient_command, t);
    EXPECT_EQ(messages_waiting, MESSAGE_BACKLOG);
    EXPECT_EQ(messages_dropped, 1u);
    rig.run_link_for(20 * kSecond);
    EXPECT_EQ(rig.modem().texts, (Lines{"Wash Start", "Wash Resume", "Wash Pause", "Wash Resume", "Wash Pause",
                                        "Wash Resume", "Wash Aborted", "Wash Complete"}));
    EXPECT_EQ(rig.modem().lines_while_busy, 0);
}

// A silent modem is probed every PROBE_INTERVAL_MS, and nothing else goes to it until it
// answers; then the waiting work goes out.
TEST_F(Link, ASilentModemIsProbedAndRecovers) {
    rig.modem().silent = true;
    Command_msg(recipient_command, "Wash Start");
    rig.run_link_for(21 * kSecond);
    // The prompt's bound at 5 s, a probe 5 s after each bound that runs out: at 10 s and 20 s.
    const std::string probes = kCmgsLine + "\rAT\rAT\r";
    EXPECT_EQ(rig.modem().raw, probes);
    rig.modem().silent = false;
    rig.run_link_for(16 * kSecond);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Start"});
}

// A fault can leave half a line (its line end lost). The modem's next line comes after a pause
// and is a line of its own: here the probe's echo would otherwise join "+CMGS: 1" and its OK be
// taken for that late confirmation's, so the probe ran out and recovery took two probes more.
TEST_F(Link, HalfALineLeftByAFaultDoesNotSwallowTheNextAnswer) {
    rig.modem().silent = true;
    Command_msg(recipient_command, "Wash Start");
    rig.run_link_for(6 * kSecond);  // the prompt's bound ran out: the first probe goes at 10 s
    rig.modem().silent = false;
    rig.modem_says("\r\n+CMGS: 1");
    const uint64_t took = run_until([] { return modem_configured == 1; }, 30 * kSecond);
    EXPECT_LT(took, PROBE_INTERVAL_MS * kClocksPerMs) << "the first probe's answer was not taken";
    rig.run_link_for(MESSAGE_RETRY_MS * kClocksPerMs);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Start"});
}

// Nothing waits for a busy console: the modem's bytes and the echo queue up, and once the
// transmitter is free the drain sends the echo before the modem's copy. A flood from the modem
// beyond its queue drops only copy bytes, and counts them; the echo is kept.
TEST_F(Link, ABusyConsoleHoldsUpNoHandlerAndTheModemCopyGivesWay) {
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

class Upload : public Link {
protected:
    // One chain of the four timers, with the link stepped in between.
    void chain() {
        Timer_10shandler();
        rig.run_link_for(4 * kSecond);
        Timer_0_8shandler();
        rig.run_link_for(4 * kSecond);
        Timer_1shandler();
        rig.run_link_for(4 * kSecond);
        Timer_1_2shandler();
    }
};

TEST_F(Upload, TheChainSendsTheBodyAndPostsAtTheActionStep) {
    wash_with_link();
    rig.regs().clear_log();
    Timer_10shandler();
    rig.run_link_for(4 * kSecond);
    EXPECT_EQ(rig.modem().lines, (Lines{"ATE0", "AT+HTTPDATA=70,2000"}));
    ASSERT_EQ(rig.modem().bodies.size(), 1u);
    EXPECT_EQ(rig.modem().bodies[0], kBody + "\r");
    EXPECT_EQ(kBody.size(), 63u);
    EXPECT_EQ(str_fin[0], 0) << "the body is emptied once it has gone";
    Timer_0_8shandler();
    rig.run_link_for(4 * kSecond);
    Timer_1shandler();
    rig.run_link_for(4 * kSecond);
    Timer_1_2shandler();
    EXPECT_EQ(rig.modem().lines, (Lines{"ATE0", "AT+HTTPDATA=70,2000", "ATE1", "AT+HTTPACTION=1"}));
    EXPECT_EQ(uploads_posted, 1u);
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
    wash_with_link();
    field4[2] = '5';  // the loop half-way through writing 0590
    field4[3] = '9';
    Timer_10shandler();
    rig.run_link_for(3 * kSecond);
    ASSERT_EQ(rig.modem().bodies.size(), 1u);
    EXPECT_EQ(rig.modem().bodies[0], kBody + "\r");
}

// A tick that finds the link busy (a message waiting for a slow prompt) sends its body once the
// exchange is over, within its 30 s; the message goes out whole in the meantime.
TEST_F(Upload, ATickThatFindsTheLinkBusyGoesOutWhenItIsFree) {
    wash_with_link();
    rig.modem().delay_for = {{"AT+CMGS", 3 * kSecond}};
    Command_msg(recipient_command, "Wash Pause");
    rig.run_link_for(10 * kClocksPerMs);
    Timer_10shandler();
    rig.run_link_for(2 * kSecond);
    EXPECT_TRUE(rig.modem().bodies.empty());
    rig.run_link_for(6 * kSecond);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Pause"});
    ASSERT_EQ(rig.modem().bodies.size(), 1u);
    EXPECT_EQ(rig.modem().lines_while_busy, 0);
    EXPECT_EQ(rig.modem().raw.find(kCmgsLine + "\rWash Pause\x1A"), 0u);
}

// Uploads wait for the modem's real answer times (seconds, not a fraction of one), and a tick
// whose upload could not start before the next tick gives way to it, counted.
TEST_F(Upload, SlowAnswersStillUploadAndAStarvedTickIsCounted) {
    wash_with_link();
    rig.modem().delay_for = {{"ATE0", 2 * kSecond}, {"AT+HTTPDATA", 2 * kSecond}};
    chain();
    EXPECT_EQ(rig.modem().bodies.size(), 1u);
    EXPECT_EQ(uploads_posted, 1u);

    rig.modem().ignore_for = "AT";  // nothing is answered now
    rig.modem().delay_for.clear();
    Command_msg(recipient_command, "Wash Pause");
    Timer_10shandler();
    rig.run_link_for(30 * kSecond);
    Timer_10shandler();
    EXPECT_EQ(uploads_skipped, 1u);
}

TEST_F(Upload, NoDataPromptNoBody) {
    wash_with_link();
    rig.modem().no_download = true;
    chain();
    EXPECT_TRUE(rig.modem().bodies.empty());
    EXPECT_EQ(rig.modem().raw.find("api_key"), std::string::npos) << "the body never went out as a command";
    EXPECT_EQ(rig.modem().lines.front(), "ATE0");
    EXPECT_EQ(rig.modem().lines[1], "AT+HTTPDATA=70,2000");
    EXPECT_EQ(std::count(rig.modem().lines.begin(), rig.modem().lines.end(), "AT+HTTPACTION=1"), 0)
        << "nothing to post";
}

// "D"s of other lines ("RDY", "+CPIN: READY", a "CID" echo) never stand for the data prompt.
TEST_F(Upload, OnlyTheDownloadLineReleasesTheBody) {
    wash_with_link();
    rig.modem().delay_for = {{"AT+HTTPDATA", 2 * kSecond}};
    Timer_10shandler();
    rig.run_link_for(500 * kClocksPerMs);
    rig.modem_says("\r\n+CPIN: READY\r\nAT+HTTPPARA=\"CID\",1\r\nDOWN\r\n");
    rig.run_link_for(500 * kClocksPerMs);
    EXPECT_EQ(rig.modem().raw.find("api_key"), std::string::npos);
    rig.run_link_for(4 * kSecond);
    EXPECT_EQ(rig.modem().bodies.size(), 1u);
}

// A wash that ends while its upload waits for the data prompt posts nothing, and no command line
// goes into the modem's data entry.
// A digit of the data command damaged on its way in (echo is off there) can make the modem take
// fewer bytes than the 70 announced: it answers as soon as it has them, long before its 2000 ms,
// and the rest of the body reaches it as a command line. That answer is no sign of the body: it
// is not posted, the modem is probed and set up again, and the next tick's upload goes whole.
TEST_F(Upload, ADataAnswerBeforeTheDataTimeIsNotTheBodysAndNothingIsPosted) {
    wash_with_link();
    rig.modem().data_size_taken = 7;
    chain();
    ASSERT_EQ(rig.modem().bodies, Lines{"api_key"});
    EXPECT_EQ(uploads_posted, 0u);
    EXPECT_EQ(uploads_skipped, 1u);
    const Lines& lines = rig.modem().lines;
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "AT+HTTPACTION=1"), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "AT+CMGF=1"), 1) << "set up again";
    EXPECT_EQ(rig.modem().lines_while_busy, 0);
    rig.modem().data_size_taken = 70;
    rig.modem().lines.clear();
    chain();
    EXPECT_EQ(rig.modem().lines, (Lines{"ATE0", "AT+HTTPDATA=70,2000", "ATE1", "AT+HTTPACTION=1"}));
    EXPECT_EQ(rig.modem().bodies.back(), kBody + "\r");
    EXPECT_EQ(uploads_posted, 1u);
}

// The wash's last message then finds the echo off (the chain never got to its "ATE1"), and a
// message text is checked by its echo: the settings go again first, echo on at their head.
TEST_F(Upload, AWashThatEndsDuringAnUploadPostsNothingAndTurnsTheEchoBackOn) {
    wash_with_link();
    rig.modem().delay_for = {{"AT+HTTPDATA", kSecond}};
    Timer_10shandler();
    rig.run_link_for(500 * kClocksPerMs);
    ASSERT_EQ(rig.modem().lines, (Lines{"ATE0", "AT+HTTPDATA=70,2000"}));
    state.run_state = 0;
    Command_msg(recipient_command, "Wash Complete");
    close_gprs();
    Timer_10shandler();
    rig.run_link_for(4 * kSecond);
    // The modem is in data entry once its prompt has come: the body goes as data, nothing is
    // posted, and the message and the teardown wait until the data entry is over.
    EXPECT_EQ(rig.modem().lines, (Lines{"ATE0", "AT+HTTPDATA=70,2000", "ATE1", "AT", "AT+CFUN=1", "AT+CMGF=1",
                                        kCmgsLine, "AT+HTTPTERM", "AT+CGATT=0"}));
    EXPECT_EQ(rig.modem().bodies.size(), 1u);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Complete"});
    EXPECT_EQ(rig.modem().lines_while_busy, 0);
    EXPECT_EQ(uploads_posted, 0u);
}

// A data prompt that comes after its bound puts the modem into data input for its 2 s window:
// nothing goes to it until that is over, so no command line becomes request data.
TEST_F(Upload, ALateDataPromptHoldsTheNextLineBackPastTheDataWindow) {
    wash_with_link();
    rig.modem().delay_for = {{"AT+HTTPDATA", 5200 * kClocksPerMs}};
    Timer_10shandler();
    rig.run_link_for(5100 * kClocksPerMs);  // the prompt's bound has run out
    Command_msg(recipient_command, "Wash Pause");
    rig.run_link_for(200 * kClocksPerMs);   // "DOWNLOAD" comes now, late
    const size_t lines = rig.modem().lines.size();
    rig.run_link_for(1900 * kClocksPerMs);
    EXPECT_EQ(rig.modem().lines.size(), lines) << "a line went during the modem's data window";
    rig.run_link_for(8 * kSecond);
    EXPECT_EQ(rig.modem().texts, Lines{"Wash Pause"});
    EXPECT_EQ(rig.modem().raw.find("api_key"), std::string::npos) << "the body went without its own prompt";
    EXPECT_EQ(rig.modem().lines_while_busy, 0);
}

// A restart while the upload waits for its data prompt: the modem forgot the request, so nothing
// is posted; the link and the settings are set up again and the next tick uploads.
TEST_F(Upload, ARestartInTheMiddleOfAnUploadPostsNothingAndTheNextTickUploads) {
    rig.run_link_for(3 * kSecond);  // past the modem's first start
    wash_with_link();
    rig.modem().ignore_for = "AT+HTTPDATA";
    Timer_10shandler();
    rig.run_link_for(500 * kClocksPerMs);
    rig.modem_says("\r\nRDY\r\n\r\nSMS Ready\r\n");
    rig.modem().ignore_for.clear();
    rig.run_link_for(8 * kSecond);
    Timer_0_8shandler();
    Timer_1shandler();
    rig.run_link_for(2 * kSecond);
    EXPECT_EQ(std::count(rig.modem().lines.begin(), rig.modem().lines.end(), "AT+HTTPACTION=1"), 0);
    EXPECT_EQ(link_state, LINK_UP);
    chain();
    EXPECT_EQ(rig.modem().bodies.size(), 1u);
    EXPECT_EQ(uploads_posted, 1u);
}

// Even a modem that echoes the request data never shows the key on the console.
TEST_F(Upload, TheKeyNeverReachesTheConsole) {
    wash_with_link();
    rig.modem().echo = true;
    rig.modem().echo_everything = true;
    Timer_10shandler();
    rig.run_link_for(3 * kSecond);
    ASSERT_EQ(rig.modem().bodies.size(), 1u);
    const std::string key = SUDORA_WRITE_KEY;
    EXPECT_EQ(rig.console().find(key), std::string::npos);
    EXPECT_NE(rig.console().find("api_key=" + std::string(16, '*') + "&field1=1"), std::string::npos)
        << rig.console();
}

}  // namespace
}  // namespace sudora::test
