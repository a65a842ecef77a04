// The control-flow kind of a Thumb instruction, from its encoding alone: what coverage needs
// (conditional branches and IT blocks, whose two ways are counted) and what the cycle profile
// needs (calls, which open a frame).
#pragma once

#include <cstdint>

namespace vboard::debug {

enum class ThumbFlow : std::uint8_t {
    Other,
    CondBranch,  // B<cond> (16- and 32-bit), CBZ, CBNZ: taken or falls through
    It,          // IT: its first instruction's condition passes or fails
    Call,        // BL, BLX <register>
};

struct ThumbInstr {
    std::uint8_t len = 2;
    ThumbFlow flow = ThumbFlow::Other;
};

constexpr bool thumb_is_32bit(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

constexpr ThumbInstr classify_thumb(std::uint16_t hw1, std::uint16_t hw2) {
    if (thumb_is_32bit(hw1)) {
        // B<cond> T3: 11110 S cond imm6 | 10 J1 0 J2 imm11, cond below 1110.
        if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && ((hw1 >> 6) & 0xF) < 0xE)
            return {4, ThumbFlow::CondBranch};
        // BL: 11110 S imm10 | 11 J1 1 J2 imm11.
        if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) return {4, ThumbFlow::Call};
        return {4, ThumbFlow::Other};
    }
    if ((hw1 & 0xF000) == 0xD000 && ((hw1 >> 8) & 0xF) < 0xE) return {2, ThumbFlow::CondBranch};
    if ((hw1 & 0xF500) == 0xB100) return {2, ThumbFlow::CondBranch};  // CBZ, CBNZ
    if ((hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xF) != 0) return {2, ThumbFlow::It};
    if ((hw1 & 0xFF87) == 0x4780) return {2, ThumbFlow::Call};  // BLX Rm
    return {2, ThumbFlow::Other};
}

// Reads the instruction at `addr` from `flash` (little-endian halfwords; `size` bytes).
inline ThumbInstr classify_at(const std::uint8_t* flash, std::uint32_t size, std::uint32_t addr) {
    if (addr + 2 > size) return {};
    const auto hw = [&](std::uint32_t a) {
        return a + 2 <= size ? static_cast<std::uint16_t>(flash[a] | (flash[a + 1] << 8)) : std::uint16_t{0};
    };
    return classify_thumb(hw(addr), hw(addr + 2));
}

}  // namespace vboard::debug
