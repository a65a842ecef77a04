// Executors of the DSP extension: parallel add and subtract, saturating arithmetic, SEL, USAD8,
// PKH and the signed multiplies on halfwords. All take 1 cycle (the run loop's charge).
#pragma once

#include <cstdint>

#include "cpu/m4_alu.hpp"
#include "cpu/m4_machine.hpp"

namespace vboard::m4 {

enum ParPrefix : int { PS, PQ, PSH, PU, PUQ, PUH };
enum ParOp : int { ADD16, ASX, SAX, SUB16, ADD8, SUB8 };

template <int PRE, int OP>
inline void ex_parallel(Machine& m, const Op& o) {
    constexpr bool is_signed = PRE == PS || PRE == PQ || PRE == PSH;
    constexpr bool bytes = OP == ADD8 || OP == SUB8;
    constexpr unsigned w = bytes ? 8 : 16;
    constexpr unsigned lanes = bytes ? 4 : 2;
    constexpr std::uint32_t lane_mask = (1u << w) - 1;
    const std::uint32_t a = m.r[o.n], b = m.r[o.m];
    auto lane = [&](std::uint32_t v, unsigned i) -> std::int32_t {
        const std::uint32_t x = (v >> (w * i)) & lane_mask;
        return is_signed ? sext(x, w) : static_cast<std::int32_t>(x);
    };
    std::uint32_t result = 0;
    std::uint8_t ge = 0;
    for (unsigned i = 0; i < lanes; ++i) {
        std::int32_t r;
        bool sub;
        if constexpr (OP == ASX) { sub = i == 0; r = sub ? lane(a, 0) - lane(b, 1) : lane(a, 1) + lane(b, 0); }
        else if constexpr (OP == SAX) { sub = i == 1; r = sub ? lane(a, 1) - lane(b, 0) : lane(a, 0) + lane(b, 1); }
        else { sub = OP == SUB16 || OP == SUB8; r = sub ? lane(a, i) - lane(b, i) : lane(a, i) + lane(b, i); }
        bool sat = false;
        std::int32_t out = r;
        if constexpr (PRE == PQ) out = static_cast<std::int32_t>(ssat(r, w, sat));
        else if constexpr (PRE == PUQ) out = static_cast<std::int32_t>(usat(r, w, sat));
        else if constexpr (PRE == PSH || PRE == PUH) out = r >> 1;
        bool g = false;
        if constexpr (PRE == PS) g = r >= 0;
        else if constexpr (PRE == PU) g = sub ? r >= 0 : r >= static_cast<std::int32_t>(1u << w);
        if (g) ge |= static_cast<std::uint8_t>(bytes ? (1u << i) : (3u << (2 * i)));
        result |= (static_cast<std::uint32_t>(out) & lane_mask) << (w * i);
    }
    m.r[o.d] = result;
    if constexpr (PRE == PS || PRE == PU) m.ge = ge;
}

// QADD, QSUB, QDADD, QDSUB: x bit0 subtract, bit1 double the n operand first.
template <int KIND>
inline void ex_qaddsub(Machine& m, const Op& o) {
    bool sat = false;
    std::int64_t b = static_cast<std::int32_t>(m.r[o.n]);
    if constexpr (KIND & 2) b = ssat(2 * b, 32, sat);
    const std::int64_t a = static_cast<std::int32_t>(m.r[o.m]);
    const std::int64_t r = ssat((KIND & 1) ? a - b : a + b, 32, sat);
    m.r[o.d] = static_cast<std::uint32_t>(r);
    if (sat) m.fq = true;
}

inline void ex_sel(Machine& m, const Op& o) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const std::uint32_t mask = 0xFFu << (8 * i);
        r |= ((m.ge >> i) & 1 ? m.r[o.n] : m.r[o.m]) & mask;
    }
    m.r[o.d] = r;
}

// USAD8 (a = 15) and USADA8.
inline void ex_usad8(Machine& m, const Op& o) {
    std::uint32_t sum = o.a == 15 ? 0 : m.r[o.a];
    for (unsigned i = 0; i < 4; ++i) {
        const int x = static_cast<int>((m.r[o.n] >> (8 * i)) & 0xFF), y = static_cast<int>((m.r[o.m] >> (8 * i)) & 0xFF);
        sum += static_cast<std::uint32_t>(x > y ? x - y : y - x);
    }
    m.r[o.d] = sum;
}

// PKHBT (x = 0, LSL sn) and PKHTB (x = 1, ASR sn, 0 meaning 32 is already decoded).
inline void ex_pkh(Machine& m, const Op& o) {
    const std::uint32_t op2 = shift(m.r[o.m], o.st, o.sn, m.fc);
    m.r[o.d] = o.x ? ((m.r[o.n] & 0xFFFF0000u) | (op2 & 0xFFFF)) : ((m.r[o.n] & 0xFFFF) | (op2 & 0xFFFF0000u));
}

