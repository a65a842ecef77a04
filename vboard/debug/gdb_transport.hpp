// The byte pipe between the GDB server and one debugger. The TCP implementation listens on the
// loopback interface only; tests use an in-memory pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vboard::gdb {

class Transport {
public:
    virtual ~Transport() = default;
    // Reads up to `n` bytes. Waits at most `timeout_ms` (negative: without limit). Returns the
    // count read, 0 on time-out, -1 when the peer has closed the connection.
    virtual int read(std::uint8_t* buf, std::size_t n, int timeout_ms) = 0;
    // False when the peer has gone.
    virtual bool write(std::string_view bytes) = 0;
};

}  // namespace vboard::gdb
