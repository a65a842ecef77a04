// Executors of the integer instruction set (data processing, multiply and divide, bit fields,
// loads and stores, branches). Each takes the machine and its decoded Op.
//
// Cycle counts follow the Cortex-M4 instruction timings. The run loop charges 1 cycle for
// every instruction; executors add the rest:
//   data processing 1, to PC 1+P; MUL 1, MLA/MLS 2, long multiplies 1; SDIV/UDIV 2..12;
//   single load or store 2 (we do not model the pipelining of neighbouring loads: each costs
//   2, which makes a run of N loads N cycles longer than the best case); LDR to PC 2+P;
//   LDM/STM/PUSH/POP 1+N (+P with PC); LDRD/STRD 3; branch taken 1+P, not taken 1; TBB/TBH 2+P.
// P, the pipeline refill, is 1..3 on the chip (by the alignment and width of the target and
// whether the address was speculated early); we charge 1, the zero-wait-state flash case of the
// TM4C123 at 16 MHz with an aligned target, so a taken branch costs 2 cycles.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "cpu/m4_alu.hpp"
#include "cpu/m4_machine.hpp"

namespace vboard::m4 {

inline constexpr unsigned kRefill = 1;

enum Dp : int { AND, BIC, ORR, ORN, EOR, ADD, ADC, SUB, SBC, RSB, MOV, MVN, TST, TEQ, CMP, CMN };

// Flexible second operand: immediate (imm, carry mode in x: 0 keep C, 2 clear, 3 set) or a
// register with an immediate shift (m, st, sn).
template <bool IMM>
inline Carried operand2(const Machine& m, const Op& o) {
    if constexpr (IMM) return {o.imm, o.x ? (o.x & 1) != 0 : m.fc};
    else return shift_c(m.r[o.m], o.st, o.sn, m.fc);
}

template <int OP, bool IMM>
inline void ex_dp(Machine& m, const Op& o) {
    const Carried b = operand2<IMM>(m, o);
    const std::uint32_t a = m.r[o.n];
    std::uint32_t r = 0;
    constexpr bool logical = OP == AND || OP == BIC || OP == ORR || OP == ORN || OP == EOR ||
                             OP == MOV || OP == MVN || OP == TST || OP == TEQ;
    AddResult ar{};
    switch (OP) {
    case AND: case TST: r = a & b.value; break;
    case BIC: r = a & ~b.value; break;
    case ORR: r = a | b.value; break;
    case ORN: r = a | ~b.value; break;
    case EOR: case TEQ: r = a ^ b.value; break;
    case MOV: r = b.value; break;
    case MVN: r = ~b.value; break;
    case ADD: case CMN: ar = add_with_carry(a, b.value, false); break;
    case ADC: ar = add_with_carry(a, b.value, m.fc); break;
    case SUB: case CMP: ar = add_with_carry(a, ~b.value, true); break;
    case SBC: ar = add_with_carry(a, ~b.value, m.fc); break;
    case RSB: ar = add_with_carry(~a, b.value, true); break;
    }
    if constexpr (!logical) r = ar.value;
    constexpr bool compare = OP == TST || OP == TEQ || OP == CMP || OP == CMN;
    if constexpr (!compare) m.r[o.d] = r;
    if (compare || m.set_flags(o)) {
        m.set_nz(r);
        if constexpr (logical) m.fc = b.carry;
        else {
            m.fc = ar.carry;
            m.fv = ar.overflow;
        }
    }
}

// The same, specialised by the decoder so that the hot path has no run-time choices: SRC 0 an
// immediate, 1 a plain register, 2..6 a register shifted by LSL, LSR, ASR, ROR (by sn) or RRX;
// S whether the flags are set.
template <int OP, int SRC, bool S>
inline void ex_dps(Machine& m, const Op& o) {
    Carried b;
    if constexpr (SRC == 0) b = {o.imm, o.x ? (o.x & 1) != 0 : m.fc};
    else if constexpr (SRC == 1) b = {m.r[o.m], m.fc};
    else if constexpr (SRC == 6) b = {(m.r[o.m] >> 1) | (static_cast<std::uint32_t>(m.fc) << 31), (m.r[o.m] & 1) != 0};
    else b = shift_c(m.r[o.m], SRC - 2, o.sn, m.fc);
    const std::uint32_t a = m.r[o.n];
    constexpr bool logical = OP == AND || OP == BIC || OP == ORR || OP == ORN || OP == EOR ||
                             OP == MOV || OP == MVN || OP == TST || OP == TEQ;
    constexpr bool compare = OP == TST || OP == TEQ || OP == CMP || OP == CMN;
    std::uint32_t r = 0;
    AddResult ar{};
    if constexpr (OP == AND || OP == TST) r = a & b.value;
    else if constexpr (OP == BIC) r = a & ~b.value;
    else if constexpr (OP == ORR) r = a | b.value;
    else if constexpr (OP == ORN) r = a | ~b.value;
    else if constexpr (OP == EOR || OP == TEQ) r = a ^ b.value;
    else if constexpr (OP == MOV) r = b.value;
    else if constexpr (OP == MVN) r = ~b.value;
    else if constexpr (OP == ADD || OP == CMN) {
        if constexpr (S || compare) {
            // Carry and overflow straight from the host's add.
            std::int32_t sr;
            ar.overflow = __builtin_add_overflow(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b.value), &sr);
            ar.value = a + b.value;
            ar.carry = ar.value < a;
        } else {
            r = a + b.value;
        }
    }
    else if constexpr (OP == ADC) ar = add_with_carry(a, b.value, m.fc);
    else if constexpr (OP == SUB || OP == CMP) {
        if constexpr (S || compare) {
            // a + ~b + 1: the carry is "no borrow".
            std::int32_t sr;
            ar.overflow = __builtin_sub_overflow(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b.value), &sr);
            ar.value = a - b.value;
            ar.carry = a >= b.value;
        } else {
            r = a - b.value;
        }
    }
    else if constexpr (OP == SBC) ar = add_with_carry(a, ~b.value, m.fc);
    else if constexpr (OP == RSB) { if constexpr (S) ar = add_with_carry(~a, b.value, true); else r = b.value - a; }
    constexpr bool plain_arith = (OP == ADD || OP == SUB || OP == RSB) && !S;
    if constexpr (!logical && !plain_arith) r = ar.value;
    if constexpr (!compare) m.r[o.d] = r;
    if constexpr (compare || S) {
        m.set_nz(r);
        if constexpr (logical) m.fc = b.carry;
        else {
            m.fc = ar.carry;
            m.fv = ar.overflow;
        }
    }
}

