// The panel's view of a real Board: run in slices, the two buttons, typing on the console, what
// the controller holds (its console line, the outcome of its last line, its machine state), and
// the test-only shortening of a wash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board/pexlo_board.hpp"
#include "board/sudora_board.hpp"
#include "panel/line_watch.hpp"
#include "panel/panel_session.hpp"
#include "parts/operator_terminal.hpp"

namespace vboard::panel {

class BoardAdapter : public PanelBoard {
public:
    // Typed bytes go to the operator terminal on UART0. `wash_seconds`: when set, every wash
    // found running with more remaining time than that is cut to that many seconds (once per
    // wash), so that a test can see a whole wash in a few seconds.
    explicit BoardAdapter(SudoraBoard& board, std::optional<std::uint32_t> wash_seconds = std::nullopt);
    // Pexlo's board: the LED and the buttons; nothing to type on, no display, no wash.
    explicit BoardAdapter(PexloBoard& board);

    Cycle now() const override { return board_.now(); }
    std::uint64_t cycles_asleep() const override { return board_.cpu().cycles_asleep(); }
    bool run_until(Cycle until) override;
    std::string stop_reason() const override;
    void set_button(int which, bool pressed) override;
    bool toggle_bounce() override;
    bool bouncing() const override;
    void type_console(std::uint8_t byte) override {
        if (OperatorTerminal* t = board_.console()) t->type_byte(byte);
    }
    std::string pending_console() const override {
        const OperatorTerminal* t = board_.console();
        return t != nullptr ? t->pending_bytes() : std::string();
    }
    void reset_board() override {
        board_.reset();
        wash_cut_ = false;
    }
    void refresh(view::PanelModel& model) override;
    // A wash is cut short only between runs: a caller that runs far ahead runs in slices.
    bool shortens_washes() const { return wash_seconds_.has_value(); }
    // Cuts a wash that has just started, as run_until() does after every run: for a caller
    // that runs the board itself (the debugger), between its slices.
    void shorten_wash();

private:
    BoardAdapter(Board& board, SudoraBoard* sudora, ContactBounce own_bounce, std::optional<std::uint32_t> wash_seconds);
    void read_controller(view::PanelModel& model);
    void read_link(view::PanelModel& model);

    Board& board_;
    SudoraBoard* sudora_;  // the controller's board, or nullptr
    ContactBounce own_bounce_;  // the buttons' bounce as the board was made (--bounce)
    std::optional<std::uint32_t> wash_seconds_;
    bool wash_cut_ = false;
    LineWatch line_watch_{board_};
    bool controller_known_ = true;  // false once the image turns out not to be the controller
    std::string other_stop_;  // a stop that is not a fault (a BKPT instruction, say)
};

}  // namespace vboard::panel
