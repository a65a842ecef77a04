// A TCP listener on 127.0.0.1 and the one accepted connection, as a gdb::Transport. The
// debugger is never reachable from another machine.
#pragma once

#include <cstdint>
#include <string>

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
    // Waits for one debugger to connect; returns its socket (owned by the caller), -1 on error.
    int accept_one();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class TcpTransport : public Transport {
public:
    explicit TcpTransport(int fd) : fd_(fd) {}
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    int read(std::uint8_t* buf, std::size_t n, int timeout_ms) override;
    bool write(std::string_view bytes) override;

private:
    int fd_;
};

}  // namespace vboard::gdb
