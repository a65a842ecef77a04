/*
 * Runs cpp-httplib's request handling on connections that a gate has filled. An accepted socket
 * goes to the gate, whose thread queues the connection for workers_ once a request is in; serve
 * then lets the library read and answer through a GateStream, and either returns the connection to
 * the gate or lets it close. Shutting down follows the same direction: the gate first, then the
 * workers it feeds.
 */
#include "web/gated_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace vboard::web {

namespace {

using Clock = std::chrono::steady_clock;

bool wait_for(int fd, short what, int timeout_ms) {
    pollfd p{fd, what, 0};
    for (;;) {
        // A negative timeout would make poll wait without end; a deadline already past must
        // instead give one immediate check.
        const int n = ::poll(&p, 1, std::max(0, timeout_ms));
        if (n < 0 && errno == EINTR) continue;
        // A hang-up or error counts as ready, so that the recv or send that follows reports it.
        return n > 0 && (p.revents & (what | POLLHUP | POLLERR));
    }
}

// One request's reading and its response's writing on a gated connection: the bytes the gate
// read first, then the socket, reading within the request's deadline.
class GateStream final : public httplib::Stream {
public:
    GateStream(Connection& c, Clock::time_point read_deadline, int write_timeout_ms)
        : c_(c), read_deadline_(read_deadline), write_timeout_ms_(write_timeout_ms) {}

    bool is_readable() const override { return c_.buffered() > 0 || wait_for(c_.fd(), POLLIN, read_left_ms()); }
    bool is_writable() const override { return wait_for(c_.fd(), POLLOUT, write_timeout_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        // The gate's bytes came first on the wire, so they are used up before the socket is read.
        if (c_.buffered() > 0) return static_cast<ssize_t>(c_.take(ptr, size));
        for (;;) {
            if (!wait_for(c_.fd(), POLLIN, read_left_ms())) return -1;
            const ssize_t n = ::recv(c_.fd(), ptr, size, MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return n;
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(c_.fd(), ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // The timeout starts afresh at each wait, so it limits a stall and not the length
                // of the whole response.
                if (!wait_for(c_.fd(), POLLOUT, write_timeout_ms_)) return -1;
            } else {
                return -1;
            }
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.address();
        port = c_.port();
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }
    socket_t socket() const override { return c_.fd(); }

private:
    int read_left_ms() const {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(read_deadline_ - Clock::now()).count());
    }
    Connection& c_;
    Clock::time_point read_deadline_;
    int write_timeout_ms_;
};

}  // namespace

// workers_ is declared before gate_ and so exists when the gate's thread starts, which may queue
// work at once.
GatedServer::GatedServer(GateLimits gate, std::size_t threads, int write_timeout_ms)
    : write_timeout_ms_(write_timeout_ms),
      workers_(std::make_unique<httplib::ThreadPool>(threads)),
      gate_(gate, [this](std::unique_ptr<Connection> c) {
          // The library's queue takes a std::function, which must be copyable; a unique_ptr
          // captured directly is not, hence the shared holder.
          auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(c));
          workers_->enqueue([this, held] { serve(std::move(*held)); });
      }) {
    // The library's own threads only hand accepted sockets to the gate.
    new_task_queue = [] { return new httplib::ThreadPool(2); };
}

GatedServer::~GatedServer() { finish(); }

bool GatedServer::process_and_close_socket(socket_t sock) {
    gate_.admit(sock);
    return true;
}

void GatedServer::serve(std::unique_ptr<Connection> c) {
    // The deadline is counted from the moment a worker starts, not from the request's first byte.
    GateStream stream(*c, Clock::now() + std::chrono::milliseconds(gate_.limits().request_ms), write_timeout_ms_);
    bool closed = false;
    const bool ok = process_request(stream, finishing_, closed, nullptr);
    // Unless it is readmitted, the connection is closed when c goes out of scope.
    if (ok && !closed && !finishing_) gate_.readmit(std::move(c));
}

void GatedServer::finish() {
    // Set before anything stops, so that requests finishing now do not go back to the gate.
    finishing_ = true;
    gate_.stop();
    if (!workers_done_) {
        workers_done_ = true;
        // Comes after the gate's stop, when nothing can queue more work; it waits for the worker
        // threads to end.
        workers_->shutdown();
    }
}

}  // namespace vboard::web
