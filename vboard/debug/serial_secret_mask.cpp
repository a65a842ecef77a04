#include "debug/serial_secret_mask.hpp"

namespace vboard::debug {

namespace {

// The byte replaced and the parity bit with it (even or odd parity keep their sense).
LineFrame masked(LineFrame f) {
    const std::uint8_t byte = static_cast<std::uint8_t>(SerialSecretMask::kMaskByte & ((1u << f.data_bits) - 1));
    if (f.has_parity && ((__builtin_popcount(f.data) ^ __builtin_popcount(byte)) & 1) != 0) f.parity_bit = !f.parity_bit;
    f.data = byte;
    return f;
}

}  // namespace

bool SerialSecretMask::held_matches_prefix() const {
    if (held_.size() > secret_.size()) return false;
    for (std::size_t i = 0; i < held_.size(); ++i)
        if (held_[i].data != static_cast<std::uint8_t>(secret_[i])) return false;
    return true;
}

std::vector<LineFrame> SerialSecretMask::take(const LineFrame& f) {
    if (secret_.empty()) return {f};
    std::vector<LineFrame> settled;
    held_.push_back(f);
    // Drop frames from the front until what is held could still begin a copy.
    while (!held_.empty() && !held_matches_prefix()) {
        settled.push_back(held_.front());
        held_.pop_front();
    }
    if (held_.size() == secret_.size()) {
        for (const auto& h : held_) settled.push_back(masked(h));
        held_.clear();
        ++copies_;
    }
    return settled;
}

std::vector<LineFrame> SerialSecretMask::drain() {
    std::vector<LineFrame> rest(held_.begin(), held_.end());
    held_.clear();
    return rest;
}

std::optional<Cycle> SerialSecretMask::held_since() const {
    if (held_.empty()) return std::nullopt;
    return held_.front().start;
}

}  // namespace vboard::debug
