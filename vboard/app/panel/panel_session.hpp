// One interactive run of the front panel, without the terminal: what a key does to the board,
// the button presses that release themselves, pacing, and the frame to show. The terminal loop
// (panel_app) only feeds it keys and wall-clock time and draws what it returns, so all of this
// can be driven by a unit test against a fake board.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "panel/pacer.hpp"
#include "panel/panel_input.hpp"
#include "panel/panel_render.hpp"
#include "view/panel_model.hpp"
#include "view/wash_history.hpp"

namespace vboard::panel {

// What the panel needs of the board.
class PanelBoard {
public:
    virtual ~PanelBoard() = default;
    virtual Cycle now() const = 0;
    // Runs the image until the clock reaches `until`. False once the board has stopped (a
    // fault): it will not run again, and stop_reason() says why.
    virtual bool run_until(Cycle until) = 0;
    virtual std::string stop_reason() const = 0;
    // 0: the pause/resume button on PF0; 1: the abort button on PF4.
    virtual void set_button(int which, bool pressed) = 0;
    // A byte typed on the operator's terminal (UART0); the terminal model paces it.
    virtual void type_console(std::uint8_t byte) = 0;
    // Typed bytes the terminal has not yet sent on the line (while time stands still, say).
    virtual std::string pending_console() const { return {}; }
    // The reset pin: the image starts again, the parts keep their state.
    virtual void reset_board() {}
    // Switches the buttons' contact bounce on or off; true when it is on afterwards. A board
    // without bounce says false.
    virtual bool toggle_bounce() { return false; }
    virtual bool bouncing() const { return false; }
    // Lets the board add what it can read directly (the LCD's memory) to the model; called
    // once a frame.
    virtual void refresh(view::PanelModel&) {}
    // Cycles the core has slept in WFI since the board started (0 for a core that cannot say).
    virtual std::uint64_t cycles_asleep() const { return 0; }
};

struct SessionOptions {
    bool console_keys = true;      // false with the console on a pty
    std::string console_note;      // shown in the console pane's title
    std::string image;             // shown in the title row
    double button_hold_ms = 150;   // how long a key press holds a button down (simulated)
    double slice_ms = 20;          // the longest single run of the board between input checks
};

class PanelSession {
public:
    PanelSession(PanelBoard& board, SessionOptions options);

    view::PanelModel& model() { return model_; }
    const view::PanelModel& model() const { return model_; }
    bool quit() const { return quit_; }
    bool stopped() const { return stopped_; }
    bool fast_forward() const { return pacer_.fast(); }

    const view::WashHistory& history() const { return history_; }
    // An event of the board: into the view model and the wash's history.
    void apply(const Event& e);

    // Acts on one key; `wall` is the wall clock in seconds.
    void key(int ch, double wall);

    // The same actions for a front end without keys (the web page). A tap holds a button for
    // the usual press time; hold keeps it down until release (a held mouse button).
    void type(std::uint8_t byte) {
        if (!stopped_) board_.type_console(byte);
    }
    void tap(int button) {
        if (!stopped_) press(button);
    }
    void hold(int button);
    void release(int button);
    // Simulated time stands still while paused; it goes on in real time or fast-forward.
    void set_paused(bool paused, double wall);
    bool paused() const { return paused_; }
    void set_fast(bool fast, double wall) { pacer_.set_fast(fast, wall, board_.now()); }
    // Simulated seconds per wall-clock second out of fast-forward (1: real time).
    void set_speed(double speed, double wall) { pacer_.set_speed(speed, wall, board_.now()); }
    double speed() const { return pacer_.speed(); }
    // Runs the board toward `target` as fast as it goes, paused or not, in slices of at most
    // `slice`, until it gets there or `clock` passes `deadline`; true once it is there (or the
    // board has stopped).
    bool run_toward(Cycle target, Cycle slice, double deadline, const std::function<double()>& clock);
    Cycle now() const { return board_.now(); }
    double speed_ratio() const { return pacer_.ratio(); }
    double sim_seconds() const { return seconds_from_cycles(board_.now()); }
    const std::string& stop_reason() const { return stop_reason_; }
    // The share of cycles the core was awake over the last half second or more of simulated
    // time; negative until there is one.
    double busy_share() const { return busy_share_; }

    // Runs the board toward where it should be at `wall`, for at most `budget` seconds of wall
    // clock (measured with `clock`), releasing held buttons at their simulated time.
    void advance(double wall, double budget, const std::function<double()>& clock);
    Frame frame(int width, int height) const;
    void start(double wall) { pacer_.start(wall, board_.now()); }

private:
    struct Release {
        Cycle at;
        int button;
    };
    void run_to(Cycle target);
    void press(int button);
    void note_busy();

    PanelBoard& board_;
    SessionOptions options_;
    view::PanelModel model_;
    view::WashHistory history_;
    Pacer pacer_;
    std::vector<Release> releases_;
    std::vector<int> held_;  // buttons held down until released
    bool paused_ = false;
    bool help_ = false;
    bool quit_ = false;
    bool stopped_ = false;
    std::string stop_reason_;
    double busy_share_ = -1;
    Cycle busy_from_ = 0;
    std::uint64_t asleep_from_ = 0;
};

}  // namespace vboard::panel
