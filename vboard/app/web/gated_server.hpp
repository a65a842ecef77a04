// cpp-httplib's server with its connections behind a ConnectionGate: the library accepts, the
// gate holds each connection until its request is in, and only then does a worker of our own
// pool parse it and answer. A kept-alive connection goes back to the gate between requests, so
// the workers are busy only while there is a request to answer or a stream to feed.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>

#include "web/connection_gate.hpp"

namespace vboard::web {

class GatedServer : public httplib::Server {
public:
    // `threads` workers answer requests; a write that waits `write_timeout_ms` for a client that
    // does not read ends its response.
    GatedServer(GateLimits gate, std::size_t threads, int write_timeout_ms);
    ~GatedServer() override;
    GatedServer(const GatedServer&) = delete;
    GatedServer& operator=(const GatedServer&) = delete;

    // After stop(): closes the waiting connections and waits for the requests being answered.
    void finish();

private:
    bool process_and_close_socket(socket_t sock) override;
    void serve(std::unique_ptr<Connection> c);

    int write_timeout_ms_;
    std::atomic<bool> finishing_{false};
    std::unique_ptr<httplib::ThreadPool> workers_;
    bool workers_done_ = false;
    ConnectionGate gate_;
};

}  // namespace vboard::web