// 16-bit ADD Rd, Rm and MOV Rd, Rm with Rd = PC: a branch without interworking.
inline void ex_add_pc(Machine& m, const Op& o) {
    m.branch_write_pc(m.r[15] + m.r[o.m]);
    m.cycle += kRefill;
}
inline void ex_mov_pc(Machine& m, const Op& o) {
    m.branch_write_pc(m.r[o.m]);
    m.cycle += kRefill;
}

inline void ex_movt(Machine& m, const Op& o) { m.r[o.d] = (m.r[o.d] & 0xFFFF) | (o.imm << 16); }

// LSL/LSR/ASR/ROR by register: d = n shifted by the bottom byte of m.
template <int TYPE>
inline void ex_shift_reg(Machine& m, const Op& o) {
    const Carried c = shift_c(m.r[o.n], TYPE, m.r[o.m] & 0xFF, m.fc);
    m.r[o.d] = c.value;
    if (m.set_flags(o)) {
        m.set_nz(c.value);
        m.fc = c.carry;
    }
}

// --- multiply and divide -------------------------------------------------------------------
inline void ex_mul(Machine& m, const Op& o) {
    const std::uint32_t r = m.r[o.n] * m.r[o.m];
    m.r[o.d] = r;
    if (m.set_flags(o)) m.set_nz(r);
}
inline void ex_mla(Machine& m, const Op& o) {
    m.r[o.d] = m.r[o.n] * m.r[o.m] + m.r[o.a];
    m.cycle += 1;
}
inline void ex_mls(Machine& m, const Op& o) {
    m.r[o.d] = m.r[o.a] - m.r[o.n] * m.r[o.m];
    m.cycle += 1;
}
// Long multiplies: d = RdLo, a = RdHi. x: 0 UMULL, 1 SMULL, 2 UMLAL, 3 SMLAL, 4 UMAAL.
template <int KIND>
inline void ex_mull(Machine& m, const Op& o) {
    std::uint64_t r;
    const std::uint32_t n = m.r[o.n], mm = m.r[o.m];
    if constexpr (KIND == 0 || KIND == 2) r = static_cast<std::uint64_t>(n) * mm;
    else if constexpr (KIND == 1 || KIND == 3)
        r = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(n)) *
                                       static_cast<std::int32_t>(mm));
    else r = static_cast<std::uint64_t>(n) * mm + m.r[o.d] + m.r[o.a];
    if constexpr (KIND == 2 || KIND == 3) r += (static_cast<std::uint64_t>(m.r[o.a]) << 32) | m.r[o.d];
    m.r[o.d] = static_cast<std::uint32_t>(r);
    m.r[o.a] = static_cast<std::uint32_t>(r >> 32);
}

