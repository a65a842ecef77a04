/*
 * Creates a pseudo-terminal pair, makes its slave side raw and passes bytes through the master
 * side. The constructor works on local descriptors and stores them only at the end, so after a
 * failure master_ is still -1 and reading and writing do nothing.
 */
#include "panel/pty_console.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace vboard::panel {

PtyConsole::PtyConsole() {
    // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal.
    const int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) {
        error_ = std::string("posix_openpt: ") + std::strerror(errno);
        return;
    }
    if (grantpt(m) != 0 || unlockpt(m) != 0) {
        // errno is read before the close, which could overwrite it.
        error_ = std::string("grantpt/unlockpt: ") + std::strerror(errno);
        ::close(m);
        return;
    }
    const char* name = ptsname(m);
    if (name == nullptr) {
        error_ = std::string("ptsname: ") + std::strerror(errno);
        ::close(m);
        return;
    }
    path_ = name;
    const int s = ::open(name, O_RDWR | O_NOCTTY);
    if (s < 0) {
        error_ = "open " + path_ + ": " + std::strerror(errno);
        ::close(m);
        return;
    }
    // Raw: bytes pass unchanged both ways (no CR/LF mapping, no echo, no line editing); the
    // firmware does its own echo, as the real board does.
    termios t{};
    if (tcgetattr(s, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        tcsetattr(s, TCSANOW, &t);
    }
    const int flags = fcntl(m, F_GETFL);
    // Keeps the flags already set. Without O_NONBLOCK the loop in read_available() would hang once
    // the input is used up.
    fcntl(m, F_SETFL, flags | O_NONBLOCK);
    master_ = m;
    slave_ = s;
}

PtyConsole::~PtyConsole() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

std::vector<std::uint8_t> PtyConsole::read_available() {
    std::vector<std::uint8_t> out;
    if (master_ < 0) return out;
    std::uint8_t buf[256];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;  // EAGAIN: nothing more now
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void PtyConsole::write(std::uint8_t byte) {
    if (master_ < 0) return;
    // Any write that fails counts as a dropped byte; there is no retry.
    if (::write(master_, &byte, 1) != 1) ++dropped_;
}

}  // namespace vboard::panel
