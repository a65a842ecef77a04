/*
 * Lets the panel drive a simulated board and see what it holds. It runs the board up to a given
 * cycle, works its buttons, and copies the display and the firmware's variables into the panel's
 * model. Variables are found by symbol name, and a missing one, reported as std::out_of_range, is
 * taken to mean a different image, not an error. A null `sudora_` marks a board without the
 * display. After a run that reaches its end, a newly started wash may be shortened.
 */
#include "panel/board_adapter.hpp"

#include "parts/hd44780_lcd.hpp"

#include <stdexcept>
#include <utility>

namespace vboard::panel {

namespace {
// Word offsets in the controller's `state` record.
constexpr std::uint32_t kStateDoor = 4;
// The offsets count bytes, four to a word, and must follow the layout of the firmware's record: if
// a field moves there, the reads still succeed but return another field.
constexpr std::uint32_t kStateTime = 8;
constexpr std::uint32_t kStateMode = 12;
constexpr std::uint32_t kStateDetergent = 16;
constexpr std::uint32_t kStateRunState = 20;
constexpr std::uint32_t kStateWashComplete = 24;
}  // namespace

// The board is passed twice, as the general Board and as the type that has the display.
BoardAdapter::BoardAdapter(SudoraBoard& board, std::optional<std::uint32_t> wash_seconds)
    : BoardAdapter(board, &board, board.sudora_options().button_bounce, wash_seconds) {}

// With no display and no wash limit, refresh() stops after the controller's variables and
// shorten_wash() returns at once.
BoardAdapter::BoardAdapter(PexloBoard& board) : BoardAdapter(board, nullptr, board.button_bounce(), std::nullopt) {}

// Only a reference to the board is kept, so the board must outlive the adapter. `line_watch_` is
// built from `board_`, which therefore has to stay declared before it.
BoardAdapter::BoardAdapter(Board& board, SudoraBoard* sudora, ContactBounce own_bounce,
                           std::optional<std::uint32_t> wash_seconds)
    : board_(board), sudora_(sudora), own_bounce_(own_bounce), wash_seconds_(wash_seconds) {}

void BoardAdapter::refresh(view::PanelModel& model) {
    read_controller(model);
    if (sudora_ == nullptr) return;
    const Hd44780Lcd& lcd = sudora_->lcd();
    // The module's raw state goes to the model even while the display is off; only the status text
    // further down depends on it being lit.
    view::LcdModuleView module;
    module.seen = true;
    module.ddram = lcd.ddram();
    module.cgram = lcd.cgram();
    module.shift = lcd.shift();
    module.address = lcd.address_counter();
    module.two_line = lcd.two_line();
    module.display_on = lcd.display_on();
    module.cursor_on = lcd.cursor_on();
    module.blink_on = lcd.blink_on();
    model.set_lcd_module(module);
    // Only a lit two-line display has two 40-position lines to read the status from.
    if (!lcd.two_line() || !lcd.display_on()) return;
    const auto& mem = lcd.ddram();
    // Positions 0 to 39 are the first line, those from 40 on the second. The display shift plays
    // no part, so text scrolled out of view is included.
    std::string line1(mem.begin(), mem.begin() + 40), line2(mem.begin() + 40, mem.end());
    model.set_lcd_memory(line1, line2);
}

// All or nothing: the values are collected in locals and reach the model only after every required
// symbol has been read. The first one missing leaves the model untouched and turns off this and
// the link's reading for good.
void BoardAdapter::read_controller(view::PanelModel& model) {
    if (!controller_known_) return;
    view::ControllerLine line;
    view::ControllerState st;
    try {
        line.holds = board_.read_string("str");
        line.overflow = board_.read_u32("line_overflow") != 0;
        st.door = static_cast<int>(board_.read_u32("state", kStateDoor));
        st.programme = static_cast<int>(board_.read_u32("state", kStateMode));
        st.detergent = static_cast<int>(board_.read_u32("state", kStateDetergent));
        st.run = static_cast<int>(board_.read_u32("state", kStateRunState));
        st.complete = board_.read_u32("state", kStateWashComplete) != 0;
        st.stage = static_cast<int>(board_.read_u32("mode"));
        st.error = static_cast<int>(board_.read_u32("error"));
        st.time = static_cast<int>(board_.read_u32("state", kStateTime));
    } catch (const std::out_of_range&) {
        controller_known_ = false;  // not the controller's image
        return;
    }
    // Looked up first because an image may lack this counter and still be the controller's, and
    // because a throw here would be outside the try block.
    if (const ElfImage* img = board_.image(); img != nullptr && img->find("presses_unacted") != nullptr)
        st.presses_unacted = static_cast<int>(board_.read_u32("presses_unacted"));
    line.known = st.known = true;
    line.stage = line_watch_.stage();
    line.last = line_watch_.last();
    model.set_controller(std::move(line), st);
    read_link(model);
}

// Works with partly read data: if a symbol is missing midway, the earlier fields stay filled but
// `known` is not set, so a reader must test `known` first. The model is updated either way.
void BoardAdapter::read_link(view::PanelModel& model) {
    view::LinkState link;
    try {
        const auto u = [&](const char* name) { return static_cast<unsigned>(board_.read_u32(name)); };
        link.operation = static_cast<int>(u("modem_activity"));
        link.step = static_cast<int>(u("link_step"));
        link.waiting = static_cast<int>(u("link_waiting"));
        link.messages_waiting = u("messages_waiting");
        link.messages_sent = u("messages_sent");
        link.messages_dropped = u("messages_dropped");
        link.messages_unconfirmed = u("messages_unconfirmed");
        link.messages_given_up = u("messages_given_up");
        link.uploads_posted = u("uploads_posted");
        link.uploads_skipped = u("uploads_skipped");
        link.uploads_refused = u("uploads_refused");
        link.recoveries = u("link_recoveries");
        link.restarts = u("modem_restarts");
        link.known = true;
    } catch (const std::out_of_range&) {
        // An image without the scripted link: nothing to show.
    }
    model.set_link(link);
}

// Returns true once the board has reached `until`, false if it stopped for another reason. An
// `until` already passed runs nothing but still looks at the wash.
bool BoardAdapter::run_until(Cycle until) {
    if (board_.fault() || !other_stop_.empty()) return false;
    while (until > board_.now()) {
        // A run may end before its limit, so the rest is asked for again: from cycle 400 to 1000
        // it asks for 600, and if that ends at 900, for 100 more.
        const StopReason r = board_.run_for(until - board_.now());
        if (r == StopReason::Fault || board_.fault()) return false;
        // The panel has no debugger to hand a breakpoint or watchpoint to: the run stops there
        // for good, rather than being asked again and again to go on from the same cycle.
        if (r != StopReason::Limit) {
            const char* what = r == StopReason::Breakpoint ? "breakpoint" : r == StopReason::Watchpoint ? "watchpoint" : "stop request";
            other_stop_ = std::string(what) + " at " + board_.describe(board_.cpu().reg(Reg::PC));
            return false;
        }
    }
    shorten_wash();
    return true;
}

// A fault takes precedence over another stop; an empty text means that neither has happened.
std::string BoardAdapter::stop_reason() const {
    if (board_.fault()) return board_.fault()->summary();
    return other_stop_;
}

// 0 is PF0; any other number is PF4.
void BoardAdapter::set_button(int which, bool pressed) {
    PushButton& b = board_.button(which == 0 ? "PF0" : "PF4");
    if (pressed) b.press();
    else b.release();
}

bool BoardAdapter::toggle_bounce() {
    // On: the board's own bounce (--bounce), or three bounces in 5 ms where it has none.
    ContactBounce on = own_bounce_;
    // Without a substitute, switching on would set zero bounces and bouncing() would remain false.
    if (on.bounces == 0) on = ContactBounce{3, cycles_from_ms(5)};
    const ContactBounce next = bouncing() ? ContactBounce{} : on;
    board_.button("PF0").set_bounce(next);
    board_.button("PF4").set_bounce(next);
    return next.bounces > 0;
}

// PF0 answers for both buttons, as toggle_bounce() sets them alike.
bool BoardAdapter::bouncing() const { return board_.button("PF0").bounce().bounces > 0; }

void BoardAdapter::shorten_wash() {
    if (!wash_seconds_) return;
    try {
        // Run state 1 is a running wash. Any other value clears the mark, so the next wash found
        // running is looked at afresh.
        if (board_.read_u32("state", kStateRunState) != 1) {
            wash_cut_ = false;
            return;
        }
        if (wash_cut_) return;
        // Marked before the comparison, so a wash is examined once even if nothing is cut. With a
        // limit of 5, a remaining time of 1800 becomes 5, while 3 stays 3: the time is never
        // raised.
        wash_cut_ = true;
        if (board_.read_u32("state", kStateTime) > *wash_seconds_)
            board_.write_u32("state", *wash_seconds_, kStateTime);
    } catch (const std::out_of_range&) {
        // Later calls then return at the first test, and shortens_washes() reports false.
        wash_seconds_.reset();  // an image without the controller's state record
    }
}

}  // namespace vboard::panel
