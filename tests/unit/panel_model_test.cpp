// The front panel's view model: what it reads off the LCD window as it scrolls, its console
// and modem panes, the events it keeps, how it spells control bytes, and what it says of the
// controller's own state.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/event_log.hpp"
#include "view/panel_model.hpp"
#include "view/visible_text.hpp"

namespace vboard::view {
namespace {

// The two 40-position lines of the display memory as the controller writes them: the frame
// text and then blanks.
std::string ddram(const std::string& frame) {
    std::string s = frame;
    s.resize(40, ' ');
    return s;
}

// What the 16-column window shows after `k` left shifts.
std::string window(const std::string& line40, int k) {
    std::string w;
    for (int i = 0; i < 16; ++i) w += line40[static_cast<std::size_t>((k + i) % 40)];
    return w;
}

Event lcd_event(const std::string& l1, const std::string& l2, Cycle at = 0) {
    return Event{at, "lcd",
                 {{"line1", l1}, {"line2", l2}, {"cursor", {{"line", 0}, {"col", 0}}}, {"display_on", true}}};
}

TEST(PanelLcdStatus, ScrollingWindowYieldsEveryFieldOfBothFrames) {
    struct Case {
        std::string line1, line2;
        LcdStatus want;
    };
    const Case cases[] = {
        {"TMODE:______ DOOR:Open_ DET:0 ", "STATUS:Idle_____MODE:Prewash ER:0",
         {"none", "Open", "0", "Idle", "Prewash", "0"}},
        {"TMODE:Normal DOOR:Close DET:1 ", "STATUS:Running__MODE:Wash___ ER:0",
         {"Normal", "Close", "1", "Running", "Wash", "0"}},
        {"TMODE:HeavY_ DOOR:Close DET:1 ", "STATUS:Paused___MODE:Spin___ ER:6",
         {"HeavY", "Close", "1", "Paused", "Spin", "6"}},
        {"TMODE:Light_ DOOR:Close DET:1 ", "STATUS:Complete_MODE:Prewash ER:3",
         {"Light", "Close", "1", "Complete", "Prewash", "3"}},
    };
    for (const Case& c : cases) {
        PanelModel m;
        const std::string l1 = ddram(c.line1), l2 = ddram(c.line2);
        for (int k = 0; k < 40; ++k) m.apply(lcd_event(window(l1, k), window(l2, k)));
        const LcdStatus& s = m.status();
        EXPECT_EQ(s.programme, c.want.programme) << c.line1;
        EXPECT_EQ(s.door, c.want.door) << c.line1;
        EXPECT_EQ(s.detergent, c.want.detergent) << c.line1;
        EXPECT_EQ(s.run, c.want.run) << c.line2;
        EXPECT_EQ(s.stage, c.want.stage) << c.line2;
        EXPECT_EQ(s.error, c.want.error) << c.line2;
    }
}

TEST(PanelLcdStatus, TheWholeDisplayMemoryGivesEveryFieldAtOnceAlsoAcrossItsWrap) {
    PanelModel m;
    m.set_lcd_memory(ddram("TMODE:Normal DOOR:Close DET:1 "), ddram("STATUS:Paused___MODE:Spin___ ER:2"));
    EXPECT_EQ(m.status().programme, "Normal");
    EXPECT_EQ(m.status().detergent, "1");
    EXPECT_EQ(m.status().run, "Paused");
    EXPECT_EQ(m.status().error, "2");
    // A line written from a start address other than 0 wraps around the 40 positions.
    std::string l1 = ddram("TMODE:Light_ DOOR:Open_ DET:0 ");
    std::rotate(l1.begin(), l1.begin() + 20, l1.end());  // "en_ DET:0 ... TMODE:Light_ DOOR:Op"
    m.set_lcd_memory(l1, ddram("STATUS:Idle_____MODE:Prewash ER:0"));
    EXPECT_EQ(m.status().programme, "Light");
    EXPECT_EQ(m.status().door, "Open");
    EXPECT_EQ(m.status().detergent, "0");
    EXPECT_EQ(m.status().stage, "Prewash");
}

TEST(PanelLcdStatus, AValueCutOffByTheWindowEdgeKeepsTheLastWholeValue) {
    LcdStatus s;
    read_status_line1("TMODE:Light_ DOO", s);
    read_status_line2("STATUS:Running__", s);
    EXPECT_EQ(s.programme, "Light");
    EXPECT_EQ(s.run, "Running");
    // Later windows where the values run off the right edge, or lose their label on the left.
    read_status_line1("  TMODE:Norm", s);
    read_status_line1("ODE:HeavY_ DOOR:", s);
    read_status_line2("ATUS:Paused___MO", s);
    read_status_line2("wash ER:", s);
    EXPECT_EQ(s.programme, "Light");
    EXPECT_EQ(s.door, "");
    EXPECT_EQ(s.run, "Running");
    EXPECT_EQ(s.error, "");
    // "MODE:" inside "TMODE:" is not the wash stage, and line 2's "MODE:" is found after the
    // status text that runs into it without a blank.
    read_status_line2("Idle_____MODE:Spin___", s);
    EXPECT_EQ(s.stage, "Spin");
    LcdStatus t;
    read_status_line2("TMODE:Normal ", t);
    EXPECT_EQ(t.stage, "");
}

TEST(PanelLcdStatus, TemplatesBeforeTheFirstRenderReadAsNotYetKnown) {
    LcdStatus s;
    read_status_line1(ddram("TMODE:______ DOOR:_____ DET:_ "), s);
    read_status_line2(ddram("STATUS:________ MODE:_______ ER:_"), s);
    EXPECT_EQ(s.programme, "none");
    EXPECT_EQ(s.door, "-");
    EXPECT_EQ(s.detergent, "-");
    EXPECT_EQ(s.run, "-");
    EXPECT_EQ(s.stage, "none");
    EXPECT_EQ(s.error, "-");
}

TEST(PanelTextScreen, BehavesLikeATerminalForEchoAndLineEnds) {
    TextScreen t(4, 10);
    for (char c : std::string("settimer 5\r\nloaddt\r\nab\bX\x01\r\nOK"))
        t.put(static_cast<std::uint8_t>(c));
    // The width is 10: "settimer 5" fills the line exactly, so the CR LF does not add a blank
    // line. A backspace is shown, not acted on (the controller stores it), like every other
    // control byte.
    const auto lines = t.tail(10);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "settimer 5");
    EXPECT_EQ(lines[1], "loaddt");
    EXPECT_EQ(lines[2], "ab^HX^A");
    EXPECT_EQ(lines[3], "OK");
    // CR without LF overwrites from column 0; only the last 4 lines are kept.
    for (char c : std::string("\r\nlong line\rLO\r\n")) t.put(static_cast<std::uint8_t>(c));
    const auto after = t.tail(10);
    ASSERT_EQ(after.size(), 3u);  // max 4 lines, the empty cursor line not shown
    EXPECT_EQ(after[2], "LOng line");
    // A line longer than the width wraps instead of growing without limit.
    TextScreen w(10, 4);
    for (char c : std::string("abcdefghij")) w.put(static_cast<std::uint8_t>(c));
    EXPECT_EQ(w.tail(5), (std::vector<std::string>{"abcd", "efgh", "ij"}));
}

TEST(PanelModelEvents, KeepsMessagesUploadsModemLinesAndFaults) {
    PanelModel m;
    m.apply(Event{cycles_from_seconds(2), "modem_rx", {{"line", "AT+CMGF=1"}}});
    m.apply(Event{cycles_from_seconds(2), "modem_tx", {{"line", "OK"}}});
    m.apply(Event{cycles_from_seconds(3), "sms", {{"to", "+10000000000"}, {"text", "Wash Start"}}});
    m.apply(Event{cycles_from_seconds(30), "upload",
                  {{"host", "api.example"}, {"path", "/update"}, {"status", 200}, {"entry", 7},
                   {"key_ok", true},
                   {"fields", {{"field1", "1"}, {"field2", "1"}, {"field3", "3"}, {"field4", "0270"}}}}});
    m.apply(Event{0, "led", {{"r", false}, {"g", true}, {"b", false}, {"colour", "green"}}});
    m.apply(Event{0, "motor", {{"running", true}, {"frequency_hz", 4901.96}, {"duty", 0.49}, {"pa2", false}, {"pa3", true}}});
    m.apply(Event{0, "button", {{"button", "PF4"}, {"pressed", true}}});
    m.apply(Event{0, "fault", {{"kind", "BusFault"}, {"pc", 0x1234}, {"symbol", "main"}, {"detail", "unmapped"}}});
    m.apply(Event{0, "something_new", {{"x", 1}}});  // unknown types are ignored

    EXPECT_EQ(m.modem().tail(2), (std::vector<std::string>{"-> AT+CMGF=1", "<- OK"}));
    ASSERT_EQ(m.messages().size(), 1u);
    EXPECT_EQ(m.messages()[0].text, "Wash Start");
    EXPECT_DOUBLE_EQ(m.messages()[0].t, 3.0);
    ASSERT_EQ(m.uploads().size(), 1u);
    const UploadEntry& u = m.uploads()[0];
    EXPECT_EQ(u.status, 200);
    EXPECT_EQ(u.entry, 7);
    EXPECT_TRUE(u.key_ok);
    ASSERT_EQ(u.fields.size(), 4u);
    EXPECT_EQ(u.fields[3], (std::pair<std::string, std::string>{"field4", "0270"}));
    EXPECT_EQ(m.led().colour, "green");
    EXPECT_TRUE(m.motor().running);
    EXPECT_TRUE(m.motor().pa3);
    EXPECT_TRUE(m.button_down(1));
    EXPECT_FALSE(m.button_down(0));
    ASSERT_EQ(m.faults().size(), 1u);
    EXPECT_EQ(m.faults()[0].symbol, "main");
    EXPECT_EQ(m.faults()[0].pc, 0x1234u);
}

TEST(PanelModelEvents, MalformedFieldsDoNotThrowAndListsStayBounded) {
    PanelModel m;
    // Wrong types and missing fields: the model takes what it can.
    m.apply(Event{0, "lcd", {{"line1", 42}, {"cursor", "nowhere"}}});
    m.apply(Event{0, "console_tx", {{"byte", "A"}}});
    m.apply(Event{0, "upload", {{"fields", "none"}, {"status", "200"}}});
    EXPECT_EQ(m.lcd().line1.size(), 16u);
    EXPECT_EQ(m.uploads().back().status, 0);
    for (int i = 0; i < 500; ++i) m.apply(Event{0, "sms", {{"to", "x"}, {"text", std::to_string(i)}}});
    EXPECT_EQ(m.messages().size(), PanelModel::kMaxListEntries);
    EXPECT_EQ(m.messages().back().text, "499");
}

TEST(PanelVisibleText, EveryControlByteHasOneSpellingAndACutLineEndsWithTheMarker) {
    const struct {
        std::string bytes, shown;
    } cases[] = {
        {"door close", "door close"},
        {"\r", "\\r"},
        {"\n", "\\n"},
        {"\t", "\\t"},
        {"ab\bc", "ab^Hc"},
        {"x\x7F", "x<DEL>"},
        {std::string(1, '\0'), "^@"},
        {"\x1B[A", "^[[A"},
        {"\x1A", "^Z"},
        {"\xC3\xA9", "\\xC3\\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(visible(c.bytes), c.shown) << c.shown;

    EXPECT_EQ(fit("loaddt", 6), "loaddt");
    EXPECT_EQ(fit("loaddt", 5), "load$");
    EXPECT_EQ(fit("loaddt", 1), "$");
    EXPECT_EQ(fit("loaddt", 0), "");
}

TEST(PanelTextScreen, ALineFeedWithoutACarriageReturnIsShownAsTheStoredByteItIs) {
    // A terminal that sends CR LF: the controller ends the line at the CR (its own CR LF
    // follows), stores the LF as the first byte of the next line and echoes it.
    TextScreen t(10, 40);
    for (char c : std::string("loaddt\r\n\nstart\r\nOK\r\r\n")) t.put(static_cast<std::uint8_t>(c));
    EXPECT_EQ(t.tail(10), (std::vector<std::string>{"loaddt", "\\n", "start", "OK"}));
    // A modem line with control bytes in it is shown the same way.
    t.put_line("<- +CMGS\x1A\r");
    EXPECT_EQ(t.tail(1), std::vector<std::string>{"<- +CMGS^Z\\r"});
}

TEST(PanelControllerView, TheLcdIsBehindWhereItShowsOtherValuesThanTheControllerHolds) {
    LcdStatus lcd;
    lcd.door = "Close";
    lcd.programme = "Light";
    lcd.detergent = "1";
    lcd.run = "Idle";
    lcd.error = "0";  // the stage not shown yet
    ControllerState s;
    s.known = true;
    s.door = 2;  // locked: the status text goes on saying "Close"
    s.programme = 1;
    s.detergent = 1;
    s.run = 1;
    s.stage = 3;
    s.error = 3;
    EXPECT_EQ(lcd_behind(lcd, s), (std::vector<std::pair<std::string, std::string>>{{"Run", "Running"}, {"ER", "3"}}));
    s.run = 0;
    s.complete = true;
    EXPECT_EQ(lcd_behind(lcd, s).front(), (std::pair<std::string, std::string>{"Run", "Complete"}));
    // Nothing is said of a controller whose state could not be read.
    s.known = false;
    EXPECT_TRUE(lcd_behind(lcd, s).empty());
}

TEST(PanelControllerView, EachOutcomeOfALineSaysWhatHappenedToTheErrorDigit) {
    const struct {
        LineOutcome outcome;
        int error;
        bool changed;
        const char* text;
    } cases[] = {
        {LineOutcome::Accepted, 0, true, "accepted, ER 0"},
        {LineOutcome::Accepted, 0, false, "accepted, ER 0; changed nothing"},  // "door shut"
        {LineOutcome::Accepted, 5, true, "accepted; ER 5 kept"},  // a start leaves the digit alone
        {LineOutcome::Refused, 3, false, "refused: ER 3 no detergent"},
        {LineOutcome::Refused, 6, false, "refused: ER 6 busy"},
        {LineOutcome::NoMatch, 4, false, "no command matched; ER 4 kept"},
        {LineOutcome::NotObserved, 2, false, "taken; now ER 2"},
    };
    for (const auto& c : cases) {
        TakenLine l;
        l.outcome = c.outcome;
        l.error = c.error;
        l.changed = c.changed;
        EXPECT_EQ(outcome_text(l), c.text);
    }
    // Bytes typed while the line was carried out are dropped by the controller, and said so.
    TakenLine l;
    l.outcome = LineOutcome::Accepted;
    l.changed = true;
    l.dropped = "\nst";
    EXPECT_EQ(outcome_text(l), "accepted, ER 0");
    EXPECT_EQ(dropped_text(l), "dropped \"\\nst\"");
    l.dropped.clear();
    EXPECT_EQ(dropped_text(l), "");
}

}  // namespace
}  // namespace vboard::view
