// The run checker on small runs built by hand: a good wash passes, and each invariant fires on a
// run that breaks it (so that none of them is a check that cannot fail).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "check/run_checker.hpp"
#include "check/run_watch.hpp"

namespace vboard::check {
namespace {

Cycle sec(double s) { return cycles_from_seconds(s); }

Event event(double at, const char* type, nlohmann::json fields = nlohmann::json::object()) {
    return Event{sec(at), type, std::move(fields)};
}

const char* const kBody = "api_key=<redacted>&field1=1&field2=1&field3=2&field4=0060";

// A 100 s wash started at 2 s, paused from 10 s to 12 s, its time out at 104 s, completed at
// 105 s; messages, uploads every 30 s, the display changing every 10 s.
RunRecord good_wash() {
    RunRecord r;
    r.recipient = "+15550100001";
    auto state = [&](double at, int run, int time, int door, int detergent, int programme) {
        r.controller.push_back({sec(at), run, time, door, detergent, programme});
    };
    state(0, 0, 0, 0, 0, 0);
    state(1, 0, 300, 1, 1, 1);
    state(2, 1, 100, 2, 1, 1);
    for (int t = 99; t >= 92; --t) state(2 + (100 - t), 1, t, 2, 1, 1);
    state(10, 2, 92, 2, 1, 1);
    state(12, 1, 92, 2, 1, 1);
    for (int t = 91; t >= 1; --t) state(12 + (92 - t), 1, t, 2, 1, 1);
    state(103.999, 1, 1, 2, 1, 1);  // the last sample before the time ran out
    state(104, 1, 0, 2, 1, 1);
    state(105, 0, 0, 1, 1, 1);
    r.sample_period = cycles_from_ms(1);

    auto motor = [&](double at, bool running) { r.events.push_back(event(at, "motor", {{"running", running}})); };
    auto press = [&](double at, const char* b) { r.events.push_back(event(at, "button", {{"button", b}, {"pressed", true}})); };
    auto ok = [&](double at) { r.events.push_back(event(at, "modem_tx", {{"line", "OK"}})); };
    auto seg7 = [&](double at) { r.events.push_back(event(at, "seg7", {{"text", " 01.5"}})); };
    ok(0.05);
    motor(2.001, true);
    seg7(2.01);
    seg7(9);
    press(10.0, "PF0");
    motor(10.004, false);
    press(12.0, "PF0");
    motor(12.001, true);
    for (double t = 20; t < 104; t += 10) seg7(t);
    motor(105.01, false);
    std::stable_sort(r.events.begin(), r.events.end(), [](const Event& a, const Event& b) { return a.cycle < b.cycle; });

    r.commands.push_back({sec(0.04), "AT"});
    r.commands.push_back({sec(3), "AT+HTTPINIT"});
    for (double t : {30.0, 60.0, 90.0}) {
        r.commands.push_back({sec(t), "AT+HTTPDATA=70,2000"});
        Modem::DataEntry d;
        d.command = sec(t);
        d.prompt = sec(t + 0.005);
        d.first_byte = sec(t + 0.006);
        d.ended = sec(t + 2);
        d.data = kBody;
        d.bytes = d.data.size();
        r.data_entries.push_back(d);
        r.commands.push_back({sec(t + 3), "AT+HTTPACTION=1"});
        Modem::HttpRequest q;
        q.cycle = sec(t + 4.5);
        q.action = 1;
        q.data = kBody;
        q.data_entry = static_cast<int>(r.data_entries.size()) - 1;
        q.status = 200;
        r.requests.push_back(q);
        CloudUpdate u;
        u.cycle = sec(t + 4.5);
        u.fields = {{"field1", "1"}, {"field2", "1"}, {"field3", "2"}, {"field4", "0060"}};
        u.key_ok = true;
        u.entry = static_cast<long>(t);
        r.updates.push_back(u);
    }
    for (auto [at, text] : {std::pair{4.0, "Wash Start"}, {11.0, "Wash Pause"}, {14.0, "Wash Resume"}, {107.0, "Wash Complete"}})
        r.messages.push_back({sec(at), r.recipient, text, 1});
    r.faults_end = 0;
    r.end = sec(140);
    return r;
}

std::string names(const std::vector<Violation>& found) {
    std::string s;
    for (const auto& v : found) s += describe(v) + "\n";
    return s;
}

TEST(RunChecker, AGoodWashKeepsEveryInvariant) {
    const auto found = check_run(good_wash());
    EXPECT_TRUE(found.empty()) << names(found);
    const auto events = controller_events(good_wash().controller, good_wash().events);
    std::vector<std::string> texts;
    for (const auto& e : events) texts.push_back(e.message);
    EXPECT_EQ(texts, (std::vector<std::string>{"Wash Start", "Wash Pause", "Wash Resume", "Wash Complete"}));
}

// The start, a pause, an abort (the state reset), then an abort while idle after a programme was
// chosen; an abort of an idle state already reset shows nothing, and a state the console's lines
// bring back to all zero (a door opened after the abort) without a press is no abort.
TEST(RunChecker, ReadsTheControllersEventsFromItsState) {
    const std::vector<ControllerSample> s = {
        {sec(0), 0, 0, 0, 0, 0}, {sec(1), 0, 300, 1, 1, 1}, {sec(2), 1, 300, 2, 1, 1}, {sec(3), 2, 300, 2, 1, 1},
        {sec(4), 0, 0, 0, 0, 0}, {sec(5), 0, 900, 0, 0, 2}, {sec(6), 0, 0, 0, 0, 0}, {sec(7), 0, 0, 0, 0, 0},
        {sec(8), 0, 0, 1, 0, 0}, {sec(9), 0, 0, 0, 0, 0},
    };
    const std::vector<Event> presses = {event(3.95, "button", {{"button", "PF4"}, {"pressed", true}}),
                                        event(5.9, "button", {{"button", "PF4"}, {"pressed", true}}),
                                        event(6.95, "button", {{"button", "PF4"}, {"pressed", true}})};
    std::vector<std::string> texts;
    for (const auto& e : controller_events(s, presses)) texts.push_back(e.message);
    EXPECT_EQ(texts, (std::vector<std::string>{"Wash Start", "Wash Pause", "Wash Aborted", "Wash Aborted"}));
}

// When the modem's last fault ends: recover@ ends them all; a plan of restarts and timed lines
// alone ends with the last of them (a restart with its power-up lines); anything else lasts.
TEST(RunChecker, TakesTheEndOfTheLastFaultFromThePlan) {
    const ModemTiming timing;
    auto end_of = [&](const char* text) {
        const auto r = parse_modem_faults(text);
        EXPECT_TRUE(r.plan) << text;
        return faults_end(*r.plan, timing);
    };
    EXPECT_EQ(end_of(""), 0u);
    EXPECT_EQ(end_of("silent@3;recover@10"), sec(10));
    EXPECT_EQ(end_of("restart@5"), sec(5) + timing.call_ready);
    EXPECT_EQ(end_of("restart@12;recover@10"), sec(12) + timing.call_ready);
    EXPECT_EQ(end_of("urc@4=RING;cmt@6=OK"), sec(6));
    EXPECT_EQ(end_of("silent@3"), kNever);
    EXPECT_EQ(end_of("error#4;urc@4=RING"), kNever);
}

struct BadRun {
    const char* name;
    const char* invariant;  // "" : the change breaks nothing
    std::function<void(RunRecord&)> change;
};
void PrintTo(const BadRun& b, std::ostream* os) { *os << b.name; }

void move_event(RunRecord& r, const char* type, double from, double to) {
    for (auto& e : r.events)
        if (e.type == type && e.cycle == sec(from)) e.cycle = sec(to);
    std::stable_sort(r.events.begin(), r.events.end(), [](const Event& a, const Event& b) { return a.cycle < b.cycle; });
}
void add_event(RunRecord& r, Event e) {
    r.events.push_back(std::move(e));
    std::stable_sort(r.events.begin(), r.events.end(), [](const Event& a, const Event& b) { return a.cycle < b.cycle; });
}
void drop_update(RunRecord& r, double at) {
    std::erase_if(r.updates, [&](const CloudUpdate& u) { return u.cycle == sec(at); });
}

class RunCheckerBadRuns : public ::testing::TestWithParam<BadRun> {};

TEST_P(RunCheckerBadRuns, NamesTheInvariantBroken) {
    RunRecord r = good_wash();
    GetParam().change(r);
    const auto found = check_run(r);
    if (std::string(GetParam().invariant).empty()) {
        EXPECT_TRUE(found.empty()) << names(found);
        return;
    }
    // A message lost to one invariant may show again at the end, as not delivered.
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const Violation& v) { return v.invariant == GetParam().invariant; }))
        << names(found);
}

