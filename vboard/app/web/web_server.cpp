/*
 * Serves the page, its live event stream, its inputs and the downloads over HTTP, and never
 * touches the board itself. Input handlers check a request, turn it into a Command and post it to
 * the channel; the stream and the event log read back what the loop has put there. Routes are
 * registered in the constructor, but the policy that they consult exists only once start() has
 * bound a port. Ending runs the other way: announce_end() stores the reason, the streams send it
 * as their last event, and stop() waits for them before it joins the listener thread.
 */
#include "web/web_server.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "web/embedded_files.hpp"
#include "web/gated_server.hpp"
#include "web/trace_window.hpp"

namespace vboard::web {

std::string ListenAddress::url(int bound_port) const {
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(bound_port) + "/";
}

std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string& error) {
    ListenAddress a;
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "'" + std::string(text) + "': an IPv6 address is written [ADDR]:PORT";
            return std::nullopt;
        }
        // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6.
        a.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        a.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    int value = -1;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" is caught by `end`
    // falling short of the text's end. A number too large for an int is caught by `ec`, and 70000
    // by the range. Port 0 is valid and lets the system choose. ":8080" is refused for its empty
    // host.
    if (a.host.empty() || port.empty() || ec != std::errc{} || end != port.data() + port.size() || value < 0 ||
        value > 65535) {
        error = "'" + std::string(text) + "': expected [ADDR:]PORT with a port from 0 to 65535";
        return std::nullopt;
    }
    a.port = value;
    return a;
}

namespace {

// Goes by the ending alone. A new kind of embedded file needs a line here and its ending in the
// route's pattern in add_routes(), or it is not served under its name.
std::string_view content_type_of(std::string_view path) {
    auto ends = [&](std::string_view s) { return path.size() >= s.size() && path.substr(path.size() - s.size()) == s; };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

const char* status_text(int status) {
    switch (status) {
        case 400: return "bad request";
        case 403: return "forbidden";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "request too large";
        case 415: return "unsupported media type";
        case 414: return "address too long";
        case 431: return "headers too large";
        default: return status >= 500 ? "server error" : "error";
    }
}

// Two draws fill the upper and lower half of 64 bits, printed as 16 hex digits with leading zeros;
// the 17th char is the terminator. Made once per WebServer, so it stays the same for every request
// of a run.
std::string new_run_id() {
    std::random_device random;
    const std::uint64_t id = (std::uint64_t{random()} << 32) ^ random();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(id));
    return text;
}

// The viewer a request says it comes from ({"viewer": N} in its body), 0 when it says none.
int viewer_of(const nlohmann::json& body) {
    // Text that does not parse arrives here as a discarded value, which is no object, so it counts
    // as 0 too. Routes that need nothing else from the body therefore accept an empty one.
    return body.is_object() && body.contains("viewer") && body["viewer"].is_number_integer() ? body["viewer"].get<int>() : 0;
}

// Because this sets a body, the error handler in add_routes() leaves the answer as it is.
void plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Serves `size` bytes, `produce(offset, max)` at a time, with their length stated: the browser
// shows the download's progress, and the library never compresses it on the fly (which it would
// do to a streamed text body, at a few hundred kilobytes a second).
template <class Produce>
void serve_download(httplib::Response& res, const char* type, const char* filename, std::size_t size, Produce produce) {
    res.set_header("Content-Disposition", std::string("attachment; filename=\"") + filename + "\"");
    res.set_header("Cache-Control", "no-store");
    // The provider runs after the handler has returned, so `produce` is copied into it and must
    // own or outlive whatever it reads. Each turn sends at most 1 MiB. An empty chunk before
    // `size` is reached returns false, which breaks off the transfer instead of looping without
    // progress.
    res.set_content_provider(size, type, [produce](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::string chunk = produce(offset, std::min(length, std::size_t{1} << 20));
        return !chunk.empty() && sink.write(chunk.data(), chunk.size());
    });
}

}  // namespace