// Division terminates early: 2 cycles when the quotient is 0, then one more per 4 bits of
// quotient (by the operands' significant bits), at most 12.
inline unsigned div_cycles(std::uint32_t n, std::uint32_t d) {
    if (d == 0 || n < d) return 2;
    const int bits = std::countl_zero(d) - std::countl_zero(n) + 1;
    const unsigned c = 2 + static_cast<unsigned>((bits + 3) / 4);
    return c > 12 ? 12 : c;
}
template <bool SIGNED>
inline void ex_div(Machine& m, const Op& o) {
    const std::uint32_t n = m.r[o.n], d = m.r[o.m];
    if (d == 0) {
        if (m.div0_trap) {
            m.raise(FaultKind::DivideByZero, 0, "division by zero");
            return;
        }
        m.r[o.d] = 0;
        m.cycle += 1;
        return;
    }
    if constexpr (SIGNED) {
        const auto sn = static_cast<std::int32_t>(n), sd = static_cast<std::int32_t>(d);
        if (sn == INT32_MIN && sd == -1) m.r[o.d] = n;
        else m.r[o.d] = static_cast<std::uint32_t>(sn / sd);
        const std::uint32_t an = sn < 0 ? 0u - n : n, ad = sd < 0 ? 0u - d : d;
        m.cycle += div_cycles(an, ad) - 1;
    } else {
        m.r[o.d] = n / d;
        m.cycle += div_cycles(n, d) - 1;
    }
}

// --- miscellaneous data processing -----------------------------------------------------------
inline void ex_clz(Machine& m, const Op& o) { m.r[o.d] = static_cast<std::uint32_t>(std::countl_zero(m.r[o.m])); }
inline void ex_rbit(Machine& m, const Op& o) {
    std::uint32_t v = m.r[o.m];
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    m.r[o.d] = __builtin_bswap32(v);
}
inline void ex_rev(Machine& m, const Op& o) { m.r[o.d] = __builtin_bswap32(m.r[o.m]); }
inline void ex_rev16(Machine& m, const Op& o) {
    const std::uint32_t v = m.r[o.m];
    m.r[o.d] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
}
inline void ex_revsh(Machine& m, const Op& o) {
    const std::uint32_t v = m.r[o.m];
    m.r[o.d] = static_cast<std::uint32_t>(sext(((v & 0xFF) << 8) | ((v >> 8) & 0xFF), 16));
}

// Bit fields: sn = lsb, x = width (UBFX/SBFX) or msb (BFI/BFC).
inline void ex_ubfx(Machine& m, const Op& o) {
    const std::uint32_t v = m.r[o.n] >> o.sn;
    m.r[o.d] = o.x >= 32 ? v : v & ((1u << o.x) - 1);
}
inline void ex_sbfx(Machine& m, const Op& o) { m.r[o.d] = static_cast<std::uint32_t>(sext(m.r[o.n] >> o.sn, o.x)); }
inline void ex_bfi(Machine& m, const Op& o) {
    const unsigned width = o.x - o.sn + 1u;
    const std::uint32_t mask = (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1)) << o.sn;
    const std::uint32_t src = o.n == 15 ? 0 : m.r[o.n] << o.sn;  // n = 15 is BFC
    m.r[o.d] = (m.r[o.d] & ~mask) | (src & mask);
}

