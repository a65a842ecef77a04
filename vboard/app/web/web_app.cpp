#include "web/web_app.hpp"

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

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

WebApp::WebApp(panel::PanelBoard& board, EventLog& log, WebAppOptions options)
    : signals_(options.watch_signals ? std::make_optional<panel::StopSignals>() : std::nullopt),
      board_(board),
      options_(std::move(options)),
      session_(board, session_options(options_.image)),
      server_(channel_, options_.dump, options_.limits, options_.access) {
    // The log keeps its observers for its whole life; this one goes quiet with the app.
    log.observe([live = live_, this](const Event& e) {
        if (!*live) return;
        session_.apply(e);
        channel_.add_event_line(dump(e.to_json()));
    });
}

WebApp::~WebApp() {
    *live_ = false;
    channel_.close();
    server_.stop();
}

bool WebApp::listen(const ListenAddress& address, std::string& error) {
    address_ = address;
    return server_.start(address, error);
}

void WebApp::stop() {
    stop_ = true;
    channel_.post(Command::of(Command::Kind::Call));  // wakes the loop
}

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
        case Command::Kind::Call: return;
    }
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
        case Command::Kind::Pause: session_.set_paused(true, wall); break;
        case Command::Kind::RealTime:
            session_.set_paused(false, wall);
            session_.set_fast(false, wall);
            break;
        case Command::Kind::Fast:
            session_.set_paused(false, wall);
            session_.set_fast(true, wall);
            break;
        case Command::Kind::Call:
            if (c.call) c.call();
            break;
    }
    if (c.done) c.done->set_value();
}

void WebApp::publish() {
    RunInfo info;
    info.image = options_.image;
    info.sim_seconds = session_.sim_seconds();
    info.speed_ratio = session_.speed_ratio();
    info.paused = session_.paused();
    info.fast_forward = session_.fast_forward();
    info.stopped = session_.stop_reason();
    info.event_log_truncated = channel_.event_log_truncated();
    info.pending_keys = board_.pending_console();
    info.inputs = &inputs_;
    std::vector<std::string> points, marks;
    const view::WashHistory& h = session_.history();
    for (std::size_t i = std::max(published_points_, h.points().begin_index()); i < h.points().end_index(); ++i)
        points.push_back(dump(point_json(h.points().at(i))));
    for (std::size_t i = std::max(published_marks_, h.marks().begin_index()); i < h.marks().end_index(); ++i)
        marks.push_back(dump(mark_json(h.marks().at(i))));
    published_points_ = h.points().end_index();
    published_marks_ = h.marks().end_index();
    std::string state = dump(state_json(session_.model(), info));
    // Paused or stopped, nothing changes: the streams send their keep-alive comments instead.
    if (state == last_state_ && points.empty() && marks.empty()) return;
    last_state_ = state;
    channel_.publish(std::move(state), std::move(points), std::move(marks));
}

int WebApp::run() {
    const auto t0 = Clock::now();
    auto wall = [t0] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    constexpr double kSliceSeconds = 0.02;
    session_.start(wall());
    double last_publish = -1;
    while (!stop_ && !(signals_ && signals_->arrived())) {
        for (Command& c : channel_.take_commands()) carry_out(c, wall());
        session_.advance(wall(), kSliceSeconds, wall);
        if (wall() - last_publish >= options_.publish_seconds) {
            publish();
            last_publish = wall();
        }
        // Idle until the next slice is due, unless a command comes first.
        if (!session_.fast_forward() || session_.paused() || session_.stopped())
            channel_.wait_for_command(std::chrono::milliseconds(5));
    }
    publish();
    channel_.close();
    server_.stop();
    return session_.stopped() ? 1 : 0;
}

}  // namespace vboard::web