WebServer::WebServer(WebChannel& channel, DumpFile dump, ServerLimits limits, AccessOptions access,
                     std::vector<std::string> images)
    : channel_(channel),
      dump_(std::move(dump)),
      limits_(limits),
      access_(std::move(access)),
      server_(std::make_unique<GatedServer>(
          GateLimits{.request_ms = limits.request_seconds * 1000,
                     .idle_ms = limits.idle_seconds * 1000,
                     .per_address = limits.per_address,
                     .body_max = limits.max_body_bytes},
          limits.threads, limits.io_timeout_seconds * 1000)),
      run_id_(new_run_id()),
      images_(std::move(images)) {
    // The handlers capture `this` and look up policy_ only when a request comes in, so registering
    // them before start() is fine.
    add_routes();
}

// The listener thread and the handlers use the members, so they must have ended before any member
// is destroyed. After an explicit stop() the thread is no longer joinable, and the waiting and
// joining are skipped.
WebServer::~WebServer() { stop(); }

// Returns the length of the file up to and including its last newline, so that a line still being
// written is left out. It searches backwards in blocks of 4096 bytes, which keeps it quick on a
// large dump. With 10000 bytes and the last newline at offset 9990, the first block starts at
// 5904, the newline is found at 4086 within it, and the result is 9991. A file without a newline
// gives 0.
std::size_t whole_lines(std::ifstream& file) {
    file.seekg(0, std::ios::end);
    std::size_t end = static_cast<std::size_t>(file.tellg());
    constexpr std::size_t kChunk = 4096;
    std::string chunk;
    while (end > 0) {
        const std::size_t from = end > kChunk ? end - kChunk : 0;
        chunk.resize(end - from);
        file.seekg(static_cast<std::streamoff>(from));
        file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (const auto nl = chunk.rfind('\n'); nl != std::string::npos) return from + nl + 1;
        end = from;
    }
    return 0;
}

