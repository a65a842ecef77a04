// A TCP listener on 127.0.0.1 and the accepted connection, as a gdb::Transport. The debugger is
// never reachable from another machine. One debugger at a time: while a connection is being
// served, a second one is answered at once with an error that says why, and closed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "debug/gdb_transport.hpp"

namespace vboard::gdb {

class TcpListener {
public:
    // Binds 127.0.0.1:`port` (0 picks a free port; see port()). Throws std::runtime_error with
    // the reason when the port cannot be bound.
    explicit TcpListener(std::uint16_t port);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // Waits at most `timeout_ms` (negative: without limit) for a debugger to connect; returns
    // its socket (owned by the caller), or -1 when none came or on error.
    int accept_one(int timeout_ms = -1);
    // Accepts a waiting connection and refuses it: answers its first packet with the error
    // "E.`why`" (GDB shows the text) and closes it. False when none was waiting.
    bool refuse_waiting(std::string_view why);

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class TcpTransport : public Transport {
public:
    // With `listener`, debuggers that connect while this one is served are refused, and
    // `on_refused` is told of each.
    explicit TcpTransport(int fd, TcpListener* listener = nullptr, std::function<void()> on_refused = {})
        : fd_(fd), listener_(listener), on_refused_(std::move(on_refused)) {}
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    int read(std::uint8_t* buf, std::size_t n, int timeout_ms) override;
    bool write(std::string_view bytes) override;

    // The answer a refused debugger gets.
    static constexpr std::string_view kBusy =
        "another debugger is attached to this board; detach it first (one debugger at a time)";

private:
    int fd_;
    TcpListener* listener_;
    std::function<void()> on_refused_;
};

}  // namespace vboard::gdb