// SSAT/USAT: n shifted (st, sn), saturated to x bits.
template <bool SIGNED>
inline void ex_sat(Machine& m, const Op& o) {
    const auto v = static_cast<std::int32_t>(shift(m.r[o.n], o.st, o.sn, m.fc));
    bool sat = false;
    const std::int64_t r = SIGNED ? ssat(v, o.x, sat) : usat(v, o.x, sat);
    m.r[o.d] = static_cast<std::uint32_t>(r);
    if (sat) m.fq = true;
}
template <bool SIGNED>
inline void ex_sat16(Machine& m, const Op& o) {
    const std::uint32_t v = m.r[o.n];
    bool sat = false;
    const std::int32_t lo = sext(v, 16), hi = sext(v >> 16, 16);
    const std::int64_t rl = SIGNED ? ssat(lo, o.x, sat) : usat(lo, o.x, sat);
    const std::int64_t rh = SIGNED ? ssat(hi, o.x, sat) : usat(hi, o.x, sat);
    m.r[o.d] = (static_cast<std::uint32_t>(rl) & 0xFFFF) | (static_cast<std::uint32_t>(rh) << 16);
    if (sat) m.fq = true;
}

// Extends, with rotation sn and optional accumulate (a = 15 means none). x: 0 SXTB, 1 UXTB,
// 2 SXTH, 3 UXTH, 4 SXTB16, 5 UXTB16.
template <int KIND>
inline void ex_extend(Machine& m, const Op& o) {
    const std::uint32_t v = ror32(m.r[o.m], o.sn);
    const std::uint32_t acc = o.n == 15 ? 0 : m.r[o.n];
    std::uint32_t r;
    switch (KIND) {
    case 0: r = acc + static_cast<std::uint32_t>(sext(v, 8)); break;
    case 1: r = acc + (v & 0xFF); break;
    case 2: r = acc + static_cast<std::uint32_t>(sext(v, 16)); break;
    case 3: r = acc + (v & 0xFFFF); break;
    case 4: {
        const std::uint32_t lo = (acc + static_cast<std::uint32_t>(sext(v, 8))) & 0xFFFF;
        const std::uint32_t hi = ((acc >> 16) + static_cast<std::uint32_t>(sext(v >> 16, 8))) & 0xFFFF;
        r = lo | (hi << 16);
        break;
    }
    default: {
        const std::uint32_t lo = (acc + (v & 0xFF)) & 0xFFFF;
        const std::uint32_t hi = ((acc >> 16) + ((v >> 16) & 0xFF)) & 0xFFFF;
        r = lo | (hi << 16);
        break;
    }
    }
    m.r[o.d] = r;
}

// --- loads and stores ----------------------------------------------------------------------
// A value loaded into a register; PC loads interwork.
inline void load_to(Machine& m, unsigned d, std::uint32_t v) {
    if (d == 15) {
        m.bx_write_pc(v);
        m.cycle += kRefill;
    } else {
        m.r[d] = v;
    }
}

// Single loads and stores. MODE: 0 immediate offset (imm signed; x bit0 index, bit1 writeback),
// 1 register offset (m LSL sn), 2 literal (address in imm).
template <unsigned N, bool SIGNED, bool LOAD, int MODE>
inline void ex_ldst(Machine& m, const Op& o) {
    std::uint32_t addr, wb = 0;
    if constexpr (MODE == 0) {
        const std::uint32_t base = m.r[o.n];
        wb = base + o.imm;
        addr = (o.x & 1) ? wb : base;
    } else if constexpr (MODE == 1) {
        addr = m.r[o.n] + (m.r[o.m] << o.sn);
    } else {
        addr = o.imm;
    }
    // A device sees the access in the instruction's first cycle; the second is charged after.
    if constexpr (LOAD) {
        std::uint32_t v;
        if (!m.load<N>(addr, v)) return;
        if constexpr (SIGNED) v = static_cast<std::uint32_t>(sext(v, 8 * N));
        if constexpr (MODE == 0) if (o.x & 2) m.r[o.n] = wb;
        load_to(m, o.d, v);
    } else {
        if (!m.store<N>(addr, m.r[o.d])) return;
        if constexpr (MODE == 0) if (o.x & 2) m.r[o.n] = wb;
    }
    m.cycle += 1;
}