INSTANTIATE_TEST_SUITE_P(
    Invariants, RunCheckerBadRuns,
    ::testing::Values(
        BadRun{"PressStopsTheMotorLate", "press-stops-motor", [](RunRecord& r) { move_event(r, "motor", 10.004, 10.06); }},
        BadRun{"PressWithinTheBound", "", [](RunRecord& r) { move_event(r, "motor", 10.004, 10.049); }},
        BadRun{"CompletionStopsTheMotorLate", "completion-stops-motor", [](RunRecord& r) { move_event(r, "motor", 105.01, 105.2); }},
        BadRun{"TypedByteLost", "typed-byte-lost", [](RunRecord& r) { add_event(r, event(50, "uart_overrun", {{"uart", 0}, {"lost", 65}})); }},
        BadRun{"ModemByteLostIsNoTypedByte", "", [](RunRecord& r) { add_event(r, event(50, "uart_overrun", {{"uart", 5}, {"lost", 65}})); }},
        BadRun{"FaultReported", "fault-reported", [](RunRecord& r) { add_event(r, event(50, "fault", {{"kind", "HardFault"}})); }},
        BadRun{"StackOverflow", "fault-reported", [](RunRecord& r) { add_event(r, event(50, "stack_overflow")); }},
        BadRun{"MessageTwice", "message-once-in-order",
               [](RunRecord& r) { r.messages.insert(r.messages.begin() + 2, {sec(12.5), r.recipient, "Wash Pause", 9}); }},
        BadRun{"MessagesSwapped", "message-once-in-order", [](RunRecord& r) { std::swap(r.messages[1].text, r.messages[2].text); }},
        BadRun{"MessageBeforeItsEvent", "message-once-in-order", [](RunRecord& r) { r.messages[1].cycle = sec(9); }},
        BadRun{"MessageToAnotherNumber", "message-once-in-order", [](RunRecord& r) { r.messages[0].to = "+15550100007"; }},
        BadRun{"MessageDamaged", "message-once-in-order", [](RunRecord& r) { r.messages[0].text = "Wash Stapt"; }},
        BadRun{"MessageNeverDelivered", "messages-after-recovery", [](RunRecord& r) { r.messages.pop_back(); }},
        BadRun{"MessageDroppedAndCounted", "",
               [](RunRecord& r) {
                   r.messages.pop_back();
                   r.counters.messages_dropped = 1;
               }},
        BadRun{"MessageGivenUpAndCounted", "",
               [](RunRecord& r) {
                   r.messages.pop_back();
                   r.counters.messages_given_up = 1;
               }},
        BadRun{"MessageMissingButTheRunTooShortToTell", "",
               [](RunRecord& r) {
                   r.messages.pop_back();
                   r.faults_end = sec(60);
               }},
        // A text the chip abandoned with ESC, sent because the ESC arrived as 0x1A: whatever
        // went out is not held against the link, but the event still needs its message or a count.
        BadRun{"AbandonedTextSentToADamagedNumber", "",
               [](RunRecord& r) { r.messages.insert(r.messages.begin(), {sec(3.5), "+1u550100001", "", 1, true}); }},
        BadRun{"AbandonedTextSentAndThenSentAgain", "",
               [](RunRecord& r) { r.messages.insert(r.messages.begin() + 1, {sec(10.9), r.recipient, "Wash Pause", 2, true}); }},
        BadRun{"AbandonedTextSentNeitherSentAgainNorCounted", "messages-after-recovery",
               [](RunRecord& r) { r.messages.back().abandoned = true; }},
        BadRun{"AbandonedTextSentNotSentAgainButCounted", "",
               [](RunRecord& r) {
                   r.messages.back().abandoned = true;
                   r.counters.messages_unconfirmed = 1;
               }},
        BadRun{"LineIntoBusyModem", "line-into-busy-modem",
               [](RunRecord& r) { r.busy_inputs.push_back({sec(50), "AT", ModemBusyMode::Buffer, "AT+SAPBR=1,1", sec(40)}); }},
        BadRun{"AbortingByte", "line-into-busy-modem",
               [](RunRecord& r) { r.busy_inputs.push_back({sec(50), "", ModemBusyMode::Abort, "AT+CGATT=1", sec(49.5)}); }},
        BadRun{"LineAfterTheBoundRanOut", "",
               [](RunRecord& r) { r.busy_inputs.push_back({sec(50), "AT", ModemBusyMode::Buffer, "AT+HTTPINIT", sec(44)}); }},
        BadRun{"EscapeInCommandMode", "escape-outside-entry",
               [](RunRecord& r) { r.escapes.push_back({sec(50), 0x1B, Modem::RxRole::Stray}); }},
        BadRun{"EscapeEndingText", "", [](RunRecord& r) { r.escapes.push_back({sec(50), 0x1B, Modem::RxRole::TextEscape}); }},
        BadRun{"BodyBeforeDownload", "body-before-download", [](RunRecord& r) { r.data_entries[1].first_byte = sec(60.001); }},
        BadRun{"BodyWithNoDownload", "body-before-download", [](RunRecord& r) { r.data_entries[1].prompt = kNever; }},
        BadRun{"BodyAfterAnUnsolicitedDownload", "",
               [](RunRecord& r) {
                   r.data_entries[1].unsolicited_download = sec(60.0055);
                   r.data_entries[1].first_byte = sec(60.0056);
                   r.data_entries[1].prompt = sec(60.006);
               }},
        BadRun{"BodyBeforeAnUnsolicitedDownload", "body-before-download",
               [](RunRecord& r) {
                   r.data_entries[1].unsolicited_download = sec(60.0057);
                   r.data_entries[1].first_byte = sec(60.0056);
                   r.data_entries[1].prompt = sec(60.006);
               }},
        BadRun{"PostWithoutBody", "post-without-body", [](RunRecord& r) { r.data_entries.erase(r.data_entries.begin() + 1); }},
        BadRun{"PostAfterAnEmptyDataEntry", "post-without-body",
               [](RunRecord& r) {
                   r.data_entries[1].data.clear();
                   r.data_entries[1].bytes = 0;
                   r.data_entries[1].first_byte = kNever;
               }},
        BadRun{"PostAfterASessionEnded", "post-without-body",
               [](RunRecord& r) { r.restarts.push_back(sec(62.5)); }},
        BadRun{"RecordRefused", "cloud-record-refused", [](RunRecord& r) { r.updates[1].entry = 0; }},
        BadRun{"RecordEmpty", "cloud-record-refused", [](RunRecord& r) { r.updates[1].fields["field4"] = ""; }},
        BadRun{"RecordBadKey", "cloud-record-refused", [](RunRecord& r) { r.updates[1].key_ok = false; }},
        BadRun{"UploadsStop", "uploads-resume",
               [](RunRecord& r) {
                   drop_update(r, 34.5);
                   drop_update(r, 64.5);
               }},
        BadRun{"OneUploadSkipped", "", [](RunRecord& r) { drop_update(r, 64.5); }},
        BadRun{"DigitsDim", "digits-freeze", [](RunRecord& r) { add_event(r, event(55, "seg7", {{"text", "   5"}})); }},
        BadRun{"DigitsStandStill", "digits-freeze",
               [](RunRecord& r) {
                   std::erase_if(r.events, [](const Event& e) {
                       return e.type == "seg7" && e.cycle > sec(25) && e.cycle < sec(75);
                   });
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A body damaged on its way into the modem cannot be seen by the link (no echo in data entry),
// nor its refusal counted (the service answers 200 either way): its refusal is excused only when
// the modem took it otherwise than it was sent and a later upload was accepted (while the wash
// went on long enough for one after the refusal and after the modem's faults ended). Here the
// first upload (34.5 s) is refused with a bad key; ticks of 10 s make two ticks and an exchange
// 35 s, so one more is due before the wash ends (105 s) unless the faults last past 70 s.
TEST(RunChecker, ExcusesARefusedBodyOnlyWhenItWasDamagedOnItsWayInAndUploadsResumed) {
    struct Case {
        const char* name;
        bool damaged;
        bool later_accepted;
        bool refused_last;  // the refusal is the wash's last upload (94.5 s): none could follow
        double faults_end;  // when the modem's faults ended
        bool excused;
    };
    const Case cases[] = {
        {"DamagedAndResumed", true, true, false, 0, true},
        {"CleanBody", false, true, false, 0, false},
        {"DamagedButNoLaterUploadAccepted", true, false, false, 0, false},
        {"DamagedNoneAcceptedBeforeTheFaultsEnded", true, false, false, 60, false},
        {"DamagedWhileTheFaultsLastTillTheWashsEnd", true, false, false, 80, true},
        {"DamagedAtTheWashsLastUpload", true, false, true, 0, true},
        {"CleanBodyAtTheWashsLastUpload", false, false, true, 0, false},
    };
    CheckLimits limits;
    limits.tick = sec(10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord r = good_wash();
        r.faults_end = sec(c.faults_end);
        const std::size_t refused = c.refused_last ? 2 : 0;
        r.updates[refused].key_ok = false;
        r.updates[refused].entry = 0;
        r.data_entries[refused].damaged = c.damaged;
        if (!c.later_accepted)  // the later ones refused too (violations of their own, not counted here)
            for (std::size_t i = refused + 1; i < r.updates.size(); ++i) r.updates[i].entry = 0;
        const auto found = check_run(r, limits);
        const auto refusal = std::count_if(found.begin(), found.end(), [&](const Violation& v) {
            return v.invariant == "cloud-record-refused" && v.cycle == r.updates[refused].cycle;
        });
        EXPECT_EQ(refusal, c.excused ? 0 : 1) << names(found);
    }
}

}  // namespace
}  // namespace vboard::check
