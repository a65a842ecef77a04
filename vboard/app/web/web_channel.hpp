// What passes between the board's loop and the web server's threads. The loop owns the board and
// the view model; it publishes what the page shows as JSON text and takes the page's inputs as
// commands between two slices of the run. The server's threads see only this object, so a slow,
// stuck or vanished browser can never hold up the board: publishing replaces a string and wakes
// the waiting streams, and nothing on the loop's side ever waits for a client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "view/numbered_list.hpp"

namespace vboard::web {

struct Command {
    enum class Kind : std::uint8_t {
        Type,      // `text` typed on the console
        Hold,      // `button` down until a Release
        Release,
        Tap,       // `button` down for the usual press time
        Pause,     // simulated time stands still
        RealTime,  // simulated time goes on in real time
        Fast,      // as fast as this machine runs the image
        Speed,     // `value` simulated seconds a second
        Step,      // `cycles` more, then time stands still
        RunTo,     // on to simulated cycle `cycles` as fast as it goes, then time stands still
        RunUntil,  // on until the next `text` ("message" or "upload"), then time stands still
        Reset,     // the board's reset pin
        LoadImage, // the image `text` of those the program offers, from power-on
        Call,      // runs `call` on the loop's thread (flush a trace, read the board in a test)
    };
    Kind kind = Kind::Type;
    std::string text;
    int button = 0;
    int viewer = 0;  // which browser sent it (0: not said)
    double value = 0;
    std::uint64_t cycles = 0;
    std::function<void()> call;
    std::shared_ptr<std::promise<void>> done;  // set once the loop has carried it out

    static Command of(Kind kind, int button = 0) {
        Command c;
        c.kind = kind;
        c.button = button;
        return c;
    }
    static Command typed(std::string text) {
        Command c;
        c.text = std::move(text);
        return c;
    }
    static Command calling(std::function<void()> fn) {
        Command c = of(Kind::Call);
        c.call = std::move(fn);
        return c;
    }
};

class WebChannel {
public:
    static constexpr std::size_t kMaxQueuedCommands = 4096;
    static constexpr std::size_t kMaxHistoryEntries = 100000;
    static constexpr std::size_t kMaxEventLogBytes = std::size_t{256} << 20;

    // ---- The loop's side --------------------------------------------------------------------
    // Replaces what the page shows and adds the wash history's new points and marks (JSON
    // objects as text); wakes the streams.
    void publish(std::string state, std::vector<std::string> points, std::vector<std::string> marks);
    std::vector<Command> take_commands();
    // Waits at most `timeout` for a command to arrive (the loop's idle time).
    void wait_for_command(std::chrono::milliseconds timeout);
    // One line of the JSON-lines event log, kept for download up to kMaxEventLogBytes.
    void add_event_line(const std::string& line);
    // Ends every stream and refuses further commands.
    void close();

    // ---- The server's side ------------------------------------------------------------------
    bool closed() const;
    // False when the loop has too many commands still to do (or is gone).
    bool post(Command c);
    // Posts `c` and waits up to `timeout` for the loop to carry it out.
    bool post_and_wait(Command c, std::chrono::milliseconds timeout);

    struct Update {
        std::uint64_t version = 0;
        std::shared_ptr<const std::string> state;
    };
    // The latest state; waits up to `timeout` for one newer than `seen`. An update with the
    // same version means nothing changed in time.
    Update wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout);
    Update latest() const;
    // History entries from `from` on (at most `max`); returns the number to go on from.
    std::size_t read_points(std::size_t from, std::size_t max, std::vector<std::string>& out) const;
    std::size_t read_marks(std::size_t from, std::size_t max, std::vector<std::string>& out) const;
    // Bytes of the event log from `offset` (at most `max`); empty at its end.
    std::string read_event_log(std::size_t offset, std::size_t max) const;
    std::size_t event_log_size() const;
    bool event_log_truncated() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable updated_;
    std::condition_variable commanded_;
    bool closed_ = false;
    std::uint64_t version_ = 0;
    std::shared_ptr<const std::string> state_ = std::make_shared<const std::string>("{}");
    std::vector<Command> commands_;
    view::NumberedList<std::string> points_{kMaxHistoryEntries};
    view::NumberedList<std::string> marks_{kMaxHistoryEntries};
    std::string event_log_;
    bool event_log_truncated_ = false;
};

}  // namespace vboard::web