// The commonest single loads and stores, LDR/STR Rt, [Rn, #imm] without writeback, aligned and
// in SRAM or flash (loads) with no watchpoint set: the fast path has no choices and no frame;
// anything else goes to the general form.
template <unsigned N, bool SIGNED, bool LOAD>
[[gnu::noinline]] void ex_ldst_general(Machine& m, const Op& o) {
    ex_ldst<N, SIGNED, LOAD, 0>(m, o);
}
template <unsigned N, bool SIGNED>
inline void ex_ld_off(Machine& m, const Op& o) {
    const std::uint32_t addr = m.r[o.n] + o.imm;
    const std::uint8_t* p = nullptr;
    if ((addr & (N - 1)) == 0 && !m.watching) [[likely]] {
        if (addr - kSramBase <= kSramSize - N) p = m.sram + (addr - kSramBase);
        else if (addr <= kFlashSize - N) p = m.flash + addr;
    }
    if (p == nullptr) [[unlikely]] return ex_ldst_general<N, SIGNED, true>(m, o);
    std::uint32_t v = Machine::load_le<N>(p);
    if constexpr (SIGNED) v = static_cast<std::uint32_t>(sext(v, 8 * N));
    m.r[o.d] = v;
    m.cycle += 1;
}
template <unsigned N>
inline void ex_st_off(Machine& m, const Op& o) {
    const std::uint32_t addr = m.r[o.n] + o.imm;
    if ((addr & (N - 1)) != 0 || m.watching || m.sram_code || addr - kSramBase > kSramSize - N) [[unlikely]]
        return ex_ldst_general<N, false, false>(m, o);
    std::uint8_t* p = m.sram + (addr - kSramBase);
    const std::uint32_t v = m.r[o.d];
    if constexpr (N == 4) std::memcpy(p, &v, 4);
    else if constexpr (N == 2) { const auto h = static_cast<std::uint16_t>(v); std::memcpy(p, &h, 2); }
    else *p = static_cast<std::uint8_t>(v);
    m.cycle += 1;
}

// The same, as translated code calls them from its slow path (the address reached neither SRAM
// nor flash there, so it is nearly always a device's): the device is tried first, the forms
// above do anything else (Machine::try_device_read, try_device_write change nothing when they
// fail).
template <unsigned N, bool SIGNED>
void ex_ld_off_device(Machine& m, const Op& o) {
    std::uint32_t v;
    if (!m.try_device_read(m.r[o.n] + o.imm, N, v)) [[unlikely]] return ex_ld_off<N, SIGNED>(m, o);
    if constexpr (SIGNED) v = static_cast<std::uint32_t>(sext(v, 8 * N));
    m.r[o.d] = v;
    m.cycle += 1;
}
template <unsigned N>
void ex_st_off_device(Machine& m, const Op& o) {
    if (!m.try_device_write(m.r[o.n] + o.imm, N, m.r[o.d])) [[unlikely]] return ex_st_off<N>(m, o);
    m.cycle += 1;
}

// LDRD/STRD: d = Rt, a = Rt2, imm signed offset, x bit0 index, bit1 writeback; MODE 2 literal.
template <bool LOAD>
inline void ex_ldstd(Machine& m, const Op& o) {
    const std::uint32_t base = o.n == 15 ? (m.r[15] & ~3u) : m.r[o.n];
    const std::uint32_t wb = base + o.imm;
    const std::uint32_t addr = (o.x & 1) ? wb : base;
    if constexpr (LOAD) {
        std::uint32_t v1, v2;
        if (!m.load_aligned(addr, v1) || !m.load_aligned(addr + 4, v2)) return;
        if (o.x & 2) m.r[o.n] = wb;
        m.r[o.d] = v1;
        m.r[o.a] = v2;
    } else {
        if (!m.store_aligned(addr, m.r[o.d])) return;
        if (!m.store_aligned(addr + 4, m.r[o.a])) return;
        if (o.x & 2) m.r[o.n] = wb;
    }
    m.cycle += 2;
}

