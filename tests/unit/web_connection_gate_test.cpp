// When the web server's gate hands a connection on: only once its request's head, and its body
// when it states a length the server takes, are in; at once when waiting could only end in a
// refusal (a head too long, a body too large, a chunked body the worker reads in time).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "web/connection_gate.hpp"

namespace vboard::web {
namespace {

// A connection whose peer has sent `bytes`.
bool holds(const std::string& bytes, const GateLimits& limits = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(::send(fds[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    Connection c(fds[0], "peer", 0, nullptr);
    EXPECT_TRUE(c.read_available());
    ::close(fds[1]);
    return c.holds_request(limits);
}

TEST(WebConnectionGate, HandsOnAConnectionOnlyWithAWholeRequest) {
    GateLimits small;
    small.head_max = 64;
    small.body_max = 10;
    struct Case {
        const char* what;
        std::string bytes;
        bool whole;
    };
    const Case cases[] = {
        {"a head without its end", "GET / HTTP/1.1\r\nHost: x\r\n", false},
        {"half a request line", "GET /api/st", false},
        {"a whole head", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"a head and its whole body", "POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", true},
        {"a head and part of its body", "POST /a HTTP/1.1\r\nContent-Length: 4\r\n\r\nab", false},
        {"the length in another case", "POST /a HTTP/1.1\r\ncontent-LENGTH:4\r\n\r\nab", false},
        {"a body larger than taken: refused at once", "POST /a HTTP/1.1\r\nContent-Length: 11\r\n\r\n", true},
        {"a length that is no number: refused at once", "POST /a HTTP/1.1\r\nContent-Length: x\r\n\r\n", true},
        {"a chunked body: read by the worker within the deadline", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"a head longer than any taken: refused at once", "GET /" + std::string(100, 'a'), true},
    };
    for (const Case& c : cases) EXPECT_EQ(holds(c.bytes, small), c.whole) << c.what;
}

TEST(WebConnectionGate, CountsConnectionsPerAddressUntilTheyClose) {
    auto counts = std::make_shared<AddressCounts>();
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    {
        Connection one(a[0], "10.0.0.1", 1, counts);
        Connection two(b[0], "10.0.0.1", 2, counts);
        EXPECT_EQ(counts->count("10.0.0.1"), 2u);
        EXPECT_EQ(counts->count("10.0.0.2"), 0u);
    }
    EXPECT_EQ(counts->count("10.0.0.1"), 0u) << "closed with the connection";
    ::close(a[1]);
    ::close(b[1]);
}

}  // namespace
}  // namespace vboard::web
