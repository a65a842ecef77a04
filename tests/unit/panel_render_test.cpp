// The front panel's text rendering, the key map and the real-time pacer.
#include <gtest/gtest.h>

#include <curses.h>

#include <algorithm>
#include <string>

#include "panel/pacer.hpp"
#include "panel/panel_input.hpp"
#include "panel/panel_render.hpp"
#include "view/panel_model.hpp"

namespace vboard::panel {
namespace {

std::string joined(const Frame& f) {
    std::string s;
    for (const auto& r : f.rows) s += r + "\n";
    return s;
}

bool contains(const Frame& f, const std::string& text) { return joined(f).find(text) != std::string::npos; }

// A model in the middle of a 5-minute wash, as the events of a run would leave it.
view::PanelModel mid_wash() {
    view::PanelModel m;
    m.apply(Event{0, "lcd",
                  {{"line1", "TMODE:Light_ DOO"}, {"line2", "STATUS:Running__"},
                   {"cursor", {{"line", 0}, {"col", 3}}}, {"display_on", true}}});
    m.apply(Event{0, "seg7", {{"text", " 03.2"}}});
    m.apply(Event{0, "led", {{"r", false}, {"g", true}, {"b", false}, {"colour", "green"}}});
    m.apply(Event{0, "motor", {{"running", true}, {"frequency_hz", 4901.96}, {"duty", 0.4902}}});
    m.apply(Event{cycles_from_seconds(12.5), "sms", {{"to", "+15550000000"}, {"text", "Wash Start"}}});
    m.apply(Event{cycles_from_seconds(42), "upload",
                  {{"status", 200}, {"entry", 3}, {"key_ok", true},
                   {"fields", {{"field1", "1"}, {"field2", "1"}, {"field3", "3"}, {"field4", "0270"}}}}});
    for (char c : std::string("start\r\n")) m.apply(Event{0, "console_tx", {{"byte", int(c)}}});
    m.apply(Event{0, "modem_rx", {{"line", "AT+HTTPINIT"}}});
    return m;
}

TEST(PanelRender, MidWashFrameShowsEveryPart) {
    FrameInfo info;
    info.sim_seconds = 75.25;
    info.speed_ratio = 1.0;
    const Frame f = render(mid_wash(), info);
    ASSERT_EQ(f.rows.size(), 24u);
    for (const auto& r : f.rows) ASSERT_EQ(r.size(), 80u) << r;
    EXPECT_TRUE(contains(f, "|TMODE:Light_ DOO|"));
    EXPECT_TRUE(contains(f, "|STATUS:Running__|"));
    EXPECT_TRUE(contains(f, "reads \" 03.2\""));
    EXPECT_TRUE(contains(f, "green"));
    EXPECT_TRUE(contains(f, "running 4902 Hz duty 49%"));
    EXPECT_TRUE(contains(f, "Programme Light"));
    EXPECT_TRUE(contains(f, "Run    Running"));
    EXPECT_TRUE(contains(f, "0:00:12 Wash Start to +15550000000"));
    EXPECT_TRUE(contains(f, "0:00:42 200 #3 f1=1 f2=1 f3=3 f4=0270"));
    EXPECT_TRUE(contains(f, "-> AT+HTTPINIT"));
    EXPECT_TRUE(contains(f, "|start"));
    // A control byte in a value is shown as an escape, not hidden.
    view::PanelModel odd = mid_wash();
    odd.apply(Event{0, "upload", {{"status", 200}, {"entry", 4}, {"key_ok", true}, {"fields", {{"field4", "0871\r"}}}}});
    odd.apply(Event{0, "sms", {{"to", "+1"}, {"text", std::string("Wash\x1a")}}});
    const Frame o = render(odd, info);
    EXPECT_TRUE(contains(o, "#4 f4=0871\\r"));
    EXPECT_TRUE(contains(o, "Wash^Z to +1"));
    EXPECT_TRUE(contains(f, "sim 0:01:15.2  x1.00 real time"));
    EXPECT_TRUE(contains(f, "cursor 1:4"));
    EXPECT_TRUE(contains(f, "F2/^P pause-resume PF0"));
    // The terminal cursor sits on the LCD's cursor: line 1, column 3 ('D' of TMODE) inside the LCD box.
    EXPECT_EQ(f.rows[static_cast<std::size_t>(f.cursor_row)][static_cast<std::size_t>(f.cursor_col)], 'D');
}

TEST(PanelRender, DisplayOffHidesTheTextAndStopsShowTheReason) {
    view::PanelModel m = mid_wash();
    m.apply(Event{0, "lcd", {{"line1", "TMODE:Light_ DOO"}, {"line2", "x"}, {"display_on", false}}});
    FrameInfo info;
    info.stopped = "fault BusFault at 0x00001234 (main)";
    info.fast_forward = true;
    info.speed_ratio = 37.4;
    const Frame f = render(m, info);
    EXPECT_FALSE(contains(f, "TMODE:Light_"));
    EXPECT_TRUE(contains(f, "display off"));
    EXPECT_TRUE(contains(f, "STOPPED: fault BusFault at 0x00001234 (main)"));
    EXPECT_TRUE(contains(f, "x37 fast-forward"));
    EXPECT_EQ(f.cursor_row, -1);
    // A machine too slow for real time says so; a cursor scrolled out of the window is not drawn.
    m.apply(Event{0, "lcd", {{"line1", "a"}, {"line2", "b"}, {"display_on", true}, {"cursor", {{"line", 0}, {"col", 39}}}}});
    FrameInfo slow;
    slow.speed_ratio = 0.45;
    const Frame g = render(m, slow);
    EXPECT_TRUE(contains(g, "x0.45 (slower than real time)"));
    EXPECT_TRUE(contains(g, "cursor off window"));
    EXPECT_EQ(g.cursor_row, -1);
}

TEST(PanelRender, LargerTerminalsGrowThePanesAndSmallOnesGetANotice) {
    view::PanelModel m = mid_wash();
    for (int i = 0; i < 60; ++i)
        for (char c : "line " + std::to_string(i) + "\r\n") m.apply(Event{0, "console_tx", {{"byte", int(c)}}});
    FrameInfo big;
    big.width = 132;
    big.height = 50;
    const Frame f = render(m, big);
    ASSERT_EQ(f.rows.size(), 50u);
    for (const auto& r : f.rows) ASSERT_EQ(r.size(), 132u);
    // The newest console lines are shown, the oldest scrolled away.
    EXPECT_TRUE(contains(f, "|line 59"));
    EXPECT_FALSE(contains(f, "|line 5 "));
    const int shown = static_cast<int>(std::count_if(f.rows.begin(), f.rows.end(), [](const std::string& r) {
        return r.rfind("|line ", 0) == 0;
    }));
    EXPECT_GT(shown, 30);

    FrameInfo tiny;
    tiny.width = 40;
    tiny.height = 10;
    const Frame t = render(m, tiny);
    ASSERT_EQ(t.rows.size(), 10u);
    EXPECT_TRUE(contains(t, "need 80x24, have 40x10"));
}

TEST(PanelRender, TheControllersLineAndTheOutcomeOfTheLastLineShowBesideTheConsole) {
    view::PanelModel m = mid_wash();
    view::ControllerLine line;
    line.known = true;
    line.holds = "ab\x7F\b";
    line.last = view::TakenLine{3.5, "loaddx\bt", view::LineOutcome::NoMatch, 4, false, ""};
    view::ControllerState st;
    st.known = true;
    st.programme = 1;
    st.run = 1;
    st.error = 4;
    m.set_controller(line, st);
    FrameInfo info;
    const Frame f = render(m, info);
    EXPECT_TRUE(contains(f, "Controller's line"));
    EXPECT_TRUE(contains(f, "|holds \"ab<DEL>^H\""));
    EXPECT_TRUE(contains(f, "|last  \"loaddx^Ht\""));
    EXPECT_TRUE(contains(f, "|-> no command matched; ER 4 kept"));
    // The state column says it is the LCD's view, and what the controller holds where the LCD
    // (showing "Running" but no error digit yet) says otherwise: here nothing.
    EXPECT_TRUE(contains(f, "LCD view  "));

    // A line ended but not yet taken, while the LCD still shows another state.
    line.stage = view::LineStage::Ended;
    st.run = 2;
    m.set_controller(line, st);
    const Frame g = render(m, info);
    EXPECT_TRUE(contains(g, "|-> ended, controller busy"));
    // Bytes the controller dropped with the last line show after it.
    line.last->dropped = "\n";
    m.set_controller(line, st);
    EXPECT_TRUE(contains(render(m, info), "|last  \"loaddx^Ht\" dropped \"\\n\""));
    EXPECT_TRUE(contains(g, "LCD view; controller: Run=Paused"));

    // A line too long for its pane is cut and ends with the marker at the pane's edge; the
    // console pane (36 columns at 80) has 34 inside.
    for (char c : std::string("AT+HTTPPARA=\"URL\",\"api.example.com/update\"\r\n"))
        m.apply(Event{0, "console_tx", {{"byte", int(c)}}});
    const Frame h = render(m, info);
    EXPECT_TRUE(contains(h, "|AT+HTTPPARA=\"URL\",\"api.example.co$|"));
}

TEST(PanelRender, HelpBoxListsTheKeys) {
    FrameInfo info;
    info.help = true;
    const Frame f = render(view::PanelModel{}, info);
    for (const auto& line : help_lines()) EXPECT_TRUE(contains(f, line)) << line;
    // The console's rules and the error codes are in it.
    for (const char* text : {"only CR ends a line", "--omap crlf", "backspace and DEL are stored",
                             "unknown command changes nothing", "ER 3 no detergent", "ER 6 busy", "Ctrl-L redraws"})
        EXPECT_TRUE(contains(f, text)) << text;
}

// The title row gives the CPU's busy share once the session has measured one; the LED row the
// presses the controller did not act on, once there are any.
TEST(PanelRender, BusyShareAndUnactedPressesShowWhenKnown) {
    view::PanelModel m = mid_wash();
    FrameInfo info;
    info.speed_ratio = 1.0;
    EXPECT_FALSE(contains(render(m, info), "CPU busy"));
    info.busy_share = 0.0349;
    EXPECT_NE(render(m, info).rows.at(0).find("CPU busy 3.5%"), std::string::npos);
    EXPECT_FALSE(contains(render(m, info), "unacted"));
    view::ControllerState st = m.controller_state();
    st.known = true;
    st.presses_unacted = 2;
    m.set_controller(view::ControllerLine{}, st);
    info.width = 120;  // room for the LED row's items
    EXPECT_TRUE(contains(render(m, info), "unacted presses 2"));
}

TEST(PanelRender, TheLedRowKeepsBouncingAndItsFlagsWhole) {
    // 80 columns leave the row 40: the channel letters and then the wide gaps give way.
    struct Case {
        bool pf0_down, bouncing;
        int overruns;
        const char* row;
    };
    const std::vector<Case> cases = {
        {false, false, 0, "LED    green   rGb  PF0 up  PF4 up"},
        {false, true, 0, "LED    green   PF0 up  PF4 up  bouncing"},
        {true, true, 0, "LED    green   PF0 DOWN PF4 up bouncing"},
        {false, false, 2, "LED    green   PF0 up PF4 up overruns 2"},
    };
    for (const auto& c : cases) {
        view::PanelModel m = mid_wash();
        if (c.pf0_down) m.apply(Event{0, "button", {{"button", "PF0"}, {"pressed", true}}});
        for (int i = 0; i < c.overruns; ++i) m.apply(Event{0, "uart_overrun", {{"uart", 0}}});
        FrameInfo info;
        info.bouncing = c.bouncing;
        const Frame f = render(m, info);
        SCOPED_TRACE(c.row);
        EXPECT_EQ(f.rows.at(1).substr(40), std::string(c.row) + std::string(40 - std::string(c.row).size(), ' '));
    }
}

TEST(PanelRender, SevenSegmentArtLightsTheRightSegmentsAndPoint) {
    const auto art = seven_segment_art("12.3");
    ASSERT_EQ(art.size(), 3u);
    EXPECT_EQ(art[0], "     _   _  ");
    EXPECT_EQ(art[1], "  |  _|  _| ");
    EXPECT_EQ(art[2], "  | |_ . _| ");
    // A point with no digit before it is a position of its own; a dash is segment g.
    const auto dash = seven_segment_art(".-");
    EXPECT_EQ(dash[1], "     _  ");
    EXPECT_EQ(dash[2], "   .    ");
    EXPECT_EQ(format_sim_time(3725.96), "1:02:05.9");
    EXPECT_EQ(format_sim_time(-1), "0:00:00.0");
}

TEST(PanelKeys, ButtonsHelpFastAndQuitNeverReachTheConsole) {
    struct Case {
        int ch;
        KeyAction action;
        std::uint8_t byte;
    };
    const Case cases[] = {
        {KEY_F(2), KeyAction::PauseButton, 0},  {0x10, KeyAction::PauseButton, 0},
        {KEY_F(3), KeyAction::AbortButton, 0},  {0x18, KeyAction::AbortButton, 0},
        {KEY_F(4), KeyAction::FastForward, 0},  {0x06, KeyAction::FastForward, 0},
        {KEY_F(5), KeyAction::Bounce, 0},       {0x02, KeyAction::Bounce, 0},
        {KEY_F(1), KeyAction::Help, 0},         {0x07, KeyAction::Help, 0},
        {KEY_F(10), KeyAction::Quit, 0},        {0x11, KeyAction::Quit, 0},
        {0x03, KeyAction::Quit, 0},             {KEY_RESIZE, KeyAction::Redraw, 0},
        {'s', KeyAction::ConsoleByte, 's'},     {' ', KeyAction::ConsoleByte, ' '},
        {'\r', KeyAction::ConsoleByte, 0x0D},   {KEY_ENTER, KeyAction::ConsoleByte, 0x0D},
        {'\n', KeyAction::ConsoleByte, 0x0A},   {KEY_BACKSPACE, KeyAction::ConsoleByte, 0x08},
        {KEY_UP, KeyAction::None, 0},
    };
    for (const Case& c : cases) {
        const Key k = decode_key(c.ch);
        EXPECT_EQ(k.action, c.action) << c.ch;
        EXPECT_EQ(k.byte, c.byte) << c.ch;
    }
    // With the console on a pseudo-terminal, typed text goes nowhere but the keys still work.
    EXPECT_EQ(decode_key('s', false).action, KeyAction::None);
    EXPECT_EQ(decode_key(KEY_F(2), false).action, KeyAction::PauseButton);
}

TEST(PanelPacer, FollowsTheWallClockAndDropsABacklogItCannotRun) {
    Pacer p;
    p.start(100.0, 0);
    EXPECT_EQ(p.target(100.0, 0), 0u);
    EXPECT_EQ(p.target(100.1, 0), cycles_from_seconds(0.1));
    // The board kept up: one second later it is asked for one second of cycles.
    EXPECT_EQ(p.target(101.0, cycles_from_seconds(0.9)), cycles_from_seconds(1.0));
    // The board fell 0.5 s behind (a slow machine): the backlog is dropped, not run as a burst.
    const Cycle behind = cycles_from_seconds(1.5);
    EXPECT_EQ(p.target(102.0, behind), behind);
    EXPECT_EQ(p.target(102.1, behind), behind + cycles_from_seconds(0.1));
    // The measured ratio: 2 simulated seconds in 0.5 wall seconds.
    Pacer r;
    r.start(0.0, 0);
    EXPECT_EQ(r.note(0.2, cycles_from_seconds(1)), 0.0);  // window not complete yet
    EXPECT_DOUBLE_EQ(r.note(0.5, cycles_from_seconds(2)), 4.0);
    // Leaving fast-forward re-anchors at the present: no catch-up and no wait.
    r.set_fast(true, 1.0, cycles_from_seconds(10));
    r.set_fast(false, 5.0, cycles_from_seconds(90));
    EXPECT_EQ(r.target(5.0, cycles_from_seconds(90)), cycles_from_seconds(90));
}

}  // namespace
}  // namespace vboard::panel