// LDM/STM (IA and DB), PUSH/POP: imm = register list, y its register count, x bit0 writeback,
// bit1 decrement before.
template <bool LOAD>
inline void ex_ldstm(Machine& m, const Op& o) {
    const std::uint32_t list = o.imm;
    const unsigned count = o.y;  // the register count, worked out by the decoder
    const std::uint32_t base = m.r[o.n];
    const std::uint32_t start = (o.x & 2) ? base - 4 * count : base;
    const std::uint32_t end = (o.x & 2) ? start : base + 4 * count;
    if (start & 3) { m.unaligned(start); return; }
    // Fast path: the whole transfer inside SRAM (stacks, buffers).
    if (!m.watching && start - kSramBase <= kSramSize - 4 * count) {
        std::uint8_t* p = m.sram + (start - kSramBase);
        m.cycle += count;
        if constexpr (LOAD) {
            // Writeback first: when the base is in the list the loaded value wins.
            if (o.x & 1) m.r[o.n] = end;
            for (std::uint32_t l = list & 0x7FFF; l; l &= l - 1, p += 4) std::memcpy(&m.r[std::countr_zero(l)], p, 4);
            if (list & 0x8000) {
                std::uint32_t v;
                std::memcpy(&v, p, 4);
                load_to(m, 15, v);
            }
        } else {
            for (std::uint32_t l = list; l; l &= l - 1, p += 4) std::memcpy(p, &m.r[std::countr_zero(l)], 4);
            if (m.sram_code) m.invalidate_code(start, 4 * count);
            if (o.x & 1) m.r[o.n] = end;
        }
        return;
    }
    std::uint32_t a = start;
    if constexpr (LOAD) {
        std::uint32_t vals[16];
        for (std::uint32_t l = list, i = 0; l; l &= l - 1, ++i) {
            if (!m.read<4>(a, vals[i])) return;
            a += 4;
        }
        // Writeback first: when the base is in the list the loaded value wins.
        if (o.x & 1) m.r[o.n] = end;
        unsigned i = 0;
        for (std::uint32_t l = list; l; l &= l - 1) {
            const unsigned reg = static_cast<unsigned>(std::countr_zero(l));
            load_to(m, reg, vals[i++]);
        }
    } else {
        for (std::uint32_t l = list; l; l &= l - 1) {
            const unsigned reg = static_cast<unsigned>(std::countr_zero(l));
            if (!m.write<4>(a, m.r[reg])) return;
            a += 4;
        }
        if (o.x & 1) m.r[o.n] = end;
    }
    m.cycle += count;
}

// PUSH and POP (STMDB/LDMIA on SP with writeback): the common case, the whole transfer inside
// SRAM and no watchpoint set, without the general form's choices; anything else takes it.
inline void ex_push(Machine& m, const Op& o) {
    const std::uint32_t count = o.y;
    const std::uint32_t start = m.r[13] - 4 * count;
    const std::uint32_t off = start - kSramBase;
    if ((start & 3) == 0 && !m.watching && off <= kSramSize - 4 * count) [[likely]] {
        std::uint8_t* p = m.sram + off;
        for (std::uint32_t l = o.imm; l; l &= l - 1, p += 4) std::memcpy(p, &m.r[std::countr_zero(l)], 4);
        if (m.sram_code) m.invalidate_code(start, 4 * count);
        m.r[13] = start;
        m.cycle += count;
        return;
    }
    ex_ldstm<false>(m, o);
}
inline void ex_pop(Machine& m, const Op& o) {
    const std::uint32_t count = o.y;
    const std::uint32_t start = m.r[13];
    const std::uint32_t off = start - kSramBase;
    if ((start & 3) == 0 && !m.watching && off <= kSramSize - 4 * count) [[likely]] {
        const std::uint8_t* p = m.sram + off;
        m.r[13] = start + 4 * count;  // SP is never in a POP's list
        m.cycle += count;
        for (std::uint32_t l = o.imm & 0x7FFF; l; l &= l - 1, p += 4) std::memcpy(&m.r[std::countr_zero(l)], p, 4);
        if (o.imm & 0x8000) {
            std::uint32_t v;
            std::memcpy(&v, p, 4);
            load_to(m, 15, v);
        }
        return;
    }
    ex_ldstm<true>(m, o);
}

// Exclusive access: N = 1, 2, 4; imm offset. STREX writes 0 to d on success, 1 otherwise.
template <unsigned N>
inline void ex_ldrex(Machine& m, const Op& o) {
    const std::uint32_t addr = m.r[o.n] + o.imm;
    if (addr & (N - 1)) { m.unaligned(addr); return; }
    std::uint32_t v;
    if (!m.read<N>(addr, v)) return;
    m.cycle += 1;
    m.excl_open = true;
    m.excl_addr = addr;
    m.r[o.d] = v;
}
template <unsigned N>
inline void ex_strex(Machine& m, const Op& o) {
    const std::uint32_t addr = m.r[o.n] + o.imm;
    if (addr & (N - 1)) { m.unaligned(addr); return; }
    // The local monitor only checks that an exclusive load is outstanding (the architecture
    // allows not comparing the address for the local monitor).
    if (m.excl_open) {
        if (!m.write<N>(addr, m.r[o.m])) return;
        m.r[o.d] = 0;
    } else {
        m.r[o.d] = 1;
    }
    m.excl_open = false;
    m.cycle += 1;
}
inline void ex_clrex(Machine& m, const Op&) { m.excl_open = false; }