// Sets the limits and handlers of the library's server and then the routes. The small lambdas
// defined on the way (get, input, serve_file, post, number, trace_request) are copied into the
// routes that use them, so they must not capture locals of this function by reference.
void WebServer::add_routes() {
    httplib::Server& s = *server_;
    s.set_payload_max_length(limits_.max_body_bytes);
    // A modest send buffer (accepted sockets take the listener's): a browser that stops reading
    // fills it within seconds, its next write times out and its stream ends, rather than the
    // system buffering megabytes for it first.
    const int send_buffer = static_cast<int>(limits_.send_buffer_bytes);
    // This callback replaces the library's own default one, which is why address reuse is set here
    // as well: without it a restart on the same port could fail while old connections linger. The
    // buffer size is captured by value because the callback runs later, at binding.
    s.set_socket_options([send_buffer](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    });
    // Fills in a text only for errors that the library raises itself, such as an unknown path or a
    // body over the limit. Answers made by plain() already have a body and keep their own wording.
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) plain(res, res.status, std::to_string(res.status) + " " + status_text(res.status));
    });
    // The exception is not passed on to the client; the answer is the same whatever was thrown.
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        plain(res, 500, "500 internal error");
    });

    // Every answer first asks the policy: a foreign Host is refused whatever it asks for, and
    // input only comes from the page itself, as JSON.
    auto get = [this](httplib::Server::Handler h) {
        return [this, h](const httplib::Request& req, httplib::Response& res) {
            // policy_ is dereferenced without a check, which holds because start() fills it before
            // the thread that accepts requests exists. An empty string from the policy means there
            // is no objection.
            if (const std::string why = policy_->refuse_host(req.get_header_value("Host")); !why.empty())
                return plain(res, 403, "403 " + why);
            h(req, res);
        };
    };
    auto input = [this](httplib::Server::Handler h) {
        return [this, h](const httplib::Request& req, httplib::Response& res) {
            // The host is checked first and then handed on, since the Origin is judged together
            // with it. Only a request that passes both checks reaches the handler.
            const std::string host = req.get_header_value("Host");
            if (const std::string why = policy_->refuse_host(host); !why.empty()) return plain(res, 403, "403 " + why);
            const std::string why =
                policy_->refuse_input(req.get_header_value("Origin"), host, req.get_header_value("Content-Type"));
            // The status is picked from the wording of the refusal: a reason that mentions
            // application/json is about the content type and gives 415, any other gives 403.
            // Rewording the reasons in the policy can therefore change the status.
            if (!why.empty()) return plain(res, why.find("application/json") != std::string::npos ? 415 : 403, why);
            h(req, res);
        };
    };

    auto serve_file = [](std::string_view path, httplib::Response& res) {
        // Looks only in the table built into the program, so no request path ever reaches the file
        // system.
        for (const EmbeddedFile& f : embedded_files()) {
            if (f.path != path) continue;
            res.set_content(f.body.data(), f.body.size(), std::string(content_type_of(path)));
            // no-cache lets the browser keep a copy but makes it ask before using it again, so a
            // page from an earlier build is not shown unchecked.
            res.set_header("Cache-Control", "no-cache");
            return;
        }
        plain(res, 404, "404 no such page");
    };
    s.Get("/", get([serve_file](const httplib::Request&, httplib::Response& res) { serve_file("index.html", res); }));
    // The pattern allows a single name of lower-case letters, digits, underscores and hyphens with
    // one known ending. Slashes and further dots do not match. The first group is the whole name
    // with its ending, as the table has it.
    s.Get(R"(/([a-z0-9_\-]+\.(html|js|css|svg|png)))",
          get([serve_file](const httplib::Request& req, httplib::Response& res) { serve_file(req.matches[1].str(), res); }));

    // Browsers ask for /favicon.ico whatever the page names.
    s.Get("/favicon.ico", get([serve_file](const httplib::Request&, httplib::Response& res) { serve_file("favicon.svg", res); }));
    // The viewer count is the number of open streams, so a browser that only polls other routes is
    // not in it.
    s.Get("/api/run", get([this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(nlohmann::json{{"run", run_id_}, {"viewers", streams_.load()}}.dump(), "application/json");
    }));

    s.Get("/api/state", get([this](const httplib::Request&, httplib::Response& res) {
        // Before the loop's first publish this is the channel's initial "{}". The temporary Update
        // keeps the string alive while it is copied into the answer.
        res.set_content(*channel_.latest().state, "application/json");
    }));

    s.Get("/api/stream", get([this](const httplib::Request&, httplib::Response& res) {
        // Counts itself first and looks at the old value afterwards, so two requests arriving
        // together cannot both take the last place. With a limit of 8, the ninth request reads 8,
        // takes its count back and is refused.
        if (streams_.fetch_add(1) >= limits_.max_streams) {
            streams_.fetch_sub(1);
            plain(res, 503, "503 too many pages are watching this board");
            return;
        }
        // What this one browser has been sent so far. `seen` stays empty until its first turn;
        // `point` and `mark` are the numbers from which to read the history next; `viewers` is the
        // count it was last told.
        struct Cursor {
            std::optional<std::uint64_t> seen;
            std::size_t point = 0, mark = 0;
            std::size_t viewers = 0;
            int viewer = 0;
            bool greeted = false;
        };
        // Shared because the library keeps the provider and calls it after this handler has
        // returned, and because a std::function must be copyable.
        auto cursor = std::make_shared<Cursor>();
        cursor->viewer = ++last_viewer_;
        res.set_header("Cache-Control", "no-store");
        // Asks a reverse proxy such as nginx not to buffer the answer, since events would
        // otherwise reach the page late and in bunches.
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor](std::size_t, httplib::DataSink& sink) {
                // One call is one turn: it waits for news, gathers every event due into `out` and
                // sends them in a single write. Returning true without done() makes the library
                // call again.
                std::string out;
                if (!cursor->greeted) {
                    // Which run this is, and which viewer this browser is in it.
                    out += "event: hello\ndata: " + nlohmann::json{{"run", run_id_}, {"viewer", cursor->viewer}}.dump() + "\n\n";
                    cursor->greeted = true;
                }
                const auto timeout = std::chrono::milliseconds(limits_.keepalive_ms);
                // The first turn already has the greeting to send, so it takes the present state
                // without waiting and a new page is drawn at once. Later turns sleep until the
                // version changes, the channel closes or the keepalive time is over.
                const WebChannel::Update up =
                    out.empty() ? channel_.wait_newer(cursor->seen.value_or(~std::uint64_t{0}), timeout) : channel_.latest();
                // Checked after the wait because closing the channel is what ends the wait early.
                // If only stopping_ is set, the stream notices it after at most one keepalive
                // period.
                if (stopping_ || channel_.closed()) {
                    nlohmann::json end;
                    {
                        // The reason is read here for the first time, so announce_end() has to be
                        // called before the channel is closed or the server stopped, or the page
                        // gets the values from before.
                        std::lock_guard lock(end_mutex_);
                        end = {{"reason", end_reason_}, {"restart", end_restart_}};
                    }
                    out += "event: closed\ndata: " + end.dump() + "\n\n";
                    sink.write(out.data(), out.size());
                    sink.done();
                    return true;
                }
                // This stream is itself counted, so the number is at least 1 and differs from the
                // initial 0: the first turn reports it. A browser joining or leaving wakes no
                // other stream; they see the change at their next turn.
                if (const std::size_t n = streams_; n != cursor->viewers) {
                    out += "event: viewers\ndata: " + std::to_string(n) + "\n\n";
                    cursor->viewers = n;
                }
                // Version 0 is the placeholder before the loop's first state: nothing to draw yet,
                // and the next wait is for the first.
                if (up.version == 0) cursor->seen = 0;
                else if (!cursor->seen || *cursor->seen != up.version) {
                    out += "event: state\ndata: " + *up.state + "\n\n";
                    cursor->seen = up.version;
                }
                std::vector<std::string> points, marks;
                constexpr std::size_t kBatch = 4000;
                // A page that joins late catches up in portions: 10000 waiting points go out as
                // 4000, 4000 and 2000 over three turns. State and history are read under separate
                // locks, so the history may already hold entries newer than the state sent with
                // it.
                cursor->point = channel_.read_points(cursor->point, kBatch, points);
                cursor->mark = channel_.read_marks(cursor->mark, kBatch, marks);
                if (!points.empty() || !marks.empty()) {
                    // The entries are JSON text already, so they are strung together with commas
                    // and not parsed again. An empty list gives "[]".
                    auto join = [](const std::vector<std::string>& v) {
                        std::string r = "[";
                        for (std::size_t i = 0; i < v.size(); ++i) r += (i ? "," : "") + v[i];
                        return r + "]";
                    };
                    out += "event: history\ndata: {\"points\":" + join(points) + ",\"marks\":" + join(marks) + "}\n\n";
                }
                // A comment when there is nothing new: a browser that has gone shows up as a
                // failed write within a second instead of holding a thread until it is noticed.
                if (out.empty()) out = ":\n\n";
                // False, when the write fails, ends the stream. The releaser given after this
                // provider then takes it off the count, which is why the refusal above has to undo
                // its count by hand.
                return sink.write(out.data(), out.size());
            },
            [this](bool) { streams_.fetch_sub(1); });
    }));

    // The "ok" means that the command is queued, not that it has been carried out. The 503 covers
    // both a full queue and a closed channel.
    auto post = [this](httplib::Response& res, Command c) {
        if (!channel_.post(std::move(c))) plain(res, 503, "503 the board is not taking input now");
        else plain(res, 200, "ok");
    };
    s.Post("/api/console", input([post](const httplib::Request& req, httplib::Response& res) {
        constexpr std::size_t kMaxTyped = 4096;
        // With exceptions turned off, bad JSON yields a discarded value that fails the is_object()
        // test, so it gets the 400 below rather than the 500 of the exception handler.
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("text") || !body["text"].is_string())
            return plain(res, 400, "400 expected {\"text\": \"what to type\"}");
        const std::string text = body["text"].get<std::string>();
        if (text.empty()) return plain(res, 400, "400 nothing to type");
        // The size is in bytes of UTF-8, so text with accents or symbols reaches the limit with
        // fewer characters.
        if (text.size() > kMaxTyped) return plain(res, 413, "413 at most 4096 bytes at a time");
        Command c = Command::typed(text);
        c.viewer = viewer_of(body);
        post(res, std::move(c));
    }));
    s.Post(R"(/api/button/(PF0|PF4)/(press|release|tap))", input([post](const httplib::Request& req, httplib::Response& res) {
        // Commands carry the button as an index: PF0 is 0 and PF4 is 1. The pattern admits no
        // other name, so the last branch here and the one for "tap" need no check.
        const int button = req.matches[1].str() == "PF0" ? 0 : 1;
        const std::string action = req.matches[2].str();
        const Command::Kind kind = action == "press" ? Command::Kind::Hold
                                   : action == "release" ? Command::Kind::Release
                                                         : Command::Kind::Tap;
        Command c = Command::of(kind, button);
        c.viewer = viewer_of(nlohmann::json::parse(req.body, nullptr, false));
        post(res, std::move(c));
    }));
    s.Post(R"(/api/time/(pause|realtime|fast))", input([post](const httplib::Request& req, httplib::Response& res) {
        const std::string mode = req.matches[1].str();
        // The pattern allows three words, so whatever is neither pause nor realtime is fast.
        Command c = Command::of(mode == "pause"      ? Command::Kind::Pause
                                : mode == "realtime" ? Command::Kind::RealTime
                                                     : Command::Kind::Fast);
        c.viewer = viewer_of(nlohmann::json::parse(req.body, nullptr, false));
        post(res, std::move(c));
    }));
    // The controls that take a value: {"speed": X}, {"ms": N}, {"seconds": T}, {"until": WHAT},
    // {"name": IMAGE}. A value out of range is refused with what the range is.
    auto number = [](const nlohmann::json& body, const char* key, double low, double high) -> std::optional<double> {
        // Gives nothing when the body is no object, the key is absent, the value is no number or
        // it lies outside `low` to `high`, both ends included. The comparison is negated so that a
        // NaN would be refused as well.
        if (!body.is_object() || !body.contains(key) || !body[key].is_number()) return std::nullopt;
        const double v = body[key].get<double>();
        if (!(v >= low && v <= high)) return std::nullopt;
        return v;
    };
    s.Post("/api/time/speed", input([post, number](const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        const auto speed = number(body, "speed", 0.1, 1000);
        if (!speed) return plain(res, 400, "400 expected {\"speed\": X} with X from 0.1 to 1000 (fast-forward is the maximum)");
        Command c = Command::of(Command::Kind::Speed);
        c.value = *speed;
        c.viewer = viewer_of(body);
        post(res, std::move(c));
    }));
    s.Post("/api/time/step", input([post, number](const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        // From a microsecond to an hour of simulated time. The command carries cycles, so the
        // milliseconds are converted here and the loop deals with one unit only.
        const auto ms = number(body, "ms", 0.001, 3600e3);
        if (!ms) return plain(res, 400, "400 expected {\"ms\": N} with N from 0.001 to 3600000");
        Command c = Command::of(Command::Kind::Step);
        c.cycles = cycles_from_ms(*ms);
        c.viewer = viewer_of(body);
        post(res, std::move(c));
    }));
    s.Post("/api/time/run-to", input([post, number](const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        // The upper end is 30 * 24 * 3600 = 2592000 seconds. The time is absolute on the simulated
        // clock, unlike that of a step, which counts from the present.
        const auto t = number(body, "seconds", 0, 30 * 24 * 3600.0);
        if (!t) return plain(res, 400, "400 expected {\"seconds\": T}, a simulated time within 30 days");
        Command c = Command::of(Command::Kind::RunTo);
        c.cycles = cycles_from_seconds(*t);
        c.viewer = viewer_of(body);
        post(res, std::move(c));
    }));
    s.Post("/api/time/run-until", input([post](const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        // A missing or mistyped field becomes an empty string, which the next check refuses along
        // with every unknown word.
        const std::string until = body.is_object() && body.contains("until") && body["until"].is_string() ? body["until"].get<std::string>() : "";
        if (until != "message" && until != "upload") return plain(res, 400, "400 expected {\"until\": \"message\"} or {\"until\": \"upload\"}");
        Command c = Command::of(Command::Kind::RunUntil);
        c.text = until;
        c.viewer = viewer_of(body);
        post(res, std::move(c));
    }));
    s.Post("/api/board/reset", input([post](const httplib::Request& req, httplib::Response& res) {
        Command c = Command::of(Command::Kind::Reset);
        c.viewer = viewer_of(nlohmann::json::parse(req.body, nullptr, false));
        post(res, std::move(c));
    }));
    s.Post("/api/board/image", input([this, post](const httplib::Request& req, httplib::Response& res) {
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        // A missing name becomes an empty string and goes through the same lookup as any other.
        const std::string name = body.is_object() && body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
        // Only the images the program offers: a path from a client is never opened.
        if (std::find(images_.begin(), images_.end(), name) == images_.end())
            return plain(res, 404, "404 no image '" + name + "' is offered (the page lists those of the build)");
        Command c = Command::of(Command::Kind::LoadImage);
        // The command carries the name and not a path; turning it into a file is left to the side
        // that takes the command.
        c.text = name;
        c.viewer = viewer_of(body);
        post(res, std::move(c));
    }));

    s.Get("/download/events.jsonl", get([this](const httplib::Request&, httplib::Response& res) {
        // The size is fixed when the download starts. The log is only ever appended to, so the
        // bytes below that size stay as they are, and lines added meanwhile are left for the next
        // download.
        serve_download(res, "application/x-ndjson", "events.jsonl", channel_.event_log_size(),
                       [this](std::size_t offset, std::size_t max) { return channel_.read_event_log(offset, max); });
    }));
    // A window of the dump asked for as from=S&to=S&wires=A,B[&baud=N] (simulated seconds); the
    // reason when it is malformed.
    auto trace_request = [](const httplib::Request& req, TraceRequest& request) -> std::string {
        // Reads one parameter as a number. All of its text must be used up, so "1.5s" is refused.
        // The limit of 1e7 also keeps the conversion below in range: 1e7 seconds are 1e19
        // picoseconds, and 64 unsigned bits hold about 1.8e19.
        auto seconds = [&](const char* key) -> std::optional<double> {
            if (!req.has_param(key)) return std::nullopt;
            const std::string v = req.get_param_value(key);
            double d = -1;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
            if (ec != std::errc{} || end != v.data() + v.size() || !(d >= 0 && d < 1e7)) return std::nullopt;
            return d;
        };
        const auto from = seconds("from"), to = seconds("to");
        // An empty or reversed window is refused here, so `to` is greater than `from` in all that
        // follows.
        if (!from || !to || *to <= *from || *to - *from > 60)
            return std::string("expected from=S&to=S in simulated seconds, at most 60 s apart");
        // Seconds to picoseconds: from=1.5 becomes 1500000000000, with any fraction of a
        // picosecond cut off.
        request.from_ps = static_cast<std::uint64_t>(*from * 1e12);
        request.to_ps = static_cast<std::uint64_t>(*to * 1e12);
        if (req.has_param("baud")) {
            // The same reader serves for the baud rate, as it is only a number with the same rules
            // of form; its own range comes next. Without the parameter the default of TraceRequest
            // stands.
            const auto baud = seconds("baud");
            if (!baud || *baud < 300 || *baud > 4e6) return std::string("baud from 300 to 4000000");
            request.baud = *baud;
        }
        const std::string wires = req.get_param_value("wires");
        // Splits at commas and skips empty names, so "PD0,,PF1" gives two wires. At the last name
        // find() returns npos, min() turns that into the length, and `p` then lies beyond the end
        // and stops the loop. Without the parameter the list stays empty.
        for (std::size_t p = 0; p < wires.size();) {
            const auto comma = std::min(wires.find(',', p), wires.size());
            if (comma > p) request.wires.push_back(wires.substr(p, comma - p));
            p = comma + 1;
        }
        if (request.wires.size() > 32) return std::string("at most 32 wires at once");
        return {};
    };
    // The logic analyser's window: /api/trace?from=S&to=S&wires=PD0,PF1[&baud=N], times in
    // simulated seconds. It holds the bytes on the wire, so it goes where the dump goes.
    s.Get("/api/trace", get([this, trace_request](const httplib::Request& req, httplib::Response& res) {
        // Cheap refusals come first: who asks, whether there is a dump, whether the request is
        // well formed. Only then is the loop asked to flush, so a malformed request costs the
        // board no time.
        if (const std::string why = policy_->refuse_trace(req.remote_addr); !why.empty()) return plain(res, 403, "403 " + why);
        if (dump_.path.empty()) return plain(res, 404, "404 this run keeps no value-change dump");
        TraceRequest request;
        if (const std::string why = trace_request(req, request); !why.empty()) return plain(res, 400, "400 " + why);
        // The flush has to run on the loop's thread, which is the one that works on the board.
        // Waiting for it makes sure that the file holds what was due before it is read below.
        if (!channel_.post_and_wait(Command::calling(dump_.flush), std::chrono::seconds(5)))
            return plain(res, 503, "503 the board did not write out its dump");
        std::string error;
        const auto window = read_trace_window(dump_.path, request, error);
        if (!window) return plain(res, 400, "400 " + error);
        res.set_header("Cache-Control", "no-store");
        res.set_content(trace_json(*window).dump(), "application/json");
    }));
    s.Get("/download/run.vcd", get([this, trace_request](const httplib::Request& req, httplib::Response& res) {
        if (const std::string why = policy_->refuse_trace(req.remote_addr); !why.empty()) return plain(res, 403, "403 " + why);
        if (dump_.path.empty()) return plain(res, 404, "404 this run keeps no value-change dump");
        // The dump holds back what may still change; the loop writes out the rest first.
        if (!channel_.post_and_wait(Command::calling(dump_.flush), std::chrono::seconds(5)))
            return plain(res, 503, "503 the board did not write out its dump");
        // Any one of these three asks for a window, and then trace_request() insists on both
        // times. A baud alone does not, and the whole dump is sent.
        if (req.has_param("from") || req.has_param("to") || req.has_param("wires")) {
            // A window of it, with the wires chosen: a dump of its own.
            TraceRequest request;
            if (const std::string why = trace_request(req, request); !why.empty()) return plain(res, 400, "400 " + why);
            if (request.wires.empty()) return plain(res, 400, "400 name the wires to keep: wires=PD0,uart0_tx,...");
            // 2^26 is 67108864 edges, set in place of the default of TraceRequest that the
            // analyser's route uses.
            request.max_edges = std::size_t{1} << 26;
            std::string error;
            const auto window = read_trace_window(dump_.path, request, error);
            if (!window) return plain(res, 400, "400 " + error);
            // The window is built in memory as a whole, which gives the length to state. The
            // provider shares the text, because it goes on reading after this handler has
            // returned.
            auto text = std::make_shared<std::string>(window_vcd(*window));
            return serve_download(res, "application/octet-stream", "window.vcd", text->size(), [text](std::size_t offset, std::size_t max) {
                return offset < text->size() ? text->substr(offset, max) : std::string();
            });
        }
        // Tests that the file can be opened while a 500 can still be sent; once the body has begun
        // the status is fixed.
        std::ifstream probe(dump_.path, std::ios::binary | std::ios::ate);
        if (!probe) return plain(res, 500, "500 the dump cannot be read");
        const auto size = whole_lines(probe);
        // Kept open by the provider for as long as the download runs. It is separate from the
        // probe, which closes when this handler returns.
        auto file = std::make_shared<std::ifstream>(dump_.path, std::ios::binary);
        // What was written by now, and no more: the dump goes on growing while it downloads.
        serve_download(res, "application/octet-stream", "run.vcd", size, [file, size](std::size_t offset, std::size_t max) {
            std::string chunk;
            if (offset >= size) return chunk;
            // Never reads past `size`. With a size of 1500000, the first turn asks for 1048576
            // bytes and the second gets the remaining 451424.
            chunk.resize(std::min(max, size - offset));
            file->seekg(static_cast<std::streamoff>(offset));
            file->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // Cut to what was really read, so a short read does not send filler bytes. If nothing
            // was read the chunk is empty and serve_download() breaks off.
            chunk.resize(static_cast<std::size_t>(file->gcount()));
            return chunk;
        });
    }));
}

