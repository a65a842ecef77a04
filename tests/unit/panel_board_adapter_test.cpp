// The front panel on a real board: a stop that is not a fault (a breakpoint that nobody is
// there to continue from) ends the session with its reason instead of being retried forever;
// and on the controller, what became of each console line, read from the controller's own
// writes while it takes the line.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "board/sudora_board.hpp"
#include "cpu/cores.hpp"
#include "panel/board_adapter.hpp"
#include "panel/panel_session.hpp"

namespace vboard::panel {
namespace {

const std::string kPexlo = std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Pexlo/Pexlo.elf";
const std::string kSudoraForPanel = std::string(SUDORA_FIRMWARE_DIR) + "/firmware/Sudora/Sudora.elf";

TEST(PanelBoardAdapter, KeyPressesBounceWhenTheBoardSaysSo) {
    SudoraBoard board{BoardOptions{.core = "m4"}, SudoraOptions{.button_bounce = ContactBounce{2, cycles_from_ms(4)}}};
    board.load_elf(kPexlo);
    BoardAdapter adapter(board);
    adapter.set_button(0, true);
    EXPECT_TRUE(board.button_pf0().contact_closed());
    board.run_for(cycles_from_ms(1.5));  // the first bounce opens the contact at 1 ms
    EXPECT_FALSE(board.button_pf0().contact_closed());
    board.run_for(cycles_from_ms(3));
    EXPECT_TRUE(board.button_pf0().contact_closed()) << "settled after the bounce's 4 ms";
    adapter.set_button(0, false);
    const auto ev = board.events().of_type("button");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].fields["bounces"], 2);
}

TEST(PanelBoardAdapter, TheBounceKeySwitchesBothButtonsBounce) {
    for (const ContactBounce option : {ContactBounce{}, ContactBounce{2, cycles_from_ms(4)}}) {
        SudoraBoard board{BoardOptions{.core = "m4"}, SudoraOptions{.button_bounce = option}};
        board.load_elf(kPexlo);
        BoardAdapter adapter(board);
        EXPECT_EQ(adapter.bouncing(), option.bounces > 0);
        if (adapter.bouncing()) {
            EXPECT_FALSE(adapter.toggle_bounce());
        }
        EXPECT_TRUE(adapter.toggle_bounce());
        const ContactBounce on = option.bounces > 0 ? option : ContactBounce{3, cycles_from_ms(5)};
        EXPECT_EQ(board.button_pf0().bounce(), on);
        EXPECT_EQ(board.button_pf4().bounce(), on);
        EXPECT_FALSE(adapter.toggle_bounce());
        EXPECT_EQ(board.button_pf4().bounce(), ContactBounce{});
    }
}

TEST(PanelBoardAdapter, ABreakpointStopsTheSessionWithItsReason) {
    SudoraBoard board{BoardOptions{.core = "m4"}};
    board.load_elf(kPexlo);
    board.add_breakpoint(board.symbol("delayMs").address);
    BoardAdapter adapter(board);

    EXPECT_FALSE(adapter.run_until(board.now() + cycles_from_seconds(1)));
    const Cycle stopped_at = board.now();
    EXPECT_LT(stopped_at, cycles_from_seconds(1));
    EXPECT_NE(adapter.stop_reason().find("breakpoint at"), std::string::npos) << adapter.stop_reason();
    EXPECT_NE(adapter.stop_reason().find("delayMs"), std::string::npos) << adapter.stop_reason();
    // Asked again, it stays where it stopped.
    EXPECT_FALSE(adapter.run_until(board.now() + cycles_from_seconds(1)));
    EXPECT_EQ(board.now(), stopped_at);

    // A session on it comes back from its frame and reports the stop.
    PanelSession session(adapter, SessionOptions{});
    double wall = 0;
    auto clock = [&] { return wall; };
    session.start(wall);
    wall = 0.1;
    session.advance(wall, 0.05, clock);
    EXPECT_TRUE(session.stopped());
    const Frame f = session.frame(80, 24);
    EXPECT_NE(f.rows[23].find("STOPPED: breakpoint at"), std::string::npos) << f.rows[23];
}


// On every core: the watch relies on each core's write watchpoints stopping after the write.
class PanelOnTheController : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSudoraForPanel)) GTEST_SKIP() << "image not built: " << kSudoraForPanel;
        board.load_elf(kSudoraForPanel);
        adapter = std::make_unique<BoardAdapter>(board);
        // Up to the first pass of the main loop (the wash stage is computed there).
        for (int i = 0; i < 100 && board.read_u32("mode") == 0; ++i) run(0.1);
        ASSERT_NE(board.read_u32("mode"), 0u);
    }
    void run(double seconds) {
        ASSERT_TRUE(adapter->run_until(board.now() + cycles_from_seconds(seconds))) << adapter->stop_reason();
        adapter->refresh(model);
    }
    // Types `text` and its carriage return, and runs until the controller is done with the line.
    const view::TakenLine& enter(const std::string& text) { return type_line(text + "\r"); }
    const view::TakenLine& type_line(const std::string& bytes) {
        const double before = model.controller_line().last ? model.controller_line().last->t : -1;
        board.terminal().type(bytes);
        for (int i = 0; i < 400; ++i) {
            run(0.05);
            const auto& last = model.controller_line().last;
            if (last && last->t > before) return *last;
        }
        ADD_FAILURE() << "the line \"" << bytes << "\" was never done with";
        static const view::TakenLine none;
        return none;
    }

    SudoraBoard board{BoardOptions{.core = GetParam()}};
    std::unique_ptr<BoardAdapter> adapter;
    view::PanelModel model;
};

