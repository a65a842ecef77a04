// Where the web server's connections wait for a whole request before a worker thread sees them.
// One thread watches every waiting connection (epoll) and reads what arrives; a connection goes
// to a worker only once its request's head, and its body when it states a length, are in. So a
// client that sends a byte a second, or connects and says nothing, costs a file descriptor and a
// few bytes, never a worker: it is dropped when its request is not in within the deadline, or
// when it has been idle too long. After a response a kept-alive connection comes back here to
// wait for its next request.
//
// Connections from one address are capped: a new one over the cap pushes out that address's
// oldest connection still waiting (a half-sent request or an idle keep-alive, which a browser
// simply opens again), or, when all of them are being served, is refused with 503.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vboard::web {

struct GateLimits {
    int request_ms = 5000;                // a request's head and body arrive within this of its first byte
    int idle_ms = 5000;                   // a connection without a request for this long is closed
    std::size_t per_address = 32;         // connections from one address, waiting and served
    std::size_t waiting_max = 1024;       // connections waiting at once; over it the oldest goes
    std::size_t head_max = 16 * 1024;     // more without the head's end: the server refuses it
    std::size_t body_max = 64 * 1024;     // a larger stated body goes on at once to be refused
};

// The connections from each address; shared with the connections, which may outlive the gate.
class AddressCounts {
public:
    std::size_t add(const std::string& address);  // the count after adding
    void remove(const std::string& address);
    std::size_t count(const std::string& address);

private:
    std::mutex mutex_;
    std::map<std::string, std::size_t> counts_;
};

// One client connection and the bytes read from it that no request has used yet.
class Connection {
public:
    Connection(int fd, std::string address, int port, std::shared_ptr<AddressCounts> counts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    // Bytes not yet used, and taking them.
    std::size_t buffered() const { return buffer_.size() - used_; }
    std::size_t take(char* out, std::size_t max);
    // Reads what the socket has now (it does not block); false on end of stream or an error.
    bool read_available();
    // Whether the buffered bytes hold a whole request (or so much that waiting is pointless).
    bool holds_request(const GateLimits& limits) const;
    // Best effort: a short answer when the connection is dropped, without waiting.
    void say(const std::string& status_line, const std::string& reason);

private:
    int fd_;
    std::string address_;
    int port_;
    std::shared_ptr<AddressCounts> counts_;
    std::string buffer_;
    std::size_t used_ = 0;
};

class ConnectionGate {
public:
    // `serve` takes a connection that holds a request; it runs on the gate's thread and should
    // only hand the connection on (to a worker pool).
    using Serve = std::function<void(std::unique_ptr<Connection>)>;
    ConnectionGate(GateLimits limits, Serve serve);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // A newly accepted socket (any thread); the gate owns it from here.
    void admit(int fd);
    // A connection whose response is done, to wait for its next request (any thread).
    void readmit(std::unique_ptr<Connection> c);
    // Closes every waiting connection and takes no more; idempotent.
    void stop();

    const GateLimits& limits() const { return limits_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        std::unique_ptr<Connection> connection;
        Clock::time_point since;     // when it started waiting (the oldest goes first)
        Clock::time_point deadline;  // idle or request deadline
        bool request_started = false;
    };
    void run();
    void take_new();
    void watch(std::unique_ptr<Connection> c);
    void on_readable(int fd);
    void drop(int fd, const char* status_line, const std::string& reason);
    void evict_oldest(const std::string* address);
    void expire(Clock::time_point now);
    int next_timeout_ms(Clock::time_point now) const;

    GateLimits limits_;
    Serve serve_;
    std::shared_ptr<AddressCounts> counts_ = std::make_shared<AddressCounts>();
    int epoll_ = -1;
    int wake_ = -1;  // an eventfd: new connections to take, or stop
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<int> new_fds_;
    std::vector<std::unique_ptr<Connection>> returned_;
    std::map<int, Waiting> waiting_;  // the gate thread's own
    std::thread thread_;
};

}  // namespace vboard::web
