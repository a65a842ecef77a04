// The FPv4-SP coprocessor space (CP10/CP11): decoder and executors. Every executor first checks
// CPACR (a NOCP usage fault when CP10/CP11 are off). Cycles: arithmetic, moves, compares and
// conversions 1; VMLA/VMLS/VNMLA/VNMLS and the fused forms 3; VDIV and VSQRT 14; VLDR/VSTR 2;
// VLDM/VSTM/VPUSH/VPOP 1+N words; a two-register VMOV 2.
#include "cpu/m4_alu.hpp"
#include "cpu/m4_decode.hpp"
#include "cpu/m4_exec_int.hpp"
#include "cpu/m4_fp_arith.hpp"
#include "cpu/m4_machine.hpp"

namespace vboard::m4 {
namespace {

using fp::BinOp;

// Data processing: d, n, m are S register numbers. x selects the operation.
enum FpOp : std::uint8_t { VMLA, VMLS, VNMLS, VNMLA, VMUL, VNMUL, VADD, VSUB, VDIV, VFNMS, VFNMA, VFMA, VFMS };

template <int OP>
void ex_vdp(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    std::uint32_t& f = m.fpscr;
    const std::uint32_t n = m.s[o.n], mm = m.s[o.m], d = m.s[o.d];
    std::uint32_t r = 0;
    switch (OP) {
    case VADD: r = fp::binop(BinOp::Add, n, mm, f); break;
    case VSUB: r = fp::binop(BinOp::Sub, n, mm, f); break;
    case VMUL: r = fp::binop(BinOp::Mul, n, mm, f); break;
    case VNMUL: r = fp::neg(fp::binop(BinOp::Mul, n, mm, f)); break;
    case VDIV: r = fp::binop(BinOp::Div, n, mm, f); m.cycle += 13; break;
    case VMLA: r = fp::binop(BinOp::Add, d, fp::binop(BinOp::Mul, n, mm, f), f); break;
    case VMLS: r = fp::binop(BinOp::Add, d, fp::neg(fp::binop(BinOp::Mul, n, mm, f)), f); break;
    case VNMLA: r = fp::binop(BinOp::Add, fp::neg(d), fp::neg(fp::binop(BinOp::Mul, n, mm, f)), f); break;
    case VNMLS: r = fp::binop(BinOp::Add, fp::neg(d), fp::binop(BinOp::Mul, n, mm, f), f); break;
    case VFMA: r = fp::muladd(d, n, mm, f); break;
    case VFMS: r = fp::muladd(d, fp::neg(n), mm, f); break;
    case VFNMA: r = fp::muladd(fp::neg(d), fp::neg(n), mm, f); break;
    case VFNMS: r = fp::muladd(fp::neg(d), n, mm, f); break;
    }
    if constexpr (OP == VMLA || OP == VMLS || OP == VNMLA || OP == VNMLS || OP == VFMA || OP == VFMS ||
                  OP == VFNMA || OP == VFNMS)
        m.cycle += 2;
    m.s[o.d] = r;
}

// One-operand operations: x: 0 VMOV, 1 VABS, 2 VNEG, 3 VSQRT.
template <int KIND>
void ex_vunary(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    const std::uint32_t v = m.s[o.m];
    if constexpr (KIND == 0) m.s[o.d] = v;
    else if constexpr (KIND == 1) m.s[o.d] = v & 0x7FFFFFFFu;
    else if constexpr (KIND == 2) m.s[o.d] = v ^ 0x80000000u;
    else {
        m.s[o.d] = fp::sqrt(v, m.fpscr);
        m.cycle += 13;
    }
}

void ex_vmov_imm(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    m.s[o.d] = o.imm;
}

// VCMP/VCMPE: x bit0 E, bit1 compare with zero.
void ex_vcmp(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    fp::compare(m.s[o.d], (o.x & 2) ? 0u : m.s[o.m], (o.x & 1) != 0, m.fpscr);
}

// VCVT between float and 32-bit integer: x 0 from unsigned, 1 from signed, 2 to unsigned,
// 3 to signed; y bit0 round toward zero.
void ex_vcvt_int(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    if (o.x < 2) m.s[o.d] = fp::from_int(m.s[o.m], o.x == 1, m.fpscr);
    else m.s[o.d] = fp::to_int(m.s[o.m], o.x == 3, (o.y & 1) != 0, m.fpscr);
}

// VCVT fixed point (in place on d): x bit0 signed, bit1 to fixed; y size; z fraction bits.
void ex_vcvt_fixed(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    if (o.x & 2) m.s[o.d] = fp::to_fixed(m.s[o.d], o.y, o.z, (o.x & 1) != 0, m.fpscr);
    else m.s[o.d] = fp::from_fixed(m.s[o.d], o.y, o.z, (o.x & 1) != 0, m.fpscr);
}

// VCVTB/VCVTT: x bit0 to half, y bit0 top half.
void ex_vcvt_half(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    const unsigned sh = (o.y & 1) ? 16 : 0;
    if (o.x & 1) {
        const std::uint16_t h = fp::single_to_half(m.s[o.m], m.fpscr);
        m.s[o.d] = (m.s[o.d] & ~(0xFFFFu << sh)) | (static_cast<std::uint32_t>(h) << sh);
    } else {
        m.s[o.d] = fp::half_to_single(static_cast<std::uint16_t>(m.s[o.m] >> sh), m.fpscr);
    }
}

// VMOV between a core register (a) and S register (d): x bit0 to core.
void ex_vmov_core(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    if (o.x & 1) m.r[o.a] = m.s[o.d];
    else m.s[o.d] = m.r[o.a];
}
// Two core registers (a, n) and two S registers (d, d+1) or one D register: x bit0 to core.
void ex_vmov_core2(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    if (o.x & 1) {
        m.r[o.a] = m.s[o.d];
        m.r[o.n] = m.s[(o.d + 1) & 31];
    } else {
        m.s[o.d] = m.r[o.a];
        m.s[(o.d + 1) & 31] = m.r[o.n];
    }
    m.cycle += 1;
}

void ex_vmrs(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    if (o.a == 15) {
        m.fn = (m.fpscr >> 31) & 1;
        m.fz = (m.fpscr >> 30) & 1;
        m.fc = (m.fpscr >> 29) & 1;
        m.fv = (m.fpscr >> 28) & 1;
    } else {
        m.r[o.a] = m.fpscr;
    }
}
void ex_vmsr(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    m.fpscr = m.r[o.a] & fp::kWritable;
}

// VLDR/VSTR: d first S register, y words (1 or 2), imm signed offset, n base (15: literal).
template <bool LOAD>
void ex_vldst(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    const std::uint32_t base = o.n == 15 ? (m.r[15] & ~3u) : m.r[o.n];
    const std::uint32_t addr = base + o.imm;
    for (unsigned i = 0; i < o.y; ++i) {
        if constexpr (LOAD) {
            std::uint32_t v;
            if (!m.load_aligned(addr + 4 * i, v)) return;
            m.s[(o.d + i) & 31] = v;
        } else {
            if (!m.store_aligned(addr + 4 * i, m.s[(o.d + i) & 31])) return;
        }
    }
    m.cycle += 1;
}

// VLDM/VSTM/VPUSH/VPOP: d first S register, imm word count, x bit0 writeback, bit1 decrement
// before.
template <bool LOAD>
void ex_vldstm(Machine& m, const Op& o) {
    if (!m.fp_enabled()) return;
    const std::uint32_t base = m.r[o.n];
    const std::uint32_t start = (o.x & 2) ? base - 4 * o.imm : base;
    for (unsigned i = 0; i < o.imm; ++i) {
        if constexpr (LOAD) {
            std::uint32_t v;
            if (!m.load_aligned(start + 4 * i, v)) return;
            m.s[(o.d + i) & 31] = v;
        } else {
            if (!m.store_aligned(start + 4 * i, m.s[(o.d + i) & 31])) return;
        }
    }
    if (o.x & 1) m.r[o.n] = (o.x & 2) ? start : base + 4 * o.imm;
    m.cycle += o.imm;
}

void ex_nocp(Machine& m, const Op&) {
    m.raise(FaultKind::UndefinedInstruction, m.pc, "coprocessor instruction (NOCP)");
}

std::uint8_t sreg(unsigned four, unsigned one) { return static_cast<std::uint8_t>((four << 1) | one); }

std::uint32_t vfp_expand_imm(unsigned imm8) {
    const std::uint32_t a = (imm8 >> 7) & 1, b = (imm8 >> 6) & 1, cd = (imm8 >> 4) & 3, efgh = imm8 & 15;
    return (a << 31) | ((b ^ 1) << 30) | (b ? 0x3E000000u : 0u) | (cd << 23) | (efgh << 19);
}

void load_store(std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned opc = (hw1 >> 4) & 0x1F;
    const bool dbl = (hw2 >> 8) & 1;
    const unsigned vd = (hw2 >> 12) & 15, dbit = (hw1 >> 6) & 1;
    const unsigned imm8 = hw2 & 0xFF;
    o.n = static_cast<std::uint8_t>(hw1 & 15);
    const bool load = opc & 1;
    // The first S register: Sd = Vd:D, or for D registers D = D:Vd, i.e. S(2*(D:Vd)).
    const unsigned first = dbl ? 2 * ((dbit << 4) | vd) : ((vd << 1) | dbit);
    if (dbl && dbit) return;  // D16-D31 do not exist here
    o.d = static_cast<std::uint8_t>(first);
    if ((opc & 0x12) == 0x10) {  // VLDR/VSTR (P=1, W=0)
        const std::uint32_t off = imm8 * 4;
        o.imm = ((hw1 >> 7) & 1) ? off : 0u - off;
        o.y = dbl ? 2 : 1;
        o.exec = load ? &ex_vldst<true> : &ex_vldst<false>;
        o.fx = load ? 0 : 1;
        return;
    }
    const bool p = (hw1 >> 8) & 1, u = (hw1 >> 7) & 1, w = (hw1 >> 5) & 1;
    if (p == u || (p && !w) || o.n == 15) return;  // not a load/store multiple
    const unsigned words = dbl ? imm8 : imm8;     // D registers: imm8 is twice their count
    if (words == 0 || first + words > 32 || (dbl && (imm8 & 1))) return;
    o.imm = words;
    o.x = static_cast<std::uint8_t>((w ? 1 : 0) | (p ? 2 : 0));
    o.exec = load ? &ex_vldstm<true> : &ex_vldstm<false>;
    o.fx = 1;  // writes the base or memory
}

void data_processing(std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    if ((hw2 >> 8) & 1) return;  // double precision: not in FPv4-SP
    const unsigned opc1 = (hw1 >> 4) & 0xB, opc2 = hw1 & 15, opc3 = (hw2 >> 6) & 3;
    const unsigned dbit = (hw1 >> 6) & 1, nbit = (hw2 >> 7) & 1, mbit = (hw2 >> 5) & 1;
    o.d = sreg((hw2 >> 12) & 15, dbit);
    o.n = sreg(hw1 & 15, nbit);
    o.m = sreg(hw2 & 15, mbit);
    const bool op = (hw2 >> 6) & 1;
    switch (opc1) {
    case 0x0: o.exec = op ? &ex_vdp<VMLS> : &ex_vdp<VMLA>; return;
    case 0x1: o.exec = op ? &ex_vdp<VNMLA> : &ex_vdp<VNMLS>; return;
    case 0x2: o.exec = op ? &ex_vdp<VNMUL> : &ex_vdp<VMUL>; return;
    case 0x3: o.exec = op ? &ex_vdp<VSUB> : &ex_vdp<VADD>; return;
    case 0x8: if (!op) o.exec = &ex_vdp<VDIV>; return;
    case 0x9: o.exec = op ? &ex_vdp<VFNMA> : &ex_vdp<VFNMS>; return;
    case 0xA: o.exec = op ? &ex_vdp<VFMS> : &ex_vdp<VFMA>; return;
    case 0xB: break;
    default: return;
    }
    if ((opc3 & 1) == 0) {  // VMOV immediate
        if (hw2 & 0xB0) return;
        o.imm = vfp_expand_imm((opc2 << 4) | (hw2 & 15));
        o.exec = &ex_vmov_imm;
        return;
    }
    switch (opc2) {
    case 0: o.exec = opc3 == 1 ? &ex_vunary<0> : &ex_vunary<1>; return;
    case 1: o.exec = opc3 == 1 ? &ex_vunary<2> : &ex_vunary<3>; return;
    case 2: case 3:
        o.x = opc2 & 1;
        o.y = (opc3 >> 1) & 1;
        o.exec = &ex_vcvt_half;
        return;
    case 4: case 5:
        o.x = static_cast<std::uint8_t>(((opc3 >> 1) & 1) | (opc2 == 5 ? 2 : 0));
        if (opc2 == 5 && (hw2 & 0x2F)) return;
        o.exec = &ex_vcmp;
        return;
    case 8:
        o.x = (opc3 >> 1) & 1;  // signed source when set
        o.exec = &ex_vcvt_int;
        return;
    case 12: case 13:
        o.x = opc2 == 13 ? 3 : 2;
        o.y = (opc3 >> 1) & 1;
        o.exec = &ex_vcvt_int;
        return;
    case 10: case 11: case 14: case 15: {
        const bool sx = (hw2 >> 7) & 1;
        const unsigned size = sx ? 32 : 16;
        const unsigned imm5 = ((hw2 & 15) << 1) | ((hw2 >> 5) & 1);
        if (imm5 > size) return;
        o.x = static_cast<std::uint8_t>(((opc2 & 1) ? 0 : 1) | ((opc2 & 4) ? 2 : 0));
        o.y = static_cast<std::uint8_t>(size);
        o.z = static_cast<std::uint8_t>(size - imm5);
        o.exec = &ex_vcvt_fixed;
        return;
    }
    default: return;
    }
}

void transfer(std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const bool to_core = (hw1 >> 4) & 1;
    const unsigned opc1 = (hw1 >> 5) & 7;
    const bool cp11 = (hw2 >> 8) & 1;
    o.a = static_cast<std::uint8_t>((hw2 >> 12) & 15);
    if (!cp11 && opc1 == 0) {  // VMOV Sn <-> Rt
        o.d = sreg(hw1 & 15, (hw2 >> 7) & 1);
        o.x = to_core;
        o.exec = &ex_vmov_core;
        return;
    }
    if (!cp11 && opc1 == 7 && (hw1 & 15) == 1) {  // VMRS / VMSR FPSCR
        if (to_core) o.exec = &ex_vmrs;
        else { o.exec = &ex_vmsr; o.fx = 1; }
        return;
    }
    if (cp11 && (opc1 & 6) == 0 && (hw2 & 0x7F) == 0x10) {  // VMOV Dd[x] <-> Rt
        const unsigned dn = ((hw2 >> 7) & 1) << 4 | (hw1 & 15);
        if (dn >= 16) return;
        o.d = static_cast<std::uint8_t>(2 * dn + ((hw1 >> 5) & 1));
        o.x = to_core;
        o.exec = &ex_vmov_core;
    }
}

void two_core_regs(std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const bool to_core = (hw1 >> 4) & 1;
    const bool dreg = (hw2 >> 8) & 1;
    if ((hw2 & 0xD0) != 0x10) return;
    o.a = static_cast<std::uint8_t>((hw2 >> 12) & 15);  // Rt
    o.n = static_cast<std::uint8_t>(hw1 & 15);          // Rt2
    const unsigned vm = hw2 & 15, mbit = (hw2 >> 5) & 1;
    if (dreg) {
        if (mbit) return;
        o.d = static_cast<std::uint8_t>(2 * vm);
    } else {
        o.d = sreg(vm, mbit);
        if (o.d == 31) return;
    }
    o.x = to_core;
    o.exec = &ex_vmov_core2;
}

}  // namespace

void decode_fp(std::uint32_t, std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned coproc = (hw2 >> 8) & 15;
    if ((hw1 & 0xFC00) != 0xEC00) return;  // the T=1 forms are not FPv4 instructions
    if (coproc != 10 && coproc != 11) {
        o.exec = &ex_nocp;
        return;
    }
    if ((hw1 & 0xFF00) == 0xEC00) {
        if ((hw1 & 0x00E0) == 0x0040) two_core_regs(hw1, hw2, o);
        else load_store(hw1, hw2, o);
        return;
    }
    if ((hw1 & 0xFF00) == 0xED00) {
        load_store(hw1, hw2, o);
        return;
    }
    if ((hw1 & 0xFF00) != 0xEE00) return;
    // 0xEExx: data processing or register transfer.
    if (hw2 & 0x10) transfer(hw1, hw2, o);
    else data_processing(hw1, hw2, o);
}

unsigned cycle_bound(const Op& o, std::uint32_t hw1) {
    if (o.exec == &ex_vldstm<true> || o.exec == &ex_vldstm<false>) return 1 + o.imm;
    if (o.exec == &ex_ldstm<true> || o.exec == &ex_ldstm<false> || o.exec == &ex_push || o.exec == &ex_pop)
        return 1 + o.y + kRefill;
    if ((hw1 & 0xEC00) == 0xEC00) return 14;  // coprocessor space: VDIV and VSQRT take 14
    if (o.exec == &ex_div<true> || o.exec == &ex_div<false>) return 12;
    // The commonest ones exactly, so that a block runs as close to the next event as it can:
    // data processing not to PC 1, a single load not to PC or a store 2, branches 2.
    if (o.d != 15) {
        if (is_data_processing(o.exec) && is_data_processing(o.exec_it)) return 1;
        static constexpr Exec kTwo[] = {
            &ex_ld_off<4, false>, &ex_ld_off<2, false>, &ex_ld_off<1, false>, &ex_ld_off<2, true>,
            &ex_ld_off<1, true>, &ex_st_off<4>, &ex_st_off<2>, &ex_st_off<1>,
            &ex_ldst<4, false, true, 0>, &ex_ldst<2, false, true, 0>, &ex_ldst<1, false, true, 0>,
            &ex_ldst<4, false, false, 0>, &ex_ldst<2, false, false, 0>, &ex_ldst<1, false, false, 0>,
            &ex_ldst<4, false, true, 2>,
        };
        for (Exec e : kTwo)
            if (o.exec == e && (o.exec_it == e || o.exec_it == nullptr)) return 2;
        if (o.exec == &ex_nop || o.exec == &ex_it || o.exec == &ex_movt) return 1;
    }
    if (o.exec == &ex_b || o.exec == &ex_bl || o.exec == &ex_cbz) return 1 + kRefill;
    for (Exec e : kBcondOn)
        if (o.exec == e) return 1 + kRefill;
    // Everything else: at most 3 (a load to PC, LDRD/STRD, TBB/TBH; data processing 1 or 2).
    return 3;
}

}  // namespace vboard::m4
