// The web front panel over a running board: the board's loop (real-time pacing, pause and
// fast-forward, the page's inputs) on the calling thread, the HTTP server on its own threads, and
// the channel between them. The loop is the only code that touches the board.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/event_log.hpp"
#include "panel/panel_session.hpp"
#include "panel/stop_signals.hpp"
#include "web/web_channel.hpp"
#include "web/web_view.hpp"
#include "web/web_server.hpp"

namespace vboard::web {

// An image of the build that the page may load instead of the one running.
struct ImageChoice {
    std::string name;  // as the page shows it, e.g. "Pexlo.elf"
    std::string path;
};

struct WebAppOptions {
    std::string image;             // shown in the page's title
    std::vector<ImageChoice> images;
    DumpFile dump;                 // the value-change dump offered for download
    ServerLimits limits;
    AccessOptions access;          // further Host names; the dump to other machines
    bool watch_signals = true;     // SIGINT, SIGTERM and SIGHUP end the run
    double publish_seconds = 0.1;  // how often the page gets a new state
};

class WebApp {
public:
    // Events of `log` feed the view model, the wash's history and the downloadable event log.
    WebApp(panel::PanelBoard& board, EventLog& log, WebAppOptions options);
    ~WebApp();
    WebApp(const WebApp&) = delete;
    WebApp& operator=(const WebApp&) = delete;

    // Starts serving; false, with `error`, when the address cannot be bound.
    bool listen(const ListenAddress& address, std::string& error);
    std::string url() const { return address_.url(server_.port()); }
    // Where a user opens the page, this machine's address first (never 0.0.0.0).
    std::vector<std::string> page_addresses() const { return server_.page_addresses(); }
    int port() const { return server_.port(); }

    // Runs the board until stop(), a terminating signal or a page's choice of another image.
    // Returns 0, or 1 when the board had stopped on a fault.
    int run();
    // After run(): the image a page chose to load next (the caller starts a new board with it
    // on the same address), or empty.
    const std::string& next_image() const { return next_image_; }
    // Ends run() from any thread.
    void stop();
    // Runs `fn` on the loop's thread between two slices of the run (a test reads the board so);
    // false when the loop did not get to it within `timeout`.
    bool call(std::function<void()> fn, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void carry_out(Command& c, double wall);
    void note_input(const Command& c);
    // Runs toward the goal (a step, a time, the next message or upload) for one slice of wall
    // time; once it is reached, time stands still.
    void pursue_goal(double deadline, const std::function<double()>& wall);
    void clear_goal() { goal_ = {}; }
    void publish();

    std::optional<panel::StopSignals> signals_;  // before the server's threads start
    panel::PanelBoard& board_;
    WebAppOptions options_;
    panel::PanelSession session_;
    WebChannel channel_;
    WebServer server_;
    ListenAddress address_;
    std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
    std::atomic<bool> stop_{false};
    std::size_t published_points_ = 0;
    std::size_t published_marks_ = 0;
    std::string last_state_;
    std::vector<InputNote> inputs_;
    struct Goal {
        Command::Kind kind = Command::Kind::Call;  // Step, RunTo or RunUntil; Call: none
        Cycle target = 0;
        std::string until;  // "message" or "upload"
        std::size_t seen = 0;
        std::string label;
        explicit operator bool() const { return kind != Command::Kind::Call; }
    } goal_;
    std::string next_image_;
};

}  // namespace vboard::web
