// Single-precision arithmetic with the FPv4-SP's rules, on raw bit patterns: NaN selection and
// quieting, default NaN (DN), flush-to-zero (FZ), the four rounding modes of FPSCR.RMode and the
// cumulative exception flags. The host's IEEE arithmetic does the rounding; what differs on ARM
// (which NaN comes out, the default NaN's sign, flushing) is done here around it.
#pragma once

#include <cstdint>

namespace vboard::m4::fp {

// FPSCR bits.
inline constexpr std::uint32_t IOC = 1u << 0, DZC = 1u << 1, OFC = 1u << 2, UFC = 1u << 3, IXC = 1u << 4,
                               IDC = 1u << 7;
inline constexpr std::uint32_t FZ = 1u << 24, DN = 1u << 25, AHP = 1u << 26;
inline constexpr std::uint32_t kWritable = 0xF7C0009Fu;
inline constexpr std::uint32_t kDefaultNaN = 0x7FC00000u;

inline bool is_nan(std::uint32_t x) { return (x & 0x7F800000u) == 0x7F800000u && (x & 0x007FFFFFu) != 0; }
inline bool is_snan(std::uint32_t x) { return is_nan(x) && (x & 0x00400000u) == 0; }
inline bool is_inf(std::uint32_t x) { return (x & 0x7FFFFFFFu) == 0x7F800000u; }
inline bool is_zero(std::uint32_t x) { return (x & 0x7FFFFFFFu) == 0; }
inline bool is_denormal(std::uint32_t x) { return (x & 0x7F800000u) == 0 && (x & 0x007FFFFFu) != 0; }
inline std::uint32_t neg(std::uint32_t x) { return x ^ 0x80000000u; }

enum class BinOp : std::uint8_t { Add, Sub, Mul, Div };

// Every operation reads FPSCR for its modes and ORs its exception flags into it.
std::uint32_t binop(BinOp op, std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);
std::uint32_t muladd(std::uint32_t addend, std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr);  // fused
std::uint32_t sqrt(std::uint32_t a, std::uint32_t& fpscr);
// Sets FPSCR.NZCV; `signal_qnan` is VCMPE.
void compare(std::uint32_t a, std::uint32_t b, bool signal_qnan, std::uint32_t& fpscr);
// Float to 32-bit integer; `round_zero` is VCVT (otherwise FPSCR's mode, VCVTR).
std::uint32_t to_int(std::uint32_t a, bool is_signed, bool round_zero, std::uint32_t& fpscr);
std::uint32_t from_int(std::uint32_t v, bool is_signed, std::uint32_t& fpscr);
// Fixed point of `size` bits (16 or 32) with `frac` fraction bits.
std::uint32_t to_fixed(std::uint32_t a, unsigned size, unsigned frac, bool is_signed, std::uint32_t& fpscr);
std::uint32_t from_fixed(std::uint32_t v, unsigned size, unsigned frac, bool is_signed, std::uint32_t& fpscr);
// Half precision (VCVTB/VCVTT).
std::uint32_t half_to_single(std::uint16_t h, std::uint32_t& fpscr);
std::uint16_t single_to_half(std::uint32_t a, std::uint32_t& fpscr);

}  // namespace vboard::m4::fp
