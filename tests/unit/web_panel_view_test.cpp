// What the web page is sent: the view model as JSON (the same model the terminal draws), the
// wash's history for the plot, numbered lists that readers go on from, and the address to
// listen on.
#include <gtest/gtest.h>

#include "view/wash_history.hpp"
#include "web/web_server.hpp"
#include "web/web_view.hpp"

namespace vboard::web {
namespace {

using view::PanelModel;
using view::WashHistory;

// Takes the time in seconds and stores it as cycles, so the tests can state times as the plot
// shows them. The type and fields are moved into the event.
Event web_event(double t, std::string type, nlohmann::json fields) {
    return Event{cycles_from_seconds(t), std::move(type), std::move(fields)};
}

// Two lists come out of one run: points at 0.5, 1.0, 1.5 and 4.5 s, where a drawn value changed,
// and marks for the message, the press, the release and the upload. The counts checked below also
// prove that the other steps added nothing.
TEST(WashHistoryPlot, APointForEveryChangeOfWhatThePlotDrawsAndMarksForMoments) {
    PanelModel model;
    WashHistory history;
    // The model has to take the event before the sample, because the sample reads the model: in
    // the other order the motor's change at 1.0 s would be missing from the point at that time.
    auto feed = [&](const Event& e) {
        model.apply(e);
        history.note(e);
        history.sample(model, e.seconds());
    };
    // The controller's state is set on the model directly and not through an event, so the test
    // calls sample itself after each change.
    view::ControllerState controller;
    controller.known = true;
    controller.time = 300;
    model.set_controller({}, controller);
    history.sample(model, 0.5);
    feed(web_event(1.0, "motor", {{"running", true}, {"frequency_hz", 4900.0}, {"duty", 0.49}, {"pa2", false}, {"pa3", true}}));
    feed(web_event(1.2, "console_tx", {{"byte", 65}}));  // nothing the plot draws
    feed(web_event(1.5, "led", {{"r", false}, {"g", true}, {"b", false}, {"colour", "green"}}));
    feed(web_event(2.0, "sms", {{"to", "+1"}, {"text", "Wash Start"}}));
    feed(web_event(3.0, "button", {{"button", "PF0"}, {"pressed", true}}));
    feed(web_event(3.2, "button", {{"button", "PF0"}, {"pressed", false}}));
    feed(web_event(4.0, "upload", {{"status", 200}, {"entry", 7}, {"key_ok", true}, {"fields", {{"field1", "1"}}}}));
    // Only the remaining time differs from the last point, 299 after 300, and that alone is enough
    // for a new one.
    controller.time = 299;
    model.set_controller({}, controller);
    history.sample(model, 4.5);
    history.sample(model, 4.6);  // unchanged: no point

    const auto& points = history.points();
    // Nothing has been dropped from the list yet, so the end index equals the number of points.
    // The ASSERT guards the at() calls below.
    ASSERT_EQ(points.end_index(), 4u);
    EXPECT_EQ(points.at(0).remaining, 300u);
    EXPECT_FALSE(points.at(0).motor);
    EXPECT_TRUE(points.at(1).motor);
    EXPECT_DOUBLE_EQ(points.at(1).duty, 0.49);
    EXPECT_DOUBLE_EQ(points.at(1).t, 1.0);
    EXPECT_EQ(points.at(2).led, "green");
    EXPECT_EQ(points.at(3).remaining, 299u);
    const auto& marks = history.marks();
    ASSERT_EQ(marks.end_index(), 4u);
    EXPECT_EQ(marks.at(0).kind, "sms");
    EXPECT_EQ(marks.at(0).label, "Wash Start");
    EXPECT_EQ(marks.at(1).label, "PF0 pressed");
    EXPECT_EQ(marks.at(2).label, "PF0 released");
    EXPECT_EQ(marks.at(3).label, "upload 200 #7");

    const auto p = point_json(points.at(1));
    EXPECT_EQ(p["remaining"], 300);
    EXPECT_EQ(p["motor"], true);
    // A point without a remaining time gives null, which the page can tell from a wash with 0
    // seconds left.
    EXPECT_TRUE(point_json(view::HistoryPoint{}).at("remaining").is_null());
}

TEST(WashHistoryPlot, AReaderGoesOnFromItsNumberWhenOldEntriesHaveGone) {
    view::NumberedList<int> list(3);
    std::vector<int> got;
    std::size_t next = 0;
    for (int i = 0; i < 5; ++i) list.push(i);  // 0 and 1 have gone
    // The reader asks from 0, but with room for three entries the oldest left is number 2. It gets
    // 2, 3 and 4, and 5 as the number to ask for next.
    next = list.read(next, 10, got);
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(next, 5u);
    list.push(5);
    got.clear();
    next = list.read(next, 10, got);
    EXPECT_EQ(got, (std::vector<int>{5}));
    got.clear();
    // With nothing new the reader gets its own number back, so it can ask again without skipping
    // or repeating an entry.
    EXPECT_EQ(list.read(next, 10, got), 6u);
    EXPECT_TRUE(got.empty());
}

TEST(WebStateJson, TheModelAsThePageDrawsIt) {
    PanelModel model;
    // Five characters fill four positions: the point shares the third one's pattern as bit 0x80,
    // giving 0xDB.
    model.apply(web_event(0.1, "seg7", {{"text", " 12.3"}, {"patterns", {0, 6, 0x5B | 0x80, 0x4F}}, {"faint", {1, 0, 0, 0}}}));
    for (int i = 0; i < 300; ++i) model.apply(web_event(0.2, "sms", {{"to", "+1"}, {"text", "m" + std::to_string(i)}}));
    model.apply(web_event(0.3, "upload", {{"status", 200}, {"entry", 1}, {"key_ok", true}, {"fields", {{"field4", "0661\r"}}}}));
    view::LcdModuleView lcd;
    lcd.seen = true;
    lcd.ddram[0] = 'S';
    lcd.ddram[1] = 0xE4;  // a glyph of the module's own that the page draws from its code
    lcd.shift = 3;
    model.set_lcd_module(lcd);
    RunInfo run;
    run.sim_seconds = 12.5;
    run.paused = true;
    // The space after \x01 ends the escape; a hex digit straight after it would be read as part of
    // the same number.
    run.stopped = "fault \x01 here";
    const nlohmann::json j = state_json(model, run);
    // Positions left to right, as the text reads.
    EXPECT_EQ(j["seg7"]["shown"], nlohmann::json({0, 6, 0x5B | 0x80, 0x4F}));
    EXPECT_EQ(j["seg7"]["faint"][0], 1);
    EXPECT_EQ(j["lcd"]["module"]["ddram"][1], 0xE4);
    EXPECT_EQ(j["lcd"]["module"]["shift"], 3);
    // Lists are their last entries; the model keeps 200 messages, the page gets its tail.
    ASSERT_EQ(j["messages"].size(), kListTail);
    // The tail is cut from the newest end: of m0 to m299, the last one sent closes the list.
    EXPECT_EQ(j["messages"].back()["text"], "m299");
    EXPECT_EQ(j["uploads"][0]["fields"][0][1], "0661\\r") << "a control byte as the terminal panel spells it";
    // The stop reason shows a control byte as a question mark, unlike the upload field above,
    // where the carriage return becomes a backslash and an r.
    EXPECT_EQ(j["stopped"], "fault ? here");
    EXPECT_EQ(j["paused"], true);
    // dump() throws on a string that is not valid UTF-8. The glyph code 0xE4 would be such a byte,
    // but it travels as a number.
    EXPECT_NO_THROW((void)j.dump());
}

TEST(WebListenAddress, PortAloneMeansLoopbackAndBadFormsAreRefused) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    };
    // Port 0 is accepted, while 70000 is past the 16-bit limit of 65535. An IPv6 host needs its
    // brackets and a colon before the port.
    const Case cases[] = {
        {"8080", "127.0.0.1", 8080},    {"0", "127.0.0.1", 0},           {"0.0.0.0:80", "0.0.0.0", 80},
        {"localhost:9000", "localhost", 9000}, {"[::1]:8000", "::1", 8000}, {"", nullptr, 0},
        {"web", nullptr, 0},            {"70000", nullptr, 0},           {"-1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},     {":8080", nullptr, 0},           {"[::1]8000", nullptr, 0},
        {"8080x", nullptr, 0},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto a = parse_listen_address(c.text, error);
        if (c.host == nullptr) {
            EXPECT_FALSE(a) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
        } else {
            // An ASSERT, since the next lines dereference the result.
            ASSERT_TRUE(a) << c.text << ": " << error;
            EXPECT_EQ(a->host, c.host) << c.text;
            EXPECT_EQ(a->port, c.port) << c.text;
        }
    }
    // The port in the address comes from the argument and not from the stored 0, and the IPv6 host
    // gets back the brackets that parsing removed.
    EXPECT_EQ((ListenAddress{"::1", 0}).url(8000), "http://[::1]:8000/");
}

}  // namespace
}  // namespace vboard::web