// --- branches --------------------------------------------------------------------------------
inline void ex_b(Machine& m, const Op& o) {
    m.jump(o.imm);
    m.cycle += kRefill;
}
inline void ex_bcond(Machine& m, const Op& o) {
    if (m.cond(o.x)) {
        m.jump(o.imm);
        m.cycle += kRefill;
    }
}
// The same with the condition fixed (the decoder picks one per condition code).
template <unsigned C>
inline void ex_bcond_on(Machine& m, const Op& o) {
    if (m.cond(C)) {
        m.jump(o.imm);
        m.cycle += kRefill;
    }
}
inline constexpr Exec kBcondOn[15] = {
    &ex_bcond_on<0>,  &ex_bcond_on<1>,  &ex_bcond_on<2>,  &ex_bcond_on<3>,  &ex_bcond_on<4>,
    &ex_bcond_on<5>,  &ex_bcond_on<6>,  &ex_bcond_on<7>,  &ex_bcond_on<8>,  &ex_bcond_on<9>,
    &ex_bcond_on<10>, &ex_bcond_on<11>, &ex_bcond_on<12>, &ex_bcond_on<13>, &ex_bcond_on<14>,
};
// Short backward branches: also tell the run loop that a loop head was reached, unless the
// loop has been classified as not idle (z = 1).
inline void note_back_branch(Machine& m, const Op& o) {
    if (o.z != 1) {
        m.back_branch = true;
        m.back_branch_pc = m.pc;
        m.poke();
    }
}
inline void ex_b_back(Machine& m, const Op& o) {
    m.jump(o.imm);
    m.cycle += kRefill;
    note_back_branch(m, o);
}
inline void ex_bcond_back(Machine& m, const Op& o) {
    if (m.cond(o.x)) {
        m.jump(o.imm);
        m.cycle += kRefill;
        note_back_branch(m, o);
    }
}
// B . (a branch to itself): in a handler it is one of the start-up module's default handlers,
// a stop for good; in thread mode only an interrupt can move on (the idle-loop skip jumps there).
inline void ex_b_self(Machine& m, const Op& o) {
    if (m.handler_mode()) {
        m.raise(FaultKind::DefaultHandler, 0, "stopped in a handler that branches to itself");
        return;
    }
    ex_b_back(m, o);
}
inline void ex_bl(Machine& m, const Op& o) {
    m.r[14] = (m.pc + o.len) | 1;
    m.jump(o.imm);
    m.cycle += kRefill;
}
inline void ex_bx(Machine& m, const Op& o) {
    m.bx_write_pc(m.r[o.m]);
    m.cycle += kRefill;
}
inline void ex_blx(Machine& m, const Op& o) {
    const std::uint32_t target = m.r[o.m];
    m.r[14] = (m.pc + o.len) | 1;
    m.bx_write_pc(target);
    m.cycle += kRefill;
}
// CBZ (x = 0) / CBNZ (x = 1).
inline void ex_cbz(Machine& m, const Op& o) {
    if ((m.r[o.n] == 0) != (o.x != 0)) {
        m.jump(o.imm);
        m.cycle += kRefill;
    }
}
// The executors of conditional branches (taken or not), for coverage.
inline bool is_conditional_branch(Exec e) {
    if (e == &ex_bcond || e == &ex_bcond_back || e == &ex_cbz) return true;
    for (Exec x : kBcondOn)
        if (x == e) return true;
    return false;
}
template <bool HALF>
inline void ex_tb(Machine& m, const Op& o) {
    std::uint32_t off;
    const std::uint32_t base = m.r[o.n];
    if constexpr (HALF) {
        if (!m.load<2>(base + (m.r[o.m] << 1), off)) return;
    } else {
        if (!m.load<1>(base + m.r[o.m], off)) return;
    }
    m.jump(m.r[15] + 2 * off);
    m.cycle += 1 + kRefill;
}

inline void ex_it(Machine& m, const Op& o) { m.itstate = static_cast<std::uint8_t>(o.imm); }
inline void ex_nop(Machine&, const Op&) {}

}  // namespace vboard::m4
