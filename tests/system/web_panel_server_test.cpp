// The web panel's server with the controller running behind it: several browsers on one board,
// browsers that vanish or stop reading, malformed and oversized requests, and the one address it
// listens on. Raw sockets where a browser would misbehave; cpp-httplib's client where it would not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "../support/vcd_reader.hpp"
#include "web_panel_fixture.hpp"

namespace sudora_test {
namespace {

using namespace std::chrono_literals;

// A TCP connection to the server on a loopback address, closed on destruction.
class RawClient {
public:
    RawClient(int port, const char* address = "127.0.0.1", int receive_buffer = 0, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close_now(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // Whether the server has answered or closed (without waiting).
    bool answered() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    void send(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close before reading everything
            done += static_cast<std::size_t>(n);
        }
    }
    // What arrives until the server closes or `quiet` passes with nothing new.
    std::string receive(std::chrono::milliseconds quiet = 3000ms, std::size_t enough = 1 << 20) {
        std::string out;
        char buf[8192];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() >= enough) break;
        }
        return out;
    }
    // One whole response (its head and as much body as its Content-Length says), or what came
    // before the server closed or went quiet. It returns as soon as the response is whole, so
    // the wait for a server slowed by a busy host may be long.
    std::string receive_response(std::chrono::milliseconds quiet = 30s) {
        std::string out;
        char buf[8192];
        for (;;) {
            const auto head_end = out.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                if (const auto at = out.find("Content-Length: "); at != std::string::npos && at < head_end)
                    length = std::stoul(out.substr(at + 16));
                if (out.size() >= head_end + 4 + length) return out;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Gone without a goodbye: a reset instead of an orderly close.
    void vanish() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close_now();
    }

private:
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    bool connected_ = false;
};

int status_of(const std::string& response) {
    int status = 0;
    return std::sscanf(response.c_str(), "HTTP/1.%*d %d", &status) == 1 ? status : 0;
}

// A browser's event stream, read on a thread: the latest state it was sent.
class StreamReader {
public:
    explicit StreamReader(int port) : client_("127.0.0.1", port) {
        thread_ = std::thread([this] {
            client_.Get("/api/stream", [this](const char* data, std::size_t n) {
                std::lock_guard lock(mutex_);
                buffer_.append(data, n);
                for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
                    const std::string message = buffer_.substr(0, end);
                    buffer_.erase(0, end + 2);
                    const std::string head = "event: state\ndata: ";
                    if (message.starts_with(head)) latest_ = nlohmann::json::parse(message.substr(head.size()));
                }
                return !stop_;
            });
        });
    }
    ~StreamReader() {
        stop_ = true;
        client_.stop();
        thread_.join();
    }
    nlohmann::json latest() {
        std::lock_guard lock(mutex_);
        return latest_;
    }
    // Waits until the latest state satisfies `ok`.
    template <class F>
    bool wait_for(F ok, std::chrono::milliseconds timeout = 30s) {
        for (const auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            const nlohmann::json s = latest();
            if (s.is_object() && s.contains("sim_seconds") && ok(s)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    httplib::Client client_;
    std::thread thread_;
    std::mutex mutex_;
    std::string buffer_;
    nlohmann::json latest_;
    std::atomic<bool> stop_{false};
};

bool console_has(const nlohmann::json& s, const std::string& line) {
    for (const auto& l : s["console"])
        if (l.get<std::string>() == line) return true;
    return false;
}

TEST(WebPanelServer, SeveralBrowsersSeeOneMachineAndEachMayType) {
    WebPanelRun run;
    StreamReader a(run.port()), b(run.port()), c(run.port());
    httplib::Client typist_a("127.0.0.1", run.port()), typist_b("127.0.0.1", run.port());
    // The controller has started and is through its first pass of the modem's set-up.
    ASSERT_TRUE(a.wait_for([](const nlohmann::json& s) { return s["sim_seconds"].get<double>() > 1.0; }));

    auto res = typist_a.Post("/api/console", R"({"text": "loaddt\r"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    for (StreamReader* r : {&a, &b, &c})
        EXPECT_TRUE(r->wait_for([](const nlohmann::json& s) { return s["status"]["detergent"] == "1" && console_has(s, "loaddt"); }))
            << r->latest().dump();
    res = typist_b.Post("/api/console", R"({"text": "door close\r"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    for (StreamReader* r : {&a, &b, &c})
        EXPECT_TRUE(r->wait_for([](const nlohmann::json& s) { return s["status"]["door"] == "Close" && console_has(s, "door close"); }));
    // The board agrees: both lines were taken, in the order they were typed.
    EXPECT_EQ(run.on_board([&] { return run.board.read_u32("state", 16); }), 1u);  // detergent
    EXPECT_EQ(run.on_board([&] { return run.board.read_u32("state", 4); }), 1u);   // door closed
}

TEST(WebPanelServer, ABrowserThatVanishesOrStopsReadingCostsTheBoardNothing) {
    vboard::web::ServerLimits limits;
    limits.max_streams = 2;
    limits.keepalive_ms = 100;
    limits.io_timeout_seconds = 1;
    WebPanelRun run(limits);
    const std::string stream_request = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port()) + "\r\n\r\n";

    // One that never reads, with a tiny receive buffer; one that reads, then vanishes.
    RawClient stuck(run.port(), "127.0.0.1", 1024);
    stuck.send(stream_request);
    RawClient leaving(run.port());
    leaving.send(stream_request);
    ASSERT_NE(leaving.receive(10s, 4096).find("event: state"), std::string::npos);
    {
        RawClient third(run.port());
        third.send(stream_request);
        EXPECT_EQ(status_of(third.receive_response()), 503) << "only two streams at once";
    }

    // Fast-forward meanwhile: the board's loop never waits for a client.
    httplib::Client control("127.0.0.1", run.port());
    ASSERT_TRUE(control.Post("/api/time/fast", "{}", "application/json"));
    const double sim0 = run.on_board([&] { return run.board.seconds(); });
    const auto wall0 = std::chrono::steady_clock::now();
    leaving.vanish();

    // Both places come free, the vanished stream's at its next write and the stuck one's when
    // its write times out: two new streams are then held at once.
    auto hold_a_stream = [&]() -> std::unique_ptr<RawClient> {
        for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            auto next = std::make_unique<RawClient>(run.port());
            next->send(stream_request);
            if (status_of(next->receive(3s, 64)) == 200) return next;
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    };
    const auto one = hold_a_stream();
    EXPECT_TRUE(one) << "the vanished stream still holds its place";
    const auto two = hold_a_stream();
    EXPECT_TRUE(two) << "the stuck stream still holds its place";
    // The board went on all the while, in fast-forward (a loop that waited on a client would
    // have stood still); how fast is the machine's business, not the test's.
    const double sim = run.on_board([&] { return run.board.seconds(); }) - sim0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    EXPECT_GT(sim, 0.5) << sim << " s simulated in " << wall << " s";
}

TEST(WebPanelServer, MalformedAndOversizedRequestsGetAnErrorReply) {
    vboard::web::ServerLimits limits;
    limits.request_seconds = 3;
    WebPanelRun run(limits);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(run.port()) + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string big_body = R"({"text": ")" + std::string(5000, 'x') + R"("})";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"no such page", "GET /nothing-here HTTP/1.1\r\n" + host + "\r\n", 404},
        {"a path out of the page's folder", "GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
        {"no such button", "POST /api/button/PF9/press HTTP/1.1\r\n" + host + json + "Content-Length: 0\r\n\r\n", 404},
        {"no such time mode", "POST /api/time/backwards HTTP/1.1\r\n" + host + json + "Content-Length: 0\r\n\r\n", 404},
        {"input by GET", "GET /api/console HTTP/1.1\r\n" + host + "\r\n", 404},
        {"nothing to type", "POST /api/console HTTP/1.1\r\n" + host + json + "Content-Length: 12\r\n\r\n{\"text\": \"\"}", 400},
        {"typing that is not JSON", "POST /api/console HTTP/1.1\r\n" + host + json + "Content-Length: 6\r\n\r\nloaddt", 400},
        {"too much to type at once",
         "POST /api/console HTTP/1.1\r\n" + host + json + "Content-Length: " + std::to_string(big_body.size()) + "\r\n\r\n" +
             big_body,
         413},
        {"a body larger than any request may be",
         "POST /api/console HTTP/1.1\r\n" + host + json + "Content-Length: 100000000\r\n\r\n", 413},
        {"an address of 20,000 characters", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
        {"a header of 20,000 characters", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n", 400},
        {"no dump kept", "GET /download/run.vcd HTTP/1.1\r\n" + host + "\r\n", 404},
    };
    for (const Case& c : cases) {
        RawClient client(run.port());
        ASSERT_TRUE(client.connected());
        client.send(c.request);
        const std::string reply = client.receive_response();
        EXPECT_EQ(status_of(reply), c.status) << c.what << ": " << reply.substr(0, 80);
    }

    // A request that stops halfway is dropped after the time-out; others are served meanwhile,
    // before the half one's time is up (a server that waited on it would answer it first).
    RawClient half(run.port());
    half.send("GET / HTTP/1.1\r\nHost:");
    httplib::Client good("127.0.0.1", run.port());
    auto res = good.Get("/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(half.answered()) << "the state was served only once the half request had been dropped";
    EXPECT_EQ(status_of(half.receive(30s)), 408) << "the half request is answered once its time is up";

    // The board ran on all along and the page is still served.
    EXPECT_GT(run.on_board([&] { return run.board.seconds(); }), 0.5);
    res = good.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<canvas id=\"plot\""), std::string::npos);
}

TEST(WebPanelServer, TheRunsEventLogAndDumpDownloadWhileItRuns) {
    WebPanelRun run({}, true);
    httplib::Client client("127.0.0.1", run.port());
    ASSERT_TRUE(client.Post("/api/time/fast", "{}", "application/json"));
    // Until the run is five seconds in (the modem has talked by then), however long that takes.
    for (const auto end = std::chrono::steady_clock::now() + 120s;
         run.on_board([&] { return run.board.seconds(); }) < 5 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);

    auto log = client.Get("/download/events.jsonl");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 200);
    EXPECT_NE(log->get_header_value("Content-Disposition").find("events.jsonl"), std::string::npos);
    std::size_t lines = 0;
    std::set<std::string> types;
    double last_t = 0;
    std::istringstream in(log->body);
    for (std::string line; std::getline(in, line); ++lines) {
        const auto e = nlohmann::json::parse(line);
        types.insert(e["type"].get<std::string>());
        EXPECT_GE(e["t"].get<double>(), last_t) << "in the order of the run";
        last_t = e["t"].get<double>();
    }
    EXPECT_GT(lines, 50u);
    for (const char* t : {"lcd", "seg7", "console_tx", "modem_rx", "modem_tx"}) EXPECT_TRUE(types.count(t)) << t;

    auto dump = client.Get("/download/run.vcd");
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->status, 200);
    EXPECT_NE(dump->body.find("$timescale 1ps $end"), std::string::npos);
    EXPECT_NE(dump->body.find("$enddefinitions"), std::string::npos);
    // Written out up to the moment of the request: value changes a second and more into the run.
    const auto last_stamp = dump->body.rfind("\n#");
    ASSERT_NE(last_stamp, std::string::npos);
    EXPECT_GT(std::stoull(dump->body.substr(last_stamp + 2)), 1'000'000'000'000ull) << "1 s in picoseconds";
    // And it goes on growing, as the run goes on.
    const double then = run.on_board([&] { return run.board.seconds(); });
    for (const auto end = std::chrono::steady_clock::now() + 120s;
         run.on_board([&] { return run.board.seconds(); }) < then + 0.5 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    auto later = client.Get("/download/run.vcd");
    ASSERT_TRUE(later);
    EXPECT_GT(later->body.size(), dump->body.size());
}

TEST(WebPanelServer, AWindowOfTheDumpDownloadsWithTheWiresChosen) {
    WebPanelRun run({}, true);
    httplib::Client client("127.0.0.1", run.port());
    ASSERT_TRUE(client.Post("/api/time/fast", "{}", "application/json"));
    for (const auto end = std::chrono::steady_clock::now() + 120s;
         run.on_board([&] { return run.board.seconds(); }) < 4 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(client.Post("/api/time/pause", "{}", "application/json"));

    auto window = client.Get("/download/run.vcd?from=1.5&to=3.5&wires=PB0,uart0_tx");
    ASSERT_TRUE(window);
    ASSERT_EQ(window->status, 200) << window->body;
    EXPECT_NE(window->get_header_value("Content-Disposition").find("window.vcd"), std::string::npos);
    const auto part = vboard::testing::read_vcd(window->body);
    EXPECT_EQ(part.signals.size(), 2u) << "only the wires chosen";
    // The whole dump, as the loop has written it, for comparison.
    const auto whole = vboard::testing::read_vcd(run.on_board([&] {
        run.tools->flush();
        std::ifstream in(run.dump_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }));
    constexpr std::uint64_t from = 1'500'000'000'000, to = 3'500'000'000'000;
    for (const auto& [mine, theirs] : {std::pair{"board.PB0", "pins.PB0"}, std::pair{"board.uart0_tx", "uart0.uart0_tx"}}) {
        SCOPED_TRACE(mine);
        ASSERT_TRUE(part.signals.count(mine));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
        std::uint64_t at_from = 0;
        for (const auto& [t, v] : whole.signals.at(theirs)) {
            if (t <= from) at_from = v;
            else if (t <= to) expected.emplace_back(t, v);
        }
        const auto& got = part.signals.at(mine);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), std::make_pair(from, at_from)) << "the value at the window's start";
        EXPECT_EQ(std::vector(got.begin() + 1, got.end()), expected);
        EXPECT_GT(expected.size(), 10u);
    }
    for (const char* bad : {"/download/run.vcd?from=2&to=1&wires=PB0", "/download/run.vcd?from=0&to=1",
                            "/download/run.vcd?from=0&to=1&wires=NOPE", "/download/run.vcd?from=0&to=100&wires=PB0"}) {
        const auto res = client.Get(bad);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << bad << ": " << res->body;
    }
}

// One raw request and the status of its answer.
int status_for(int port, const std::string& request) {
    RawClient client(port);
    client.send(request);
    return status_of(client.receive_response());
}

std::string post_request(int port, const std::string& path, const std::string& body, const std::string& headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(WebPanelServer, AForeignHostOrOriginIsRefusedAndChangesNothing) {
    WebPanelRun run({}, true);
    const int port = run.port();
    const std::string p = std::to_string(port);
    const std::string json = "Content-Type: application/json\r\n";
    const std::string typed = R"({"text": "loaddt\r"})";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case refused[] = {
        {"another site's name (DNS rebinding)", "GET / HTTP/1.1\r\nHost: rebind.example:" + p + "\r\n\r\n", 403},
        {"the state under another name", "GET /api/state HTTP/1.1\r\nHost: rebind.example:" + p + "\r\n\r\n", 403},
        {"the dump under another name", "GET /download/run.vcd HTTP/1.1\r\nHost: rebind.example:" + p + "\r\n\r\n", 403},
        {"another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port == 1 ? 2 : port - 1) + "\r\n\r\n", 403},
        {"no Host at all", "GET / HTTP/1.0\r\n\r\n", 403},
        {"typing from another site's page",
         post_request(port, "/api/console", typed, json + "Origin: http://attacker.example\r\n"), 403},
        {"typing as a form or plain text (no pre-flight)", post_request(port, "/api/console", typed, "Content-Type: text/plain\r\n"),
         415},
        {"typing with no type", post_request(port, "/api/console", typed, ""), 415},
        {"a button from another site's page",
         post_request(port, "/api/button/PF4/tap", "{}", json + "Origin: http://attacker.example\r\n"), 403},
        {"time from a page of another port",
         post_request(port, "/api/time/fast", "{}", json + "Origin: http://127.0.0.1:1\r\n"), 403},
    };
    for (const Case& c : refused) EXPECT_EQ(status_for(port, c.request), c.status) << c.what;

    // Nothing of it reached the board: no detergent, and time still runs in real time.
    StreamReader page(port);
    ASSERT_TRUE(page.wait_for([](const nlohmann::json& s) { return s["sim_seconds"].get<double>() > 1.0; }));
    EXPECT_EQ(run.on_board([&] { return run.board.read_u32("state", 16); }), 0u);
    EXPECT_FALSE(page.latest()["fast_forward"].get<bool>());

    // The same from the page itself, by its own names, is taken.
    const Case taken[] = {
        {"the page by its address", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200},
        {"the page as localhost", "GET / HTTP/1.1\r\nHost: LocalHost:" + p + "\r\n\r\n", 200},
        {"the dump, to this machine", "GET /download/run.vcd HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200},
        {"typing from the page", post_request(port, "/api/console", typed, json + "Origin: http://127.0.0.1:" + p + "\r\n"), 200},
    };
    for (const Case& c : taken) EXPECT_EQ(status_for(port, c.request), c.status) << c.what;
    EXPECT_TRUE(page.wait_for([](const nlohmann::json& s) { return s["status"]["detergent"] == "1"; })) << page.latest().dump();
}

TEST(WebPanelServer, FortySlowConnectionsLeaveThePageWorking) {
    vboard::web::ServerLimits limits;
    limits.request_seconds = 2;
    limits.idle_seconds = 2;
    WebPanelRun run(limits);
    const int port = run.port();
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

    // Forty connections from the page's own address, each sending its request a byte at a time,
    // four bytes a second, and opened again whenever the server drops it.
    std::atomic<bool> done{false};
    std::atomic<int> dropped_each{0};
    std::thread slow([&] {
        struct Slow {
            std::unique_ptr<RawClient> client;
            std::size_t sent = 0;
            bool dropped = false;
        };
        std::vector<Slow> all(40);
        while (!done) {
            for (Slow& s : all) {
                if (s.client && s.client->answered()) {
                    if (!s.dropped) ++dropped_each;
                    s.dropped = true;
                    s.client.reset();
                }
                if (!s.client) {
                    s.client = std::make_unique<RawClient>(port);
                    s.sent = 0;
                }
                if (s.sent + 1 < request.size()) s.client->send(request.substr(s.sent++, 1));  // never the last byte
            }
            std::this_thread::sleep_for(250ms);
        }
    });
    std::this_thread::sleep_for(1s);

    // Meanwhile a page watches and types, and its files and downloads come as usual.
    StreamReader page(port);
    httplib::Client typist("127.0.0.1", port);
    EXPECT_TRUE(page.wait_for([](const nlohmann::json& s) { return s["sim_seconds"].get<double>() > 1.0; }));
    // One line at a time, each taken before the next (the controller's console reads one at once).
    const std::pair<const char*, std::pair<const char*, const char*>> lines[] = {
        {R"({"text": "loaddt\r"})", {"detergent", "1"}}, {R"({"text": "door close\r"})", {"door", "Close"}}};
    for (const auto& [line, shows] : lines) {
        const auto res = typist.Post("/api/console", line, "application/json");
        ASSERT_TRUE(res) << "typing was not answered";
        EXPECT_EQ(res->status, 200);
        const auto [field, value] = shows;
        EXPECT_TRUE(page.wait_for([&](const nlohmann::json& s) { return s["status"][field] == value; })) << page.latest().dump();
    }
    for (const char* path : {"/", "/app.js", "/api/state", "/download/events.jsonl"}) {
        const auto res = typist.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
    }
    // Each of the slow ones is dropped, by its deadline or to make room.
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         dropped_each < 40 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(100ms);
    done = true;
    slow.join();
    EXPECT_EQ(dropped_each.load(), 40) << "each slow connection was dropped at least once";

    // Whether a flooded connection meets its deadline before it is made room for depends on how the
    // host schedules the threads; a lone slow request, with the flood gone, always meets it.
    RawClient lone(port);
    lone.send(request.substr(0, request.size() / 2));
    EXPECT_EQ(status_of(lone.receive(10s)), 408) << "a request that takes too long is answered 408 and dropped";
}

TEST(WebPanelServer, ListensOnlyOnTheAddressGiven) {
    WebPanelRun run;  // 127.0.0.1
    EXPECT_TRUE(RawClient(run.port(), "127.0.0.1").connected());
    EXPECT_FALSE(RawClient(run.port(), "127.0.0.2").connected()) << "another loopback address of this machine";
}

}  // namespace
}  // namespace sudora_test
