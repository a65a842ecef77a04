// UART0 on a pseudo-terminal, so that a real serial terminal program (picocom, screen, minicom)
// can be the operator's console. We keep the slave side open ourselves: the line then stays up
// while terminal programs come and go, and nothing the firmware sends before one attaches is
// lost up to the terminal driver's buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vboard::panel {

class PtyConsole {
public:
    // Opens a new pseudo-terminal in raw mode. On failure, `error()` says why and `ok()` is false.
    PtyConsole();
    ~PtyConsole();
    PtyConsole(const PtyConsole&) = delete;
    PtyConsole& operator=(const PtyConsole&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    int fd() const { return master_; }

    // Bytes the terminal program typed since the last call (never blocks).
    std::vector<std::uint8_t> read_available();
    // Bytes from the firmware to the terminal program. If nobody reads and the buffer is full,
    // the rest is dropped (as on a real line with nothing attached) and counted.
    void write(std::uint8_t byte);
    std::uint64_t dropped() const { return dropped_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string error_;
    std::uint64_t dropped_ = 0;
};

}  // namespace vboard::panel
