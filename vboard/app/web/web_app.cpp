/*
 * Runs one simulated board for the web panel. The server and other callers reach the board through
 * a channel of commands; the loop in run() takes them, carries them out on the session, lets the
 * simulation go on for a short slice and publishes the state as JSON text. A step or a run to some
 * point is kept as a goal that the loop pursues slice by slice, so commands still get their turn
 * meanwhile. The server is started by listen(), which comes before run(); run() itself closes the
 * channel and stops the server when it ends.
 */
#include "web/web_app.hpp"

#include <cstdio>
#include <filesystem>

#include "web/web_view.hpp"

namespace vboard::web {

namespace {

using Clock = std::chrono::steady_clock;

// JSON text of one line: the model keeps only printable text, but a byte that slipped through
// must cost a '?' rather than the state message.
panel::SessionOptions session_options(const std::string& image) {
    panel::SessionOptions o;
    o.console_keys = false;  // the page sends its typing as text
    o.image = image;
    return o;
}

std::vector<std::string> image_names(const std::vector<ImageChoice>& images) {
    std::vector<std::string> names;
    for (const ImageChoice& i : images) names.push_back(i.name);
    return names;
}

// Hours, minutes and seconds with tenths: 3725.5 has s = 3725, so 1 hour, 62 % 60 = 2 minutes and
// 3725.5 - 3720 = 5.5 seconds, written "1:02:05.5".
std::string clock_text(double t) {
    char text[32];
    const auto s = static_cast<long long>(t);
    std::snprintf(text, sizeof text, "%lld:%02lld:%04.1f", s / 3600, s / 60 % 60, t - static_cast<double>(s / 60 * 60));
    return text;
}

// The indent of -1 puts no line breaks in the text, and the replace handler writes U+FFFD for
// invalid UTF-8, where the default handler would throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

WebApp::WebApp(panel::PanelBoard& board, EventLog& log, WebAppOptions options)
    : signals_(options.watch_signals ? std::make_optional<panel::StopSignals>() : std::nullopt),
      board_(board),
      options_(std::move(options)),
      session_(board, session_options(options_.image)),
      server_(channel_, options_.dump, options_.limits, options_.access, image_names(options_.images)) {
    // The log keeps its observers for its whole life; this one goes quiet with the app.
    log.observe([live = live_, this](const Event& e) {
        // Tested before anything of the app is touched: once the destructor has run, session_ and
        // channel_ no longer exist, though the log may still call this.
        if (!*live) return;
        session_.apply(e);
        channel_.add_event_line(e.json_line());
    });
}

WebApp::~WebApp() {
    *live_ = false;
    // run() ends with the same two calls, so after a finished run both are made a second time and
    // have to bear that.
    channel_.close();
    server_.stop();
}

bool WebApp::listen(const ListenAddress& address, std::string& error) {
    address_ = address;
    return server_.start(address, error);
}

void WebApp::stop() {
    // Set before the wake-up is posted, so that the loop finds it when it wakes. The command is a
    // Call made from its kind alone, which note_input does not record.
    stop_ = true;
    channel_.post(Command::of(Command::Kind::Call));  // wakes the loop
}

// fn is run by carry_out on the thread that is in run(), between two slices, so it never overlaps
// the simulation or another command.
bool WebApp::call(std::function<void()> fn, std::chrono::milliseconds timeout) {
    return channel_.post_and_wait(Command::calling(std::move(fn)), timeout);
}

void WebApp::note_input(const Command& c) {
    constexpr std::size_t kKept = 60;
    const char* button = c.button == 0 ? "PF0" : "PF4";
    std::string what;
    switch (c.kind) {
        case Command::Kind::Type: {
            // A line typed a key at a time is one note, until its Enter.
            if (!inputs_.empty() && inputs_.back().viewer == c.viewer && inputs_.back().what.starts_with("typed ") &&
                !inputs_.back().what.ends_with('\r')) {
                // The merged note keeps the time of its first key: "h", "i" and Enter from one
                // viewer give a single "typed hi\r", and the next key opens a new note. Any other
                // noted input in between, or another viewer's typing, also ends the merging.
                inputs_.back().what += c.text;
                return;
            }
            what = "typed " + c.text;
            break;
        }
        case Command::Kind::Hold: what = std::string("pressed ") + button; break;
        case Command::Kind::Release: what = std::string("released ") + button; break;
        case Command::Kind::Tap: what = std::string("tapped ") + button; break;
        case Command::Kind::Pause: what = "paused time"; break;
        case Command::Kind::RealTime: what = "set real time"; break;
        case Command::Kind::Fast: what = "set fast-forward"; break;
        // The JSON writer gives the shortest text of a number: a speed of 2.5 reads "x2.5", where
        // std::to_string would write 2.500000.
        case Command::Kind::Speed: what = "set the speed to x" + nlohmann::json(c.value).dump(); break;
        case Command::Kind::Step: what = "stepped " + nlohmann::json(static_cast<double>(c.cycles) * 1000.0 / kCpuHz).dump() + " ms"; break;
        case Command::Kind::RunTo: what = "ran to " + clock_text(seconds_from_cycles(c.cycles)); break;
        case Command::Kind::RunUntil: what = "ran until the next " + c.text; break;
        case Command::Kind::Reset: what = "reset the board"; break;
        case Command::Kind::LoadImage: what = "loaded " + c.text; break;
        case Command::Kind::Call: return;
    }
    // The note is made before the command is carried out, so its time is the simulated moment at
    // which the input arrived.
    inputs_.push_back({session_.sim_seconds(), c.viewer, std::move(what)});
    if (inputs_.size() > kKept) inputs_.erase(inputs_.begin());
}

void WebApp::carry_out(Command& c, double wall) {
    note_input(c);
    switch (c.kind) {
        case Command::Kind::Type:
            for (char ch : c.text) session_.type(static_cast<std::uint8_t>(ch));
            break;
        case Command::Kind::Hold: session_.hold(c.button); break;
        case Command::Kind::Release: session_.release(c.button); break;
        case Command::Kind::Tap: session_.tap(c.button); break;
        case Command::Kind::Pause:
            // The loop pursues a goal even while the session is paused, so without this a pause
            // would not stop a step or run under way.
            clear_goal();
            session_.set_paused(true, wall);
            break;
        case Command::Kind::RealTime:
            clear_goal();
            session_.set_paused(false, wall);
            session_.set_fast(false, wall);
            session_.set_speed(1, wall);
            break;
        case Command::Kind::Fast:
            clear_goal();
            session_.set_paused(false, wall);
            session_.set_fast(true, wall);
            break;
        case Command::Kind::Speed:
            clear_goal();
            session_.set_paused(false, wall);
            session_.set_fast(false, wall);
            session_.set_speed(c.value, wall);
            break;
        case Command::Kind::Step:
        case Command::Kind::RunTo:
        case Command::Kind::RunUntil: {
            // Time stands still while the goal is pursued at full speed, and after.
            session_.set_paused(true, wall);
            Goal g;
            g.kind = c.kind;
            if (c.kind == Command::Kind::Step) {
                g.target = session_.now() + c.cycles;
                g.label = "stepping to " + clock_text(seconds_from_cycles(g.target));
            } else if (c.kind == Command::Kind::RunTo) {
                g.target = c.cycles;
                g.label = "running to " + clock_text(seconds_from_cycles(g.target));
            } else {
                g.until = c.text;
                // The count so far is the mark to pass: with 3 messages now, the goal is reached
                // when there are 4. Any text other than "message" counts uploads.
                g.seen = c.text == "message" ? session_.model().messages().size() : session_.model().uploads().size();
                g.label = "running until the next " + c.text;
            }
            if (g.kind != Command::Kind::RunUntil && g.target <= session_.now()) break;  // already there
            goal_ = std::move(g);
            break;
        }
        case Command::Kind::Reset:
            clear_goal();
            board_.reset_board();
            break;
        case Command::Kind::LoadImage:
            // A name that matches no image leaves next_image_ empty, and the board simply goes on.
            // If two images share a name, the later one is taken.
            for (const ImageChoice& i : options_.images)
                if (i.name == c.text) next_image_ = i.path;
            if (!next_image_.empty()) stop_ = true;
            break;
        case Command::Kind::Call:
            if (c.call) c.call();
            break;
    }
    // Comes last, so that whoever waits for the command sees its effects complete.
    if (c.done) c.done->set_value();
}

// Works until the goal is reached or the wall-clock deadline has passed; an unfinished goal stays
// in goal_ for the loop's next turn.
void WebApp::pursue_goal(double deadline, const std::function<double()>& wall) {
    // A message or an upload is noticed within a few simulated milliseconds of it.
    const Cycle slice = cycles_from_ms(goal_.kind == Command::Kind::RunUntil ? 5 : 20);
    bool reached = false;
    while (!reached && wall() < deadline) {
        if (goal_.kind == Command::Kind::RunUntil) {
            session_.run_toward(session_.now() + slice, slice, deadline, wall);
            const std::size_t n =
                goal_.until == "message" ? session_.model().messages().size() : session_.model().uploads().size();
            // A stopped session can bring no further message or upload, so it ends the goal as
            // well.
            reached = n > goal_.seen || session_.stopped();
        } else {
            reached = session_.run_toward(goal_.target, slice, deadline, wall);
        }
    }
    if (reached) clear_goal();
}

void WebApp::publish() {
    RunInfo info;
    info.image = options_.image;
    info.sim_seconds = session_.sim_seconds();
    info.speed_ratio = session_.speed_ratio();
    info.busy_share = session_.busy_share();
    info.paused = session_.paused();
    info.fast_forward = session_.fast_forward();
    info.stopped = session_.stop_reason();
    info.event_log_truncated = channel_.event_log_truncated();
    info.pending_keys = board_.pending_console();
    info.inputs = &inputs_;
    info.speed = session_.speed();
    info.goal = goal_ ? goal_.label : "";
    info.images = image_names(options_.images);
    std::vector<std::string> points, marks;
    const view::WashHistory& h = session_.history();
    // The history may have dropped old points since the last time, and the maximum skips those.
    // With 100 published and 120 to 149 still held, these 30 are sent and the mark moves to 150.
    for (std::size_t i = std::max(published_points_, h.points().begin_index()); i < h.points().end_index(); ++i)
        points.push_back(dump(point_json(h.points().at(i))));
    for (std::size_t i = std::max(published_marks_, h.marks().begin_index()); i < h.marks().end_index(); ++i)
        marks.push_back(dump(mark_json(h.marks().at(i))));
    // Moving the marks ahead of the early return below loses nothing, since that return requires
    // both lists to be empty.
    published_points_ = h.points().end_index();
    published_marks_ = h.marks().end_index();
    std::string state = dump(state_json(session_.model(), info));
    // Paused or stopped, nothing changes: the streams send their keep-alive comments instead.
    if (state == last_state_ && points.empty() && marks.empty()) return;
    // Copied before the move in the next statement, which would otherwise leave nothing to compare
    // with next time.
    last_state_ = state;
    channel_.publish(std::move(state), std::move(points), std::move(marks));
}

int WebApp::run() {
    const auto t0 = Clock::now();
    auto wall = [t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    constexpr double kSliceSeconds = 0.02;
    session_.start(wall());
    // Lies a second before the start, so the first turn publishes at once for any interval up to
    // one second.
    double last_publish = -1;
    while (!stop_ && !(signals_ && signals_->arrived())) {
        for (Command& c : channel_.take_commands()) carry_out(c, wall());
        // A stop or an image change takes effect without another slice, but only after every
        // command taken with it has been carried out, so none of their senders is left waiting.
        if (stop_) break;
        if (goal_) pursue_goal(wall() + kSliceSeconds, wall);
        else session_.advance(wall(), kSliceSeconds, wall);
        if (wall() - last_publish >= options_.publish_seconds) {
            publish();
            last_publish = wall();
        }
        // Idle until the next slice is due, unless a command comes first.
        if (!goal_ && (!session_.fast_forward() || session_.paused() || session_.stopped()))
            channel_.wait_for_command(std::chrono::milliseconds(5));
    }
    // The state may have changed since the last timed publish, and it has to go out before the
    // channel is closed.
    publish();
    if (!next_image_.empty())
        server_.announce_end("the board is loading " + std::filesystem::path(next_image_).filename().string(), true);
    channel_.close();
    server_.stop();
    // The result is 1 when the session itself had stopped, and 0 when a request, a signal or an
    // image change ended a board still able to run.
    return session_.stopped() ? 1 : 0;
}

}  // namespace vboard::web
