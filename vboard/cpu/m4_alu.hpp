// Arithmetic helpers of the Thumb-2 interpreter: shifts with carry, add-with-carry, saturation,
// the modified-immediate expansion. Pure functions, shared by the decoder and the executors.
#pragma once

#include <cstdint>

namespace vboard::m4 {

enum Shift : std::uint8_t { LSL = 0, LSR = 1, ASR = 2, ROR = 3, RRX = 4 };

struct Carried {
    std::uint32_t value;
    bool carry;
};

inline std::uint32_t ror32(std::uint32_t x, unsigned n) {
    n &= 31;
    return n == 0 ? x : (x >> n) | (x << (32 - n));
}

// Shift by an amount that may be 0..255 (register-specified shifts) with the carry-out rules of
// the architecture; amount 0 leaves value and carry as they are.
inline Carried shift_c(std::uint32_t x, unsigned type, unsigned n, bool carry_in) {
    if (type == RRX) return {(x >> 1) | (static_cast<std::uint32_t>(carry_in) << 31), (x & 1) != 0};
    if (n == 0) return {x, carry_in};
    switch (type) {
    case LSL:
        if (n < 32) return {x << n, ((x >> (32 - n)) & 1) != 0};
        return {0, n == 32 ? (x & 1) != 0 : false};
    case LSR:
        if (n < 32) return {x >> n, ((x >> (n - 1)) & 1) != 0};
        return {0, n == 32 ? (x >> 31) != 0 : false};
    case ASR: {
        const auto s = static_cast<std::int32_t>(x);
        if (n < 32) return {static_cast<std::uint32_t>(s >> n), ((x >> (n - 1)) & 1) != 0};
        return {static_cast<std::uint32_t>(s >> 31), (x >> 31) != 0};
    }
    default: {  // ROR
        const std::uint32_t r = ror32(x, n);
        return {r, (r >> 31) != 0};
    }
    }
}

inline std::uint32_t shift(std::uint32_t x, unsigned type, unsigned n, bool carry_in) {
    return shift_c(x, type, n, carry_in).value;
}

// Decodes an immediate shift (type, imm5) into (type, amount): LSR/ASR #0 mean 32, ROR #0 is RRX.
inline void decode_imm_shift(unsigned type, unsigned imm5, std::uint8_t& t, std::uint8_t& n) {
    t = static_cast<std::uint8_t>(type);
    n = static_cast<std::uint8_t>(imm5);
    if ((type == LSR || type == ASR) && imm5 == 0) n = 32;
    if (type == ROR && imm5 == 0) {
        t = RRX;
        n = 1;
    }
}

struct AddResult {
    std::uint32_t value;
    bool carry;
    bool overflow;
};

inline AddResult add_with_carry(std::uint32_t a, std::uint32_t b, bool carry_in) {
    const std::uint64_t u = static_cast<std::uint64_t>(a) + b + carry_in;
    const std::uint32_t r = static_cast<std::uint32_t>(u);
    const bool v = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
    return {r, (u >> 32) != 0, v};
}

// ThumbExpandImm: `carry_mode` says what the carry-out is: 0 unchanged, 2 clear, 3 set.
struct ModImm {
    std::uint32_t value;
    std::uint8_t carry_mode;
};

inline ModImm thumb_expand_imm(std::uint32_t imm12) {
    const std::uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        std::uint32_t v = 0;
        switch ((imm12 >> 8) & 3) {
        case 0: v = imm8; break;
        case 1: v = imm8 | (imm8 << 16); break;
        case 2: v = (imm8 << 8) | (imm8 << 24); break;
        default: v = imm8 | (imm8 << 8) | (imm8 << 16) | (imm8 << 24); break;
        }
        return {v, 0};
    }
    const std::uint32_t v = ror32(0x80 | (imm12 & 0x7F), imm12 >> 7);
    return {v, static_cast<std::uint8_t>(2 | (v >> 31))};
}

// Signed saturation to `bits` (1..32); sets `sat` when the value was clipped.
inline std::int64_t ssat(std::int64_t x, unsigned bits, bool& sat) {
    const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
    const std::int64_t lo = -(std::int64_t{1} << (bits - 1));
    if (x > hi) { sat = true; return hi; }
    if (x < lo) { sat = true; return lo; }
    return x;
}

// Unsigned saturation to `bits` (0..31).
inline std::int64_t usat(std::int64_t x, unsigned bits, bool& sat) {
    const std::int64_t hi = (std::int64_t{1} << bits) - 1;
    if (x > hi) { sat = true; return hi; }
    if (x < 0) { sat = true; return 0; }
    return x;
}

inline std::int32_t sext(std::uint32_t x, unsigned bits) {
    const std::uint32_t m = 1u << (bits - 1);
    x &= (bits == 32) ? 0xFFFFFFFFu : ((1u << bits) - 1);
    return static_cast<std::int32_t>((x ^ m) - m);
}

}  // namespace vboard::m4
