/*
 * Carries guest operands as raw bits into host float or double, computes there, and folds the
 * outcome back into bits and FPSCR flags. The arithmetic functions share one path: flush_in,
 * process_nans, a HostEnv scope around the host operation, then finish. NaN operands leave before
 * the host runs, so its own NaN choice never shows. Conversions to integer, fixed point and half
 * check their ranges and set flags by hand instead. Exception flags are only ORed into the
 * caller's FPSCR, so they accumulate across calls.
 */
#include "cpu/m4_fp_arith.hpp"

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>

namespace vboard::m4::fp {
namespace {

float as_float(std::uint32_t x) { return std::bit_cast<float>(x); }
std::uint32_t as_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// RMode sits in FPSCR bits 23:22; for example 0x00400000 gives 1, rounding towards plus infinity.
int host_mode(std::uint32_t fpscr) {
    switch ((fpscr >> 22) & 3) {
    case 0: return FE_TONEAREST;
    case 1: return FE_UPWARD;
    case 2: return FE_DOWNWARD;
    default: return FE_TOWARDZERO;
    }
}

// Runs a host computation under FPSCR's rounding mode and collects its IEEE flags.
class HostEnv {
public:
    explicit HostEnv(std::uint32_t fpscr) {
        std::fesetround(host_mode(fpscr));
        // The host flags are sticky too, so leftovers from earlier host arithmetic would otherwise
        // be charged to this operation.
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    explicit HostEnv(int mode) {
        std::fesetround(mode);
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    // Returns to nearest rather than to the mode found on entry, so these scopes must not be
    // nested. Without it a directed mode would leak into later host arithmetic.
    ~HostEnv() { std::fesetround(FE_TONEAREST); }
    HostEnv(const HostEnv&) = delete;
    HostEnv& operator=(const HostEnv&) = delete;
    // Must be called after the result is computed and before other host floating-point work, since
    // it reads whatever has accumulated since the constructor.
    static std::uint32_t flags() {
        const int e = std::fetestexcept(FE_ALL_EXCEPT);
        std::uint32_t f = 0;
        if (e & FE_INVALID) f |= IOC;
        if (e & FE_DIVBYZERO) f |= DZC;
        if (e & FE_OVERFLOW) f |= OFC;
        if (e & FE_UNDERFLOW) f |= UFC;
        if (e & FE_INEXACT) f |= IXC;
        return f;
    }
};

// Under FZ a denormal operand becomes a zero of the same sign, 0x80000001 giving 0x80000000. IDC
// goes straight into FPSCR because the host never sees the original operand.
std::uint32_t flush_in(std::uint32_t x, std::uint32_t& fpscr) {
    if ((fpscr & FZ) && is_denormal(x)) {
        fpscr |= IDC;
        return x & 0x80000000u;
    }
    return x;
}

// Without DN the sign and payload survive and only the quiet bit is added: 0x7F800001 becomes
// 0x7FC00001.
std::uint32_t quiet(std::uint32_t x, std::uint32_t fpscr) { return (fpscr & DN) ? kDefaultNaN : (x | 0x00400000u); }

// The architecture's NaN choice: a signalling NaN first (by operand order), then a quiet one.
bool process_nans(const std::uint32_t* ops, int n, std::uint32_t& fpscr, std::uint32_t& out) {
    // Two passes are needed because a signalling NaN in a later operand beats a quiet one in an
    // earlier operand. When neither pass finds a NaN, `out` is left unwritten and must not be
    // used.
    for (int i = 0; i < n; ++i)
        if (is_snan(ops[i])) {
            fpscr |= IOC;
            out = quiet(ops[i], fpscr);
            return true;
        }
    for (int i = 0; i < n; ++i)
        if (is_nan(ops[i])) {
            out = quiet(ops[i], fpscr);
            return true;
        }
    return false;
}

// A host result: NaNs made by an invalid operation become the default NaN; with FZ a tiny
// result is flushed to zero (underflow, no inexact).
std::uint32_t finish(float r, std::uint32_t flags, std::uint32_t& fpscr) {
    std::uint32_t bits = as_bits(r);
    // NaN operands were already handled by the callers, so a NaN here was created by the operation
    // itself, such as 0/0. Replacing it hides the sign the host gives such a NaN.
    if (is_nan(bits)) bits = kDefaultNaN;
    if (fpscr & FZ) {
        // The second test catches results so small that the host already rounded them to zero. UFC
        // is set explicitly below because an exact denormal raises no host underflow.
        if (is_denormal(bits) || (is_zero(bits) && (flags & UFC))) {
            bits &= 0x80000000u;
            flags = (flags & ~(IXC | UFC)) | UFC;
        }
    }
    fpscr |= flags;
    return bits;
}

}  // namespace

std::uint32_t binop(BinOp op, std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
    // Inputs are unpacked (denormals flushed under FZ, with IDC) before NaNs are looked at.
    a = flush_in(a, fpscr);
    b = flush_in(b, fpscr);
    const std::uint32_t ops[2] = {a, b};
    std::uint32_t out;
    if (process_nans(ops, 2, fpscr, out)) return out;
    std::uint32_t flags;
    float r;
    {
        HostEnv env(fpscr);
        // The volatile operands, and `keep` below, hold the operation at run time, after the mode
        // is set and before the flags are read.
        volatile float x = as_float(a), y = as_float(b);
        switch (op) {
        case BinOp::Add: r = x + y; break;
        case BinOp::Sub: r = x - y; break;
        case BinOp::Mul: r = x * y; break;
        default: r = x / y; break;
        }
        volatile float keep = r;
        r = keep;
        flags = HostEnv::flags();
    }
    return finish(r, flags, fpscr);
}

std::uint32_t muladd(std::uint32_t addend, std::uint32_t a, std::uint32_t b, std::uint32_t& fpscr) {
    addend = flush_in(addend, fpscr);
    a = flush_in(a, fpscr);
    b = flush_in(b, fpscr);
    // The addend comes first, so its NaN wins over one of the same kind in a factor.
    const std::uint32_t ops[3] = {addend, a, b};
    std::uint32_t out;
    // Tested after flushing, so under FZ infinity times a denormal counts as infinity times zero.
    const bool inf_times_zero = (is_inf(a) && is_zero(b)) || (is_zero(a) && is_inf(b));
    if (process_nans(ops, 3, fpscr, out)) {
        // The invalid product outranks a quiet NaN addend, which would otherwise pass through
        // without IOC. A signalling addend keeps the result process_nans chose.
        if (is_nan(addend) && !is_snan(addend) && inf_times_zero) {
            fpscr |= IOC;
            return kDefaultNaN;
        }
        return out;
    }
    std::uint32_t flags;
    float r;
    {
        HostEnv env(fpscr);
        volatile float x = as_float(a), y = as_float(b), z = as_float(addend);
        // The product is not rounded on its own; a separate multiply and add would round twice and
        // could differ in the last bit.
        r = std::fma(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
        volatile float keep = r;
        r = keep;
        flags = HostEnv::flags();
    }
    return finish(r, flags, fpscr);
}

std::uint32_t sqrt(std::uint32_t a, std::uint32_t& fpscr) {
    a = flush_in(a, fpscr);
    std::uint32_t out;
    if (process_nans(&a, 1, fpscr, out)) return out;
    std::uint32_t flags;
    float r;
    {
        HostEnv env(fpscr);
        volatile float x = as_float(a);
        r = std::sqrt(static_cast<float>(x));
        volatile float keep = r;
        r = keep;
        flags = HostEnv::flags();
    }
    return finish(r, flags, fpscr);
}

void compare(std::uint32_t a, std::uint32_t b, bool signal_qnan, std::uint32_t& fpscr) {
    std::uint32_t nzcv;
    a = flush_in(a, fpscr);
    b = flush_in(b, fpscr);
    if (is_nan(a) || is_nan(b)) {
        // Unordered sets C and V. The other codes are Z and C for equal, N for less and C alone
        // for greater; +0 and -0 compare equal.
        nzcv = 0x3;
        if (signal_qnan || is_snan(a) || is_snan(b)) fpscr |= IOC;
    } else {
        const float x = as_float(a), y = as_float(b);
        if (x == y) nzcv = 0x6;
        else if (x < y) nzcv = 0x8;
        else nzcv = 0x2;
    }
    fpscr = (fpscr & 0x0FFFFFFFu) | (nzcv << 28);
}

std::uint32_t to_int(std::uint32_t a, bool is_signed, bool round_zero, std::uint32_t& fpscr) {
    if (is_nan(a)) {
        fpscr |= IOC;
        return 0;
    }
    a = flush_in(a, fpscr);
    const double x = static_cast<double>(as_float(a));
    double r;
    {
        HostEnv env(round_zero ? FE_TOWARDZERO : host_mode(fpscr));
        volatile double v = x;
        // nearbyint follows the mode HostEnv set and raises no inexact flag, so inexactness is
        // found by comparing with x below.
        r = std::nearbyint(static_cast<double>(v));
    }
    const double lo = is_signed ? -2147483648.0 : 0.0;
    const double hi = is_signed ? 2147483647.0 : 4294967295.0;
    // The range is checked after rounding: for an unsigned target, -0.25 towards zero gives -0 and
    // is merely inexact, but towards minus infinity gives -1, which saturates to 0 with IOC.
    // Saturating returns skip IXC.
    if (r < lo) { fpscr |= IOC; return is_signed ? 0x80000000u : 0u; }
    if (r > hi) { fpscr |= IOC; return is_signed ? 0x7FFFFFFFu : 0xFFFFFFFFu; }
    if (r != x) fpscr |= IXC;
    return is_signed ? static_cast<std::uint32_t>(static_cast<std::int32_t>(r)) : static_cast<std::uint32_t>(r);
}

std::uint32_t from_int(std::uint32_t v, bool is_signed, std::uint32_t& fpscr) {
    std::uint32_t flags;
    float r;
    {
        HostEnv env(fpscr);
        // A double holds any 32-bit integer exactly, so the narrowing to float is the only
        // rounding. 16777217 to nearest becomes 16777216 with IXC.
        volatile double x = is_signed ? static_cast<double>(static_cast<std::int32_t>(v)) : static_cast<double>(v);
        r = static_cast<float>(static_cast<double>(x));
        volatile float keep = r;
        r = keep;
        flags = HostEnv::flags();
    }
    fpscr |= flags & IXC;
    return as_bits(r);
}

std::uint32_t to_fixed(std::uint32_t a, unsigned size, unsigned frac, bool is_signed, std::uint32_t& fpscr) {
    const std::uint32_t mask = size == 32 ? 0xFFFFFFFFu : 0xFFFFu;
    // Signed 16-bit results are sign-extended to the full register: -1.5 with 8 fraction bits is
    // -384, returned as 0xFFFFFE80.
    auto extend = [&](std::uint32_t r) {
        r &= mask;
        if (size == 16 && is_signed && (r & 0x8000)) r |= 0xFFFF0000u;
        return r;
    };
    if (is_nan(a)) {
        fpscr |= IOC;
        return 0;
    }
    a = flush_in(a, fpscr);
    const double x = std::ldexp(static_cast<double>(as_float(a)), static_cast<int>(frac));
    const double r = std::trunc(x);
    const double lo = is_signed ? -std::ldexp(1.0, static_cast<int>(size) - 1) : 0.0;
    const double hi = is_signed ? std::ldexp(1.0, static_cast<int>(size) - 1) - 1 : std::ldexp(1.0, static_cast<int>(size)) - 1;
    // Going through int64 keeps the cast defined for both signed and unsigned 32-bit limits.
    if (r < lo) { fpscr |= IOC; return extend(is_signed ? static_cast<std::uint32_t>(static_cast<std::int64_t>(lo)) : 0u); }
    if (r > hi) { fpscr |= IOC; return extend(static_cast<std::uint32_t>(static_cast<std::int64_t>(hi))); }
    if (r != x) fpscr |= IXC;
    return extend(static_cast<std::uint32_t>(static_cast<std::int64_t>(r)));
}

std::uint32_t from_fixed(std::uint32_t v, unsigned size, unsigned frac, bool is_signed, std::uint32_t& fpscr) {
    std::int64_t iv;
    // For 16-bit sources the upper halfword is ignored, and the int16 cast supplies the sign.
    if (size == 16) iv = is_signed ? static_cast<std::int16_t>(v & 0xFFFF) : static_cast<std::int64_t>(v & 0xFFFF);
    else iv = is_signed ? static_cast<std::int32_t>(v) : static_cast<std::int64_t>(v);
    std::uint32_t flags;
    float r;
    {
        HostEnv env(fpscr);
        volatile double x = std::ldexp(static_cast<double>(iv), -static_cast<int>(frac));
        r = static_cast<float>(static_cast<double>(x));
        volatile float keep = r;
        r = keep;
        flags = HostEnv::flags();
    }
    return finish(r, flags & (IXC | UFC), fpscr);
}

std::uint32_t half_to_single(std::uint16_t h, std::uint32_t& fpscr) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
    const unsigned exp = (h >> 10) & 0x1F;
    std::uint32_t frac = h & 0x3FF;
    // With AHP set, exponent 31 is an ordinary exponent and falls through to the last line, so
    // 0x7C00 reads as 65536.
    if (exp == 0x1F && !(fpscr & AHP)) {
        if (frac == 0) return sign | 0x7F800000u;
        const std::uint32_t nan = sign | 0x7F800000u | (frac << 13);
        if (!(frac & 0x200)) fpscr |= IOC;
        return (fpscr & DN) ? kDefaultNaN : (nan | 0x00400000u);
    }
    if (exp == 0) {
        if (frac == 0) return sign;
        int e = -14;
        // Normalises a half subnormal, which is always normal in single precision. For 0x0001, ten
        // shifts bring e to -24, giving 0x33800000; the loop ends because frac is non-zero.
        while (!(frac & 0x400)) { frac <<= 1; --e; }
        frac &= 0x3FF;
        return sign | (static_cast<std::uint32_t>(e + 127) << 23) | (frac << 13);
    }
    return sign | ((exp - 15 + 127) << 23) | (frac << 13);
}

std::uint16_t single_to_half(std::uint32_t a, std::uint32_t& fpscr) {
    const bool ahp = (fpscr & AHP) != 0;
    const std::uint16_t sign = static_cast<std::uint16_t>((a >> 16) & 0x8000);
    if (is_nan(a)) {
        // The alternative format has no NaN encoding, so a signed zero stands in, with IOC.
        if (ahp) { fpscr |= IOC; return sign; }
        if (is_snan(a)) fpscr |= IOC;
        if (fpscr & DN) return 0x7E00;
        return static_cast<std::uint16_t>(sign | 0x7E00 | ((a >> 13) & 0x3FF));
    }
    if (is_inf(a)) {
        if (ahp) { fpscr |= IOC; return static_cast<std::uint16_t>(sign | 0x7FFF); }
        return static_cast<std::uint16_t>(sign | 0x7C00);
    }
    a = flush_in(a, fpscr);
    if (is_zero(a)) return sign;
    // Exact value as double, then round to the half format by hand under FPSCR's mode.
    const double x = std::fabs(static_cast<double>(as_float(a)));
    int e;
    std::frexp(x, &e);  // x = m * 2^e, m in [0.5, 1)
    int exp = e - 1;    // x = 1.f * 2^exp
    if (exp < -14) exp = -14;  // subnormal range: fixed quantum 2^-24
    const double quantum = std::ldexp(1.0, exp - 10);
    // Dividing by a power of two is exact here, so `rem` is the true discarded fraction. Normal
    // results scale to 1024 up to 2048, subnormal ones to less than 1024.
    const double scaled = x / quantum;
    double r = std::floor(scaled);
    const double rem = scaled - r;
    const bool negative = sign != 0;
    switch ((fpscr >> 22) & 3) {
    // Ties go to even: 1024.5 stays 1024, while 1025.5 becomes 1026.
    case 0: if (rem > 0.5 || (rem == 0.5 && std::fmod(r, 2.0) != 0)) r += 1; break;
    // x is a magnitude, so rounding up enlarges only positive values, and rounding down only
    // negative ones.
    case 1: if (rem > 0 && !negative) r += 1; break;
    case 2: if (rem > 0 && negative) r += 1; break;
    default: break;
    }
    const double v = r * quantum;
    const double max = ahp ? 131008.0 : 65504.0;
    // Checked after rounding: to nearest, 65519 becomes 65504 and fits, while 65520 ties up to
    // 65536 and overflows.
    if (v > max) {
        // Out of range: the alternative format saturates as an invalid operation (and is then
        // not inexact); IEEE half overflows.
        if (ahp) { fpscr |= IOC; return static_cast<std::uint16_t>(sign | 0x7FFF); }
        fpscr |= OFC | IXC;
        const unsigned mode = (fpscr >> 22) & 3;
        const bool to_inf = mode == 0 || (mode == 1 && !negative) || (mode == 2 && negative);
        return static_cast<std::uint16_t>(sign | (to_inf ? 0x7C00 : 0x7BFF));
    }
    if (rem != 0) {
        fpscr |= IXC;
        // Testing x as well flags a value just below 2^-14 that rounds up to it. Exact subnormals
        // raise nothing.
        if (r * quantum < std::ldexp(1.0, -14) || x < std::ldexp(1.0, -14)) fpscr |= UFC;
    }
    int ve;
    // The exponent is taken again because rounding may have carried into the next power of two.
    std::frexp(v, &ve);
    if (v < std::ldexp(1.0, -14)) return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(v / std::ldexp(1.0, -24)));
    const int he = ve - 1;
    // Removes the implicit leading 1; for 1.5, he is 0 and f is 0x200, giving 0x3E00.
    const auto f = static_cast<std::uint16_t>((v / std::ldexp(1.0, he) - 1.0) * 1024.0);
    return static_cast<std::uint16_t>(sign | ((he + 15) << 10) | f);
}

}  // namespace vboard::m4::fp
