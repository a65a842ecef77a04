/*
 * Holds client sockets on one epoll thread until their buffered bytes form a request, then passes
 * them to the serve callback. Other threads only append to new_fds_ or returned_ under the mutex
 * and write to the eventfd; the gate's thread swaps those lists out and works on waiting_ without
 * a lock. A Connection has one owner at a time: a list, the waiting map or whoever serve gave it
 * to. Destroying it closes the socket and lowers its address's count, which is how eviction makes
 * room.
 */
#include "web/connection_gate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace vboard::web {

std::size_t AddressCounts::add(const std::string& address) {
    std::lock_guard lock(mutex_);
    return ++counts_[address];
}

std::size_t AddressCounts::count(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(address);
    return it == counts_.end() ? 0 : it->second;
}

void AddressCounts::remove(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(address);
    if (it == counts_.end()) return;
    // An entry goes when its count reaches zero, so the map does not grow with addresses that have
    // no connection left.
    if (--it->second == 0) counts_.erase(it);
}

Connection::Connection(int fd, std::string address, int port, std::shared_ptr<AddressCounts> counts)
    : fd_(fd), address_(std::move(address)), port_(port), counts_(std::move(counts)) {
    // With null counts the connection is not counted, and the destructor then lowers nothing.
    if (counts_) counts_->add(address_);
}

Connection::~Connection() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (counts_) counts_->remove(address_);
}

std::size_t Connection::take(char* out, std::size_t max) {
    const std::size_t n = std::min(max, buffered());
    std::memcpy(out, buffer_.data() + used_, n);
    // Taken bytes stay in buffer_ and used_ moves past them. Of 100 bytes, a take of 60 leaves
    // used_ at 60; the next returns the other 40 and resets both.
    used_ += n;
    if (used_ == buffer_.size()) {
        buffer_.clear();
        used_ = 0;
    }
    return n;
}

bool Connection::read_available() {
    // The used front goes first, so the size limit below counts unused bytes alone.
    if (used_ > 0) {
        buffer_.erase(0, used_);
        used_ = 0;
    }
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            // Far more than any request the server takes: it will be refused anyway.
            if (buffer_.size() > (std::size_t{1} << 20)) return true;
            continue;
        }
        // Bytes appended before the end of the stream stay buffered, and the caller looks at them
        // before it closes.
        if (n == 0) return false;
        // The socket is empty for now but still open. After EINTR bytes may remain; epoll is
        // level-triggered here and reports them again.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

bool Connection::holds_request(const GateLimits& limits) const {
    const std::string_view b(buffer_.data() + used_, buffered());
    const auto end = b.find("\r\n\r\n");
    // A head without its end counts as a request only past head_max, so that it moves on instead
    // of waiting longer.
    if (end == std::string_view::npos) return b.size() > limits.head_max;
    // The head is in: the body too, when it states a length the server would take.
    std::string head(b.substr(0, end + 2));
    // Header names are case-insensitive, so the searches below run on a lower-case copy.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("\r\ntransfer-encoding:") != std::string::npos) return true;  // read by the worker, in time
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return true;
    // 17 is the length of "\r\ncontent-length:", so this is the first character after the colon.
    std::size_t from = at + 17;
    while (from < head.size() && head[from] == ' ') ++from;
    std::size_t length = 0;
    const auto [p, ec] = std::from_chars(head.data() + from, head.data() + head.size(), length);
    if (ec != std::errc{} || length > limits.body_max) return true;  // the worker refuses it
    // With the blank line found at 100 and a stated length of 20, 124 bytes must be there. Lengths
    // over body_max have already returned, which keeps this sum small.
    return b.size() >= end + 4 + length;
}

void Connection::say(const std::string& status_line, const std::string& reason) {
    const std::string body = reason + "\n";
    const std::string text = "HTTP/1.1 " + status_line + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\nRetry-After: 1\r\n\r\n" + body;
    // MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE, which by default ends the
    // process. The result is ignored because the callers close the connection next.
    [[maybe_unused]] const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

ConnectionGate::ConnectionGate(GateLimits limits, Serve serve) : limits_(limits), serve_(std::move(serve)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    // Started last: run uses the epoll and wake descriptors at once.
    thread_ = std::thread([this] { run(); });
}

ConnectionGate::~ConnectionGate() {
    stop();
    ::close(wake_);
    ::close(epoll_);
}

void ConnectionGate::admit(int fd) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            new_fds_.push_back(fd);
            // -1 marks the socket as handed over; one still held after the lock came too late and
            // is closed below.
            fd = -1;
        }
    }
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void ConnectionGate::readmit(std::unique_ptr<Connection> c) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;  // closed here
        returned_.push_back(std::move(c));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

// Must not be called from the serve callback: that runs on the gate's thread, which cannot join
// itself.
void ConnectionGate::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    // The map has no lock, so it is cleared only once the thread has ended.
    waiting_.clear();
    std::lock_guard lock(mutex_);
    // Raw descriptors have no owner to close them, unlike the connections in returned_.
    for (int fd : new_fds_) ::close(fd);
    new_fds_.clear();
    returned_.clear();
}

void ConnectionGate::run() {
    epoll_event events[64];
    for (;;) {
        // If the wait fails with -1, the event loop below runs zero times and the deadlines are
        // still checked.
        const int n = ::epoll_wait(epoll_, events, 64, next_timeout_ms(Clock::now()));
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == wake_) {
                std::uint64_t count;
                // Resets the counter before the lists are taken: a socket added after the swap
                // makes the eventfd readable again and is found in the next round.
                [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
                take_new();
            } else {
                on_readable(events[i].data.fd);
            }
        }
        expire(Clock::now());
    }
}

