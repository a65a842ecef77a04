/*
 * Rebuilds packets and one-byte signals from the debugger's raw bytes, and encodes replies and
 * numbers for the way back. The reader is a state machine whose state outlives each feed(), so a
 * packet may arrive split over several reads or share one read with others. Finished items queue
 * up in arrival order until next() takes them. The remaining functions keep no state, and the
 * decoding ones answer malformed input with nullopt instead of a partial result.
 */
#include "debug/gdb_packet.hpp"

namespace vboard::gdb {

namespace {

// Accepts both letter cases. The -1 for any other character lets callers decode first and test the
// sign afterwards.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void PacketReader::feed(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(data[i]);
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Payload;
                payload_.clear();
                sum_ = 0;
                overflow_ = false;
            } else if (c == '+') {
                ready_.push_back({Incoming::Kind::Ack, {}});
            } else if (c == '-') {
                ready_.push_back({Incoming::Kind::Nak, {}});
            } else if (c == '\x03') {
                ready_.push_back({Incoming::Kind::Interrupt, {}});
            }
            break;
        case State::Payload:
            if (c == '#') {
                state_ = State::Check1;
            } else if (c == '$') {
                // A new start inside a packet: the previous one was cut off; begin again.
                payload_.clear();
                sum_ = 0;
                overflow_ = false;
            } else {
                // The sum covers the bytes as sent, escape pairs included, so unescaping has to
                // wait until the packet has been checked.
                sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                // At the limit the payload stops growing but parsing goes on to the '#' and its
                // two digits, so the rest of a long packet is not mistaken for new input.
                if (payload_.size() < max_payload_) payload_.push_back(c);
                else overflow_ = true;
            }
            break;
        case State::Check1:
            // A bad first digit is kept as -1 and not reported yet, because the second digit must
            // still be consumed. For "#9a" this stores 0x90, and the next state completes it to
            // 0x9a.
            check_ = hex_digit(c) < 0 ? -1 : hex_digit(c) << 4;
            state_ = State::Check2;
            break;
        case State::Check2: {
            const int low = hex_digit(c);
            const bool good = check_ >= 0 && low >= 0 && (check_ | low) == sum_ && !overflow_;
            if (good) ready_.push_back({Incoming::Kind::Packet, std::move(payload_)});
            else ready_.push_back({Incoming::Kind::BadPacket, {}});
            // Moving from payload_ leaves its content unspecified, so it is cleared before the
            // next packet.
            payload_.clear();
            state_ = State::Idle;
            break;
        }
        }
    }
}

std::optional<Incoming> PacketReader::next() {
    // head_ marks the first item not yet taken, which avoids shifting the vector on each call.
    // Storage is reset only once the queue is drained, so callers should keep calling until
    // nullopt.
    if (head_ >= ready_.size()) return std::nullopt;
    Incoming r = std::move(ready_[head_++]);
    if (head_ == ready_.size()) {
        ready_.clear();
        head_ = 0;
    }
    return r;
}

std::uint8_t checksum(std::string_view payload) {
    std::uint8_t s = 0;
    for (char c : payload) s = static_cast<std::uint8_t>(s + static_cast<std::uint8_t>(c));
    return s;
}

std::string frame(std::string_view payload) {
    // For "OK" the sum is 0x4f + 0x4b = 0x9a, which gives "$OK#9a".
    const std::uint8_t cs = checksum(payload);
    std::string out;
    out.reserve(payload.size() + 4);
    out.push_back('$');
    out.append(payload);
    out.push_back('#');
    out.push_back(kHex[cs >> 4]);
    out.push_back(kHex[cs & 15]);
    return out;
}

std::string escape_binary(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        // '*' is included because it introduces run-length encoding in replies. As an example, '#'
        // (0x23) becomes '}' followed by 0x03.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out.push_back('}');
            out.push_back(static_cast<char>(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> unescape_binary(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '}') {
            if (++i == escaped.size()) return std::nullopt;
            out.push_back(static_cast<char>(escaped[i] ^ 0x20));
        } else {
            out.push_back(escaped[i]);
        }
    }
    return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 15]);
    }
    return out;
}

std::string to_hex(std::string_view s) {
    return to_hex(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
    // Only the parity is tested: an empty string succeeds and gives an empty vector, which callers
    // must tell apart from failure.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint64_t> parse_hex_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        // Once the top four bits are in use, another shift would lose them. Sixteen significant
        // digits therefore fit and a seventeenth fails, while leading zeros cost nothing.
        if (d < 0 || v >> 60 != 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    return v;
}

std::string register_hex(std::uint32_t value) {
    // The lowest byte comes first whatever the host's byte order: 0x20000010 becomes "10000020".
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return to_hex(b, 4);
}

std::optional<std::uint32_t> parse_register_hex(std::string_view hex) {
    // Exactly eight digits guarantee the four bytes indexed below.
    if (hex.size() != 8) return std::nullopt;
    const auto bytes = from_hex(hex);
    if (!bytes) return std::nullopt;
    const auto& b = *bytes;
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace vboard::gdb