TEST_P(PanelOnTheController, EachLineIsAcceptedRefusedOrMatchesNothingAsTheControllerDecided) {
    // The same outcome twice is still seen (the error digit does not change); a corrected line
    // and the LF a CR LF terminal leaves behind are lines that match nothing.
    const struct {
        std::string typed;
        view::LineOutcome outcome;
        int error;
        bool changed;
    } lines[] = {
        {"start", view::LineOutcome::Refused, 4, false},
        {"start", view::LineOutcome::Refused, 4, false},
        {"loaddx\bt", view::LineOutcome::NoMatch, 4, false},
        {"settimer 5\b\b15", view::LineOutcome::Refused, 5, false},
        {"settimer 15", view::LineOutcome::Accepted, 0, true},
        {"\nloaddt", view::LineOutcome::NoMatch, 0, false},
        {"loaddt\x7F\x7F" "dt", view::LineOutcome::NoMatch, 0, false},
        {"Start", view::LineOutcome::NoMatch, 0, false},
        {"loaddt", view::LineOutcome::Accepted, 0, true},
        {"loaddt", view::LineOutcome::Accepted, 0, false},
        {"door shut", view::LineOutcome::Accepted, 0, false},
        {"door close", view::LineOutcome::Accepted, 0, true},
        {"", view::LineOutcome::Refused, 5, false},
    };
    for (const auto& l : lines) {
        const view::TakenLine& taken = enter(l.typed);
        EXPECT_EQ(taken.text, l.typed);
        EXPECT_EQ(taken.outcome, l.outcome) << l.typed;
        EXPECT_EQ(taken.error, l.error) << l.typed;
        EXPECT_EQ(taken.changed, l.changed) << l.typed;
    }
    EXPECT_EQ(model.controller_line().stage, view::LineStage::Typing);

    // A CR LF terminal: the LF comes 87 us after the CR. Taken into the line (the loop had not
    // got to it yet) it spoils the line; arriving while the line is carried out it is dropped
    // with it; after that it starts the next line. Wherever it goes, the panel says so.
    const view::TakenLine first = type_line("door open\r\n");
    if (first.text == "door open\n") {
        // A "door" line whose argument is neither "open" nor "close": accepted, changing nothing.
        EXPECT_EQ(first.outcome, view::LineOutcome::Accepted);
        EXPECT_FALSE(first.changed);
    } else {
        EXPECT_EQ(first.text, "door open");
        EXPECT_EQ(first.outcome, view::LineOutcome::Accepted);
        EXPECT_TRUE(first.changed);
        if (first.dropped != "\n") {
            EXPECT_EQ(model.controller_line().holds, "\n");
        }
    }
    // Whatever the LF did, a byte that no command begins with (NAK) spoils the next line.
    board.terminal().type("\x15");
    EXPECT_EQ(enter("door close").outcome, view::LineOutcome::NoMatch);
    EXPECT_EQ(enter("door close").outcome, view::LineOutcome::Accepted);
    EXPECT_EQ(enter("").error, 5);

    // A start is carried out within its pass (the modem link works on in the background), and
    // the LCD is redrawn with it: once the line is done with, the LCD's view is not behind.
    board.terminal().type("start\r");
    for (int i = 0; i < 400 && !(model.controller_line().last && model.controller_line().last->text == "start"); ++i)
        run(0.05);
    ASSERT_TRUE(model.controller_line().last);
    EXPECT_EQ(model.controller_line().last->outcome, view::LineOutcome::Accepted);
    EXPECT_EQ(model.controller_line().last->error, 5);  // a start keeps the digit it found
    run(0.05);
    for (const auto& [label, value] : view::lcd_behind(model.status(), model.controller_state()))
        EXPECT_NE(label, "Run") << "the LCD is behind the controller, which is " << value;

    // While the wash runs, a line is refused as busy; what is typed shows as the line stands.
    EXPECT_EQ(enter("loaddt").outcome, view::LineOutcome::Refused);
    EXPECT_EQ(model.controller_line().last->error, 6);
    board.terminal().type("do\bor");
    run(0.05);
    EXPECT_EQ(model.controller_line().holds, "do\bor");
    EXPECT_EQ(model.controller_state().run, 1);
}

// The modem link's state as the panel shows it: waiting for the modem's power-up report at
// first, then its settings, then a message on its way after a start, counted once delivered.
TEST_P(PanelOnTheController, TheLinksOperationAndCountersShow) {
    ASSERT_TRUE(model.link().known);
    EXPECT_NE(view::link_doing(model.link()).find("power-up report"), std::string::npos)
        << view::link_doing(model.link());
    for (int i = 0; i < 60 && board.read_u32("modem_configured") == 0; ++i) run(0.1);
    EXPECT_EQ(view::link_doing(model.link()), "idle");
    for (const char* line : {"settimer 5", "loaddt", "door close", "start"}) enter(line);
    bool saw_message = false;
    for (int i = 0; i < 500 && model.link().messages_sent == 0; ++i) {
        run(0.02);
        saw_message = saw_message || view::link_doing(model.link()).rfind("message step", 0) == 0;
    }
    EXPECT_TRUE(saw_message) << "the panel never showed the message on its way";
    EXPECT_EQ(model.link().messages_sent, 1u);
    EXPECT_EQ(view::link_counts(model.link()).rfind("msgs 0 waiting 1 sent 0 dropped", 0), 0u)
        << view::link_counts(model.link());
}

INSTANTIATE_TEST_SUITE_P(Cores, PanelOnTheController, ::testing::ValuesIn(core_names()));

}  // namespace
}  // namespace vboard::panel
