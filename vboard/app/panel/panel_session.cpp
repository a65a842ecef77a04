/*
 * Turns keys and wall-clock time into actions on the board, and the board's state into a frame.
 * Each call to advance asks the pacer for a target cycle, runs the board there in slices, then
 * refreshes the model and samples the history that a frame or a front end reads. Taps wait in a
 * list of releases and held buttons in another, and a button is kept in at most one of them. Once
 * the board reports a stop, nothing runs it or moves its buttons again.
 */
#include "panel/panel_session.hpp"

#include <algorithm>

namespace vboard::panel {

// The board is kept by reference and has to outlive the session.
PanelSession::PanelSession(PanelBoard& board, SessionOptions options)
    : board_(board), options_(std::move(options)) {}

void PanelSession::press(int button) {
    if (std::find(held_.begin(), held_.end(), button) != held_.end()) return;  // already held
    // A second press while the button is still held down from the first is one long press.
    for (const Release& r : releases_)
        if (r.button == button) return;
    board_.set_button(button, true);
    // The release is set in simulated time, so a tap lasts equally long for the firmware in real
    // time and in fast-forward. run_to carries it out.
    releases_.push_back({board_.now() + cycles_from_ms(options_.button_hold_ms), button});
}

void PanelSession::apply(const Event& e) {
    // The model takes the event first, so that the sample already sees its effect.
    model_.apply(e);
    history_.note(e);
    history_.sample(model_, e.seconds());
}

void PanelSession::hold(int button) {
    if (stopped_ || std::find(held_.begin(), held_.end(), button) != held_.end()) return;
    // A hold takes over a tap that is still holding the button down: it stays down.
    const bool down = std::erase_if(releases_, [button](const Release& r) { return r.button == button; }) > 0;
    held_.push_back(button);
    if (!down) board_.set_button(button, true);
}

void PanelSession::release(int button) {
    auto it = std::find(held_.begin(), held_.end(), button);
    // A button that is merely tapped is not in held_, so this leaves its timed release alone.
    if (it == held_.end()) return;
    held_.erase(it);
    if (!stopped_) board_.set_button(button, false);
}

void PanelSession::set_paused(bool paused, double wall) {
    if (paused == paused_) return;
    paused_ = paused;
    // Time goes on from where it stood, without a catch-up burst for the pause.
    if (!paused_) pacer_.start(wall, board_.now());
}

void PanelSession::key(int ch, double wall) {
    const Key k = decode_key(ch, options_.console_keys);
    // After a stop, typing and the buttons have no effect, while help, quit and the switches still
    // work.
    switch (k.action) {
        case KeyAction::ConsoleByte:
            if (!stopped_) board_.type_console(k.byte);
            break;
        case KeyAction::PauseButton:
            if (!stopped_) press(0);
            break;
        case KeyAction::AbortButton:
            if (!stopped_) press(1);
            break;
        case KeyAction::FastForward: pacer_.set_fast(!pacer_.fast(), wall, board_.now()); break;
        case KeyAction::Bounce: board_.toggle_bounce(); break;
        case KeyAction::Help: help_ = !help_; break;
        case KeyAction::Quit: quit_ = true; break;
        case KeyAction::Redraw:
        case KeyAction::None: break;
    }
}

// Runs to the target but halts at each release due on the way. With a target 20 ms ahead and a
// release in 5 ms, it runs 5 ms, lets the button go, then runs the other 15.
void PanelSession::run_to(Cycle target) {
    while (!stopped_ && board_.now() < target) {
        Cycle until = target;
        // An overdue release counts as due now: until equals the clock, the run is skipped and the
        // button is let go below.
        for (const Release& r : releases_) until = std::min(until, std::max(r.at, board_.now()));
        if (until > board_.now() && !board_.run_until(until)) {
            stopped_ = true;
            stop_reason_ = board_.stop_reason();
        }
        for (auto it = releases_.begin(); it != releases_.end();) {
            if (it->at <= board_.now()) {
                board_.set_button(it->button, false);
                it = releases_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void PanelSession::advance(double wall, double budget, const std::function<double()>& clock) {
    if (stopped_ || paused_) {
        // Measuring goes on while time stands still, so the shown speed drops to 0.
        pacer_.note(wall, board_.now());
        board_.refresh(model_);
        history_.sample(model_, sim_seconds());
        return;
    }
    const double deadline = wall + budget;
    const Cycle slice = cycles_from_ms(options_.slice_ms);
    if (pacer_.fast()) {
        // As fast as the machine allows, in slices, until this frame's wall time is used up.
        while (!stopped_ && clock() < deadline) run_to(board_.now() + slice);
    } else {
        // Fixed once per call. If the budget runs out first, the next call picks up the remainder,
        // unless the pacer has dropped it.
        const Cycle target = pacer_.target(wall, board_.now());
        while (!stopped_ && board_.now() < target && clock() < deadline)
            run_to(std::min(target, board_.now() + slice));
    }
    // Reads the clock afresh, since the slices have used up wall time since `wall` was taken.
    pacer_.note(clock(), board_.now());
    note_busy();
    board_.refresh(model_);
    history_.sample(model_, sim_seconds());
}

void PanelSession::note_busy() {
    const Cycle now = board_.now();
    // Waits for half a simulated second of cycles; until then the previous share stands. If three
    // quarters of the window were slept, the share is 0.25.
    if (now < busy_from_ + kCpuHz / 2) return;
    const std::uint64_t asleep = board_.cycles_asleep();
    busy_share_ = 1.0 - static_cast<double>(asleep - asleep_from_) / static_cast<double>(now - busy_from_);
    busy_from_ = now;
    asleep_from_ = asleep;
}

bool PanelSession::run_toward(Cycle target, Cycle slice, double deadline, const std::function<double()>& clock) {
    while (!stopped_ && board_.now() < target && clock() < deadline) run_to(std::min(target, board_.now() + slice));
    // The pacer serves just to measure here; it sets no target, and the pause flag is not
    // consulted.
    pacer_.note(clock(), board_.now());
    note_busy();
    board_.refresh(model_);
    history_.sample(model_, sim_seconds());
    return stopped_ || board_.now() >= target;
}

Frame PanelSession::frame(int width, int height) const {
    FrameInfo info;
    info.width = width;
    info.height = height;
    info.sim_seconds = seconds_from_cycles(board_.now());
    info.speed_ratio = pacer_.ratio();
    info.busy_share = busy_share_;
    info.fast_forward = pacer_.fast();
    info.bouncing = board_.bouncing();
    info.help = help_;
    info.console_note = options_.console_note;
    info.image = options_.image;
    // Empty until the board stops; from then on it makes the bottom row show the reason.
    info.stopped = stop_reason_;
    return render(model_, info);
}

}  // namespace vboard::panel