inline std::int32_t half(std::uint32_t v, bool top) { return sext(top ? v >> 16 : v, 16); }

// SMULxy / SMLAxy (a = 15 for no accumulate): x bit0 n top, bit1 m top.
inline void ex_smulxy(Machine& m, const Op& o) {
    const std::int64_t p = static_cast<std::int64_t>(half(m.r[o.n], o.x & 1)) * half(m.r[o.m], o.x & 2);
    if (o.a == 15) {
        m.r[o.d] = static_cast<std::uint32_t>(p);
        return;
    }
    const std::int64_t r = p + static_cast<std::int32_t>(m.r[o.a]);
    if (r != static_cast<std::int32_t>(r)) m.fq = true;
    m.r[o.d] = static_cast<std::uint32_t>(r);
}
// SMULWy / SMLAWy: x bit1 m top.
inline void ex_smulwy(Machine& m, const Op& o) {
    const std::int64_t p = (static_cast<std::int64_t>(static_cast<std::int32_t>(m.r[o.n])) * half(m.r[o.m], o.x & 2)) >> 16;
    if (o.a == 15) {
        m.r[o.d] = static_cast<std::uint32_t>(p);
        return;
    }
    const std::int64_t r = p + static_cast<std::int32_t>(m.r[o.a]);
    if (r != static_cast<std::int32_t>(r)) m.fq = true;
    m.r[o.d] = static_cast<std::uint32_t>(r);
}

// Dual multiplies: x bit0 swap m's halves (X), bit1 subtract the second product.
// The sum (or difference) of the two halfword products.
inline std::int64_t dual_product(const Machine& m, const Op& o) {
    std::uint32_t mv = m.r[o.m];
    if (o.x & 1) mv = ror32(mv, 16);
    const std::int64_t p1 = static_cast<std::int64_t>(half(m.r[o.n], false)) * half(mv, false);
    const std::int64_t p2 = static_cast<std::int64_t>(half(m.r[o.n], true)) * half(mv, true);
    return (o.x & 2) ? p1 - p2 : p1 + p2;
}
// SMLAD/SMLSD accumulate a (15: SMUAD/SMUSD).
inline void ex_smlad(Machine& m, const Op& o) {
    std::int64_t r = dual_product(m, o);
    if (o.a != 15) r += static_cast<std::int32_t>(m.r[o.a]);
    if (r != static_cast<std::int32_t>(r)) m.fq = true;
    m.r[o.d] = static_cast<std::uint32_t>(r);
}
// SMLALD/SMLSLD: d = RdLo, a = RdHi.
inline void ex_smlald(Machine& m, const Op& o) {
    const std::uint64_t acc = (static_cast<std::uint64_t>(m.r[o.a]) << 32) | m.r[o.d];
    const std::uint64_t r = acc + static_cast<std::uint64_t>(dual_product(m, o));
    m.r[o.d] = static_cast<std::uint32_t>(r);
    m.r[o.a] = static_cast<std::uint32_t>(r >> 32);
}
// SMLALxy: x bit0 n top, bit1 m top.
inline void ex_smlalxy(Machine& m, const Op& o) {
    const std::int64_t p = static_cast<std::int64_t>(half(m.r[o.n], o.x & 1)) * half(m.r[o.m], o.x & 2);
    const std::uint64_t acc = (static_cast<std::uint64_t>(m.r[o.a]) << 32) | m.r[o.d];
    const std::uint64_t r = acc + static_cast<std::uint64_t>(p);
    m.r[o.d] = static_cast<std::uint32_t>(r);
    m.r[o.a] = static_cast<std::uint32_t>(r >> 32);
}
// SMMUL/SMMLA/SMMLS: a = accumulator (15 none), x bit0 round, bit1 subtract.
inline void ex_smmul(Machine& m, const Op& o) {
    const std::int64_t p = static_cast<std::int64_t>(static_cast<std::int32_t>(m.r[o.n])) * static_cast<std::int32_t>(m.r[o.m]);
    std::int64_t acc = o.a == 15 ? 0 : static_cast<std::int64_t>(static_cast<std::uint64_t>(m.r[o.a]) << 32);
    std::uint64_t r = static_cast<std::uint64_t>(acc) + static_cast<std::uint64_t>((o.x & 2) ? -p : p);
    if (o.x & 1) r += 0x80000000u;
    m.r[o.d] = static_cast<std::uint32_t>(r >> 32);
}

}  // namespace vboard::m4
