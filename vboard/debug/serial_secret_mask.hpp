// Takes a secret (the write key) out of one serial line's frames before a trace draws them: every
// run of frames whose bytes are the secret comes out with each byte replaced by '*', the
// frames' timing and framing unchanged. Frames that could still be the start of a copy are held
// back until they either complete one or no longer can; the others pass at once.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "chip/uart.hpp"
#include "core/clock.hpp"

namespace vboard::debug {

class SerialSecretMask {
public:
    static constexpr std::uint8_t kMaskByte = '*';

    // An empty secret masks nothing and holds nothing back.
    explicit SerialSecretMask(std::string secret) : secret_(std::move(secret)) {}

    // The next frame of the line; returns the frames, in line order, that are now settled.
    std::vector<LineFrame> take(const LineFrame& f);
    // The frames still held back (a line that ended in the middle of a possible copy).
    std::vector<LineFrame> drain();
    // Where the oldest frame held back starts: nothing of the line from there on is settled.
    std::optional<Cycle> held_since() const;
    // Copies of the secret replaced so far.
    std::size_t copies_masked() const { return copies_; }

private:
    bool held_matches_prefix() const;

    std::string secret_;
    std::deque<LineFrame> held_;
    std::size_t copies_ = 0;
};

}  // namespace vboard::debug
