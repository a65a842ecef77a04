// The web front panel's HTTP server (cpp-httplib behind a ConnectionGate): the page and its
// script, the state as a stream of server-sent events, the page's inputs, and the run's event log
// and value-change dump for download. It listens on the one address it is given, answers only
// what its RequestPolicy lets through, and talks to the board's loop only through a WebChannel.
#pragma once

#include <fstream>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/request_policy.hpp"
#include "web/web_channel.hpp"

namespace vboard::web {

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::string url(int bound_port) const;
};

// "PORT", "ADDR:PORT" or "[IPv6]:PORT". Returns nullopt and sets `error` when malformed.
std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string& error);

struct ServerLimits {
    std::size_t max_streams = 16;           // browsers watching at once; more get 503
    std::size_t threads = 32;               // the streams and every other request share these
    std::size_t max_body_bytes = 64 * 1024; // a larger request gets 413
    int io_timeout_seconds = 5;             // a client that does not read what it is sent is dropped
    int request_seconds = 5;                // a request's head and body arrive within this, or 408
    int idle_seconds = 5;                   // a connection without a request for this long is closed
    std::size_t per_address = 32;           // connections from one address (see ConnectionGate)
    int keepalive_ms = 1000;                // a stream with nothing new sends a comment this often
    std::size_t send_buffer_bytes = 256 * 1024;  // what the system holds for a client not reading
};

// The value-change dump offered for download: its file, and what writes out the part that is
// final (run on the board's loop, as a command).
struct DumpFile {
    std::string path;  // empty: the run keeps none
    std::function<void()> flush;
};

// The size of `file` up to the end of its last whole line. The board goes on writing the dump
// after it was flushed for a download, and its stream's buffer reaches the file at any byte, so
// the file can end in the middle of a line that the next write completes.
std::size_t whole_lines(std::ifstream& file);

class GatedServer;

class WebServer {
public:
    // `images`: the names of the images a page may ask the board to load instead.
    WebServer(WebChannel& channel, DumpFile dump, ServerLimits limits = {}, AccessOptions access = {},
              std::vector<std::string> images = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds to the address and serves from a thread of its own. False, with `error`, when the
    // address cannot be bound.
    bool start(const ListenAddress& address, std::string& error);
    int port() const { return port_; }
    // Tells this run from another on the same address (a page offers to reconnect to a new one).
    const std::string& run_id() const { return run_id_; }
    // Browsers watching now (one stream each, shared by a browser's tabs).
    std::size_t viewers() const { return streams_; }
    // Where a user opens the page (after start()), this machine's address first.
    std::vector<std::string> page_addresses() const;
    // What the streams tell the pages when the run ends; `restart`: a new run follows at once on
    // this address, and the pages go on to it without asking.
    void announce_end(std::string reason, bool restart);
    // Ends the streams and stops listening; idempotent.
    void stop();

private:
    void add_routes();

    WebChannel& channel_;
    DumpFile dump_;
    ServerLimits limits_;
    AccessOptions access_;
    std::optional<RequestPolicy> policy_;  // set by start(), once the port is known
    std::unique_ptr<GatedServer> server_;
    std::thread thread_;
    std::atomic<std::size_t> streams_{0};
    std::atomic<int> last_viewer_{0};
    std::string run_id_;
    std::vector<std::string> images_;
    mutable std::mutex end_mutex_;
    std::string end_reason_ = "the program has ended";
    bool end_restart_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> listener_done_{false};
    int port_ = 0;
};

}  // namespace vboard::web
