// UART0 on a pseudo-terminal: bytes pass unchanged both ways, as a serial line would carry them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "panel/pty_console.hpp"

namespace vboard::panel {
namespace {

TEST(PtyConsole, CarriesBytesUnchangedBothWays) {
    PtyConsole pty;
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminals here: " << pty.error();
    ASSERT_EQ(pty.path().rfind("/dev/pts/", 0), 0u) << pty.path();

    // A terminal program opens the slave side and types a line ending in CR.
    const int term = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(term, 0);
    const std::string typed = "start\r\x7f";
    ASSERT_EQ(::write(term, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string got;
    for (int i = 0; i < 100 && got.size() < typed.size(); ++i) {
        pollfd p{pty.fd(), POLLIN, 0};
        ::poll(&p, 1, 10);
        for (auto b : pty.read_available()) got.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(got, typed);  // no CR to LF mapping, no line editing

    // The firmware's reply reaches the terminal as sent: CR LF stays CR LF.
    for (char c : std::string("start\r\n")) pty.write(static_cast<std::uint8_t>(c));
    std::string back;
    for (int i = 0; i < 100 && back.size() < 7; ++i) {
        pollfd p{term, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            char buf[64];
            const ssize_t n = ::read(term, buf, sizeof buf);
            if (n > 0) back.append(buf, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(back, "start\r\n");
    EXPECT_EQ(pty.dropped(), 0u);
    ::close(term);
}

}  // namespace
}  // namespace vboard::panel
