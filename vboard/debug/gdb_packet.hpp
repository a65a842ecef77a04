// Framing of the GDB remote serial protocol: "$payload#cs" packets with a two-digit modulo-256
// checksum, '+'/'-' acknowledgements, the 0x03 interrupt byte, and the binary escape ('}' then
// the byte xor 0x20) used by X packets and qXfer replies. Knows nothing of commands or targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard::gdb {

// What the byte stream from the debugger contains, one item at a time.
struct Incoming {
    enum class Kind : std::uint8_t {
        Packet,     // a complete packet with a correct checksum; payload holds it (escapes kept)
        BadPacket,  // a complete packet whose checksum is wrong: answer '-'
        Ack,        // '+'
        Nak,        // '-': resend the last packet
        Interrupt,  // 0x03 outside a packet: stop the running target
    } kind;
    std::string payload;
};

// Splits a byte stream into Incoming items. Bytes between packets other than '+', '-' and 0x03
// are line noise and are dropped. A packet longer than `max_payload` is discarded as bad
// rather than growing without bound.
class PacketReader {
public:
    explicit PacketReader(std::size_t max_payload = 64 * 1024) : max_payload_(max_payload) {}

    void feed(const std::uint8_t* data, std::size_t n);
    void feed(std::string_view s) { feed(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
    // The next complete item, in arrival order.
    std::optional<Incoming> next();
    bool has_next() const { return head_ < ready_.size(); }

private:
    enum class State : std::uint8_t { Idle, Payload, Check1, Check2 };
    State state_ = State::Idle;
    std::string payload_;
    std::uint8_t sum_ = 0;
    int check_ = 0;
    bool overflow_ = false;
    std::size_t max_payload_;
    std::vector<Incoming> ready_;
    std::size_t head_ = 0;
};

std::uint8_t checksum(std::string_view payload);
// "$" payload "#" checksum. The payload is sent as given: escape binary data first.
std::string frame(std::string_view payload);
// Escapes the four bytes the framing reserves ('#', '$', '}', '*').
std::string escape_binary(std::string_view raw);
// Undoes escape_binary; nullopt when the data ends inside an escape.
std::optional<std::string> unescape_binary(std::string_view escaped);

// Lower-case hex of bytes, and back. from_hex fails on odd length or a non-hex digit.
std::string to_hex(const std::uint8_t* data, std::size_t n);
std::string to_hex(std::string_view s);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A hex number as GDB writes addresses and lengths ("20000010"); fails when empty, when a
// character is not a hex digit, or when it does not fit in 64 bits. Callers range-check.
std::optional<std::uint64_t> parse_hex_number(std::string_view s);
// A 32-bit register value as GDB expects it in g and p replies: target byte order (little).
std::string register_hex(std::uint32_t value);
std::optional<std::uint32_t> parse_register_hex(std::string_view hex);

}  // namespace vboard::gdb