void ConnectionGate::take_new() {
    std::vector<int> fds;
    std::vector<std::unique_ptr<Connection>> back;
    {
        std::lock_guard lock(mutex_);
        // Swapping keeps the lock short; the system calls below run without it.
        fds.swap(new_fds_);
        back.swap(returned_);
    }
    // Returned connections go first, so that those still idle can be evicted in favour of the new
    // sockets below.
    for (auto& c : back) watch(std::move(c));
    for (int fd : fds) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        char text[INET6_ADDRSTRLEN] = {};
        int port = 0;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            if (peer.ss_family == AF_INET) {
                const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
                ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
                port = ntohs(a->sin_port);
            } else if (peer.ss_family == AF_INET6) {
                const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
                ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
                port = ntohs(a->sin6_port);
            }
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Stays empty when the peer's address cannot be read; such connections share one cap under
        // the empty name.
        const std::string address = text;
        // With a cap of 32 and 32 counted, evicting a waiting one leaves 31 and the new one gets
        // in. If all 32 are being served, nothing is evicted and the count stays at 32.
        if (counts_->count(address) >= limits_.per_address) {
            evict_oldest(&address);
            // Every other connection of this address is being served: this one cannot wait.
            if (counts_->count(address) >= limits_.per_address) {
                // Passed without counts: it was never added, so closing it must not lower the
                // count of the others.
                Connection refused(fd, address, port, nullptr);
                refused.say("503 Service Unavailable", "503 too many connections from " + address);
                continue;
            }
        }
        if (waiting_.size() >= limits_.waiting_max) evict_oldest(nullptr);
        watch(std::make_unique<Connection>(fd, address, port, counts_));
    }
}

void ConnectionGate::watch(std::unique_ptr<Connection> c) {
    const int fd = c->fd();
    const auto now = Clock::now();
    // The age starts anew at each return to the gate, so the oldest is the one waiting longest,
    // not the one accepted first.
    Waiting w{std::move(c), now, now + std::chrono::milliseconds(limits_.idle_ms), false};
    if (w.connection->buffered() > 0) {
        // A pipelined request came with the last one.
        w.request_started = true;
        w.deadline = now + std::chrono::milliseconds(limits_.request_ms);
        // Served without going through epoll, which would not report bytes that have already been
        // read.
        if (w.connection->holds_request(limits_)) return serve_(std::move(w.connection));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return;  // closed with w
    waiting_.emplace(fd, std::move(w));
}

void ConnectionGate::on_readable(int fd) {
    const auto it = waiting_.find(fd);
    // An earlier event of the same batch may have evicted this connection, so a missing entry is
    // normal.
    if (it == waiting_.end()) return;
    Waiting& w = it->second;
    const bool open = w.connection->read_available();
    if (w.connection->buffered() > 0 && !w.request_started) {
        // Set once, at the first byte: later bytes do not move the deadline, however slowly they
        // come.
        w.request_started = true;
        w.deadline = Clock::now() + std::chrono::milliseconds(limits_.request_ms);
    }
    // Tested before the end of the stream, so a client that sends a whole request and then closes
    // its sending side is still served.
    if (w.connection->buffered() > 0 && w.connection->holds_request(limits_)) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        // Out of epoll and the map before serve is called: after that another thread may close the
        // descriptor, and its number can be used again.
        std::unique_ptr<Connection> c = std::move(w.connection);
        waiting_.erase(it);
        serve_(std::move(c));
        return;
    }
    if (!open) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        waiting_.erase(it);
    }
}

void ConnectionGate::drop(int fd, const char* status_line, const std::string& reason) {
    const auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    // The answer goes out before the erase, which destroys the connection. A null status closes it
    // without a word.
    if (status_line) it->second.connection->say(status_line, reason);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    waiting_.erase(it);
}

// Scans the whole map, limited to one address when that is given and to none when it is null.
void ConnectionGate::evict_oldest(const std::string* address) {
    auto oldest = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (address && it->second.connection->address() != *address) continue;
        if (oldest == waiting_.end() || it->second.since < oldest->second.since) oldest = it;
    }
    if (oldest == waiting_.end()) return;
    // An idle keep-alive goes quietly (the browser opens another); a half-sent request is told.
    const bool started = oldest->second.request_started;
    drop(oldest->first, started ? "503 Service Unavailable" : nullptr, "503 too many connections from " +
                                                                            oldest->second.connection->address());
}

void ConnectionGate::expire(Clock::time_point now) {
    // Collected first, because drop erases from the map this loop walks.
    std::vector<std::pair<int, bool>> due;
    for (const auto& [fd, w] : waiting_)
        if (w.deadline <= now) due.emplace_back(fd, w.request_started);
    for (const auto& [fd, started] : due)
        drop(fd, started ? "408 Request Timeout" : nullptr,
             "408 the request did not arrive within " + std::to_string(limits_.request_ms) + " ms");
}

int ConnectionGate::next_timeout_ms(Clock::time_point now) const {
    auto next = now + std::chrono::milliseconds(1000);
    for (const auto& [fd, w] : waiting_) next = std::min(next, w.deadline);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // The cast cuts fractions, so 250.7 ms left gives 251 and a deadline already past gives 1.
    // Without the added 1, a remainder under a millisecond would make the loop spin.
    return static_cast<int>(std::max<long long>(0, ms) + 1);
}

}  // namespace vboard::web