// Binds on the caller's thread, so that a failure can be reported through `error` before any
// thread is started. Listening then goes on in thread_.
bool WebServer::start(const ListenAddress& address, std::string& error) {
    // For port 0 the library picks a free port and returns it; -1 means failure in both branches.
    const int port = address.port == 0 ? server_->bind_to_any_port(address.host)
                                       : (server_->bind_to_port(address.host, address.port) ? address.port : -1);
    if (port < 0) {
        error = "cannot listen on " + address.url(address.port);
        return false;
    }
    port_ = port;
    // Must come after binding, as the policy needs the real port, and before the thread starts, as
    // the handlers use it. The machine's own names are added only when listening on every address,
    // where the host given does not say by which name a browser will come.
    policy_.emplace(address.host, port, access_,
                    RequestPolicy::is_every_address(address.host) ? this_machines_names() : std::vector<std::string>{});
    thread_ = std::thread([this] {
        // A browser that goes away mid-write would raise SIGPIPE; the server's threads (this one
        // and the pool it starts) block it, so the write just fails and the stream ends.
        sigset_t pipe;
        // The mask is set inside the thread because threads inherit it from their creator: the
        // pool gets it from here, while the caller's thread keeps its own.
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        server_->listen_after_bind();
        // Lets the wait in start() end even if listening returns before the server was ever seen
        // running.
        listener_done_ = true;
    });
    // httplib's stop() closes the socket only once the listener has entered its accept loop; a
    // stop() that came before would be lost and leave the thread in accept() for ever (a server
    // started and stopped at once hung its owner's join). So start() returns only then.
    while (!server_->is_running() && !listener_done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void WebServer::announce_end(std::string reason, bool restart) {
    // Streams read both values under this mutex on the server's threads, so a reason is never
    // paired with the wrong restart flag.
    std::lock_guard lock(end_mutex_);
    end_reason_ = std::move(reason);
    end_restart_ = restart;
}

void WebServer::stop() {
    // Set before the wait below, so that each stream turning meanwhile sends its closing event.
    stopping_ = true;
    // The streams say goodbye first (the pages then show the end of the program rather than a
    // lost connection): each ends at its next turn, once the channel is closed. The library would
    // cut a stream between two of its chunks once it stops. A browser that does not read is not
    // waited for beyond a few seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * limits_.keepalive_ms + 1000);
    // Waits for the streams to count themselves out, for at most two keepalive periods and a
    // second: with a keepalive of 1000 ms that is 3 seconds. If start() never ran there is no
    // thread and nothing to wait for.
    while (thread_.joinable() && streams_ > 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (server_) server_->stop();
    // Joined only after the library's stop(), which is what makes listen_after_bind() return.
    if (thread_.joinable()) thread_.join();
    if (server_) server_->finish();
}

// The list is empty until start() has succeeded, because the policy that knows the addresses is
// made there.
std::vector<std::string> WebServer::page_addresses() const { return policy_ ? policy_->page_addresses() : std::vector<std::string>{}; }

}  // namespace vboard::web
