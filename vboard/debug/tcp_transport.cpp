#include "debug/tcp_transport.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "debug/gdb_packet.hpp"

namespace vboard::gdb {

namespace {

// poll() that retries after a signal with the time that is left.
int poll_for(pollfd* fds, nfds_t n, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int left = timeout_ms;
        if (timeout_ms > 0)
            left = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
        const int r = ::poll(fds, n, left);
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

TcpListener::TcpListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("gdb server: socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("gdb server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
}

int TcpListener::accept_one(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll_for(&p, 1, timeout_ms) <= 0) return -1;
    for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            const int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return c;
        }
        if (errno != EINTR) return -1;
    }
}

bool TcpListener::refuse_waiting(std::string_view why) {
    const int c = accept_one(0);
    if (c < 0) return false;
    // GDB opens with an ack and qSupported; the answer may go out before they arrive. It
    // reports "E.text" as a failure reply with the text, then finds the connection closed.
    const std::string answer = "+" + frame("E." + std::string(why));
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    // Read what the debugger still sends until it closes, so that closing our end does not
    // reset the connection before it has read the answer. Bounded: a client that never closes
    // costs at most half a second.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char sink[512];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{c, POLLIN, 0};
        if (poll_for(&p, 1, 50) <= 0) continue;
        if (::recv(c, sink, sizeof sink, 0) <= 0) break;
    }
    ::close(c);
    return true;
}

TcpTransport::~TcpTransport() {
    if (fd_ >= 0) ::close(fd_);
}

int TcpTransport::read(std::uint8_t* buf, std::size_t n, int timeout_ms) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {listener_ != nullptr ? listener_->fd() : -1, POLLIN, 0}};
    for (;;) {
        const int r = poll_for(p, listener_ != nullptr ? 2 : 1, timeout_ms);
        if (r < 0) return -1;
        if (r == 0) return 0;
        if (listener_ != nullptr && (p[1].revents & POLLIN) != 0) {
            if (listener_->refuse_waiting(kBusy) && on_refused_) on_refused_();
            if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                if (timeout_ms == 0) return 0;
                continue;  // the time spent refusing is small beside a debugger's wait
            }
        }
        ssize_t got;
        do got = ::recv(fd_, buf, n, 0);
        while (got < 0 && errno == EINTR);
        return got <= 0 ? -1 : static_cast<int>(got);
    }
}

bool TcpTransport::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

}  // namespace vboard::gdb
