// Decoder of the 32-bit Thumb-2 encodings (integer, DSP and system; the floating-point
// coprocessor space goes to decode_fp).
#include "cpu/m4_alu.hpp"
#include "cpu/m4_decode.hpp"
#include "cpu/m4_exec_dsp.hpp"
#include "cpu/m4_exec_int.hpp"
#include "cpu/m4_exec_sys.hpp"

namespace vboard::m4 {
namespace {

// Turns the two halfwords of a 32-bit Thumb-2 instruction into an Op: operand fields plus a
// pointer to the executor that will run it. decode32 picks an encoding class from the top bits of
// hw1, and that class's function fills the fields and picks the executor, often a template
// instance, so that less is left to decide at run time. PC-relative targets are worked out here
// from addr. An encoding that is not accepted leaves o.exec as the caller passed it, or sets it to
// nullptr, though other fields may already have been written.
std::uint8_t reg(std::uint32_t v, unsigned at) { return static_cast<std::uint8_t>((v >> at) & 15); }

// Data-processing executors by the 4-bit opcode; nullptr where the opcode is not data processing.
template <bool IMM>
Exec dp_exec(unsigned op, bool rd_is_pc, bool rn_is_pc, bool setflags) {
    // Rd = 15 with S set turns AND, EOR, ADD and SUB into the flag-only TST, TEQ, CMN and CMP.
    // Without S they keep their normal executor. Rn = 15 turns ORR and ORN into MOV and MVN, which
    // have no first operand. Both callers pass these conditions in, so the register and immediate
    // forms stay in step.
    switch (op) {
    case 0: return rd_is_pc && setflags ? &ex_dp<TST, IMM> : &ex_dp<AND, IMM>;
    case 1: return &ex_dp<BIC, IMM>;
    case 2: return rn_is_pc ? &ex_dp<MOV, IMM> : &ex_dp<ORR, IMM>;
    case 3: return rn_is_pc ? &ex_dp<MVN, IMM> : &ex_dp<ORN, IMM>;
    case 4: return rd_is_pc && setflags ? &ex_dp<TEQ, IMM> : &ex_dp<EOR, IMM>;
    case 8: return rd_is_pc && setflags ? &ex_dp<CMN, IMM> : &ex_dp<ADD, IMM>;
    case 10: return &ex_dp<ADC, IMM>;
    case 11: return &ex_dp<SBC, IMM>;
    case 13: return rd_is_pc && setflags ? &ex_dp<CMP, IMM> : &ex_dp<SUB, IMM>;
    case 14: return &ex_dp<RSB, IMM>;
    default: return nullptr;
    }
}

void load_store_multiple(std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned op = (hw1 >> 7) & 3;
    const bool load = (hw1 >> 4) & 1;
    if (op != 1 && op != 2) return;  // SRS/RFE: not in this profile
    o.n = reg(hw1, 0);
    // The mask drops SP from a load list, and both SP and PC from a store list. The next line
    // compares the result with hw2, so a list naming a forbidden register is rejected as a whole,
    // not trimmed, and so is an empty list.
    o.imm = hw2 & (load ? 0xDFFFu : 0x5FFFu);
    if (o.imm != hw2 || o.imm == 0) return;
    // Bit 0 of x is writeback and bit 1 is decrement-before, so a push-style STMDB with writeback
    // gives x = 3.
    o.x = static_cast<std::uint8_t>(((hw1 >> 5) & 1) | (op == 2 ? 2 : 0));
    o.exec = load ? &ex_ldstm<true> : &ex_ldstm<false>;
}

void dual_exclusive_table(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned op1 = (hw1 >> 7) & 3, op2 = (hw1 >> 4) & 3, op3 = (hw2 >> 4) & 15;
    o.n = reg(hw1, 0);
    if (op1 == 0 && op2 == 0) {  // STREX
        // In the word form the status register sits in bits 11:8 of hw2 and the stored register in
        // bits 15:12. The byte and halfword forms further down keep the status in bits 3:0
        // instead.
        o.d = reg(hw2, 8);
        o.m = reg(hw2, 12);
        o.imm = (hw2 & 0xFF) * 4;
        o.exec = &ex_strex<4>;
        return;
    }
    if (op1 == 0 && op2 == 1) {  // LDREX
        o.d = reg(hw2, 12);
        o.imm = (hw2 & 0xFF) * 4;
        o.exec = &ex_ldrex<4>;
        return;
    }
    // This test must follow the two word-exclusive cases: it takes what has P or W set, and those
    // cases are the ones with P, U and W all clear. What is left after it has P = 0, U = 1, W = 0.
    if ((op1 & 2) || (op2 & 2)) {  // LDRD/STRD
        const bool p = (hw1 >> 8) & 1, u = (hw1 >> 7) & 1, w = (hw1 >> 5) & 1;
        const bool load = (hw1 >> 4) & 1;
        o.d = reg(hw2, 12);
        o.a = reg(hw2, 8);
        const std::uint32_t off = (hw2 & 0xFF) * 4;
        // A subtracted offset is stored as its two's complement, so the base plus imm works in
        // both directions modulo 2^32: an offset of 8 with U = 0 becomes 0xFFFFFFF8.
        o.imm = u ? off : 0u - off;
        // Bit 0 of x is P (index before the access) and bit 1 is W (writeback), the same layout as
        // the imm8 form in ldst_forms.
        o.x = static_cast<std::uint8_t>((p ? 1 : 0) | (w ? 2 : 0));
        (void)addr;
        o.exec = load ? &ex_ldstd<true> : &ex_ldstd<false>;
        return;
    }
    if (op1 == 1 && op2 == 0) {  // STREXB, STREXH
        o.d = reg(hw2, 0);
        o.m = reg(hw2, 12);
        if (op3 == 4) o.exec = &ex_strex<1>;
        else if (op3 == 5) o.exec = &ex_strex<2>;
        return;
    }
    if (op1 == 1 && op2 == 1) {  // TBB, TBH, LDREXB, LDREXH
        o.m = reg(hw2, 0);
        o.d = reg(hw2, 12);
        // op3 values not listed leave exec untouched, so they stay undecoded.
        switch (op3) {
        case 0: o.exec = &ex_tb<false>; break;
        case 1: o.exec = &ex_tb<true>; break;
        case 4: o.exec = &ex_ldrex<1>; break;
        case 5: o.exec = &ex_ldrex<2>; break;
        default: break;
        }
    }
}

void data_shifted_reg(std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned op = (hw1 >> 5) & 15;
    const bool s = (hw1 >> 4) & 1;
    o.n = reg(hw1, 0);
    o.d = reg(hw2, 8);
    o.m = reg(hw2, 0);
    o.s = s ? 1 : 0;
    // The shift amount is split into imm3 and imm2: imm3 = 2 and imm2 = 1 give 2 * 4 + 1 = 9.
    const unsigned imm5 = (((hw2 >> 12) & 7) << 2) | ((hw2 >> 6) & 3);
    // This runs before the PKH test because PKHBT and PKHTB take their shift from the same st and
    // sn fields.
    decode_imm_shift((hw2 >> 4) & 3, imm5, o.st, o.sn);
    if (op == 6) {  // PKHBT, PKHTB
        // PKH has no flag-setting form, and bit 4 of hw2 must be clear. Bit 5 then tells PKHBT (0)
        // from PKHTB (1).
        if (s || (hw2 & 0x10)) return;
        o.x = (hw2 >> 5) & 1;
        o.exec = &ex_pkh;
        return;
    }
    o.exec = dp_exec<false>(op, o.d == 15, o.n == 15, s);
}

void data_modified_imm(std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned op = (hw1 >> 5) & 15;
    const bool s = (hw1 >> 4) & 1;
    o.n = reg(hw1, 0);
    o.d = reg(hw2, 8);
    o.s = s ? 1 : 0;
    // The twelve bits are gathered as i:imm3:imm8. For example i = 1, imm3 = 2, imm8 = 0x34 give
    // 0xA34, which thumb_expand_imm turns into the 32-bit constant.
    const std::uint32_t imm12 = (((hw1 >> 10) & 1) << 11) | (((hw2 >> 12) & 7) << 8) | (hw2 & 0xFF);
    const ModImm mi = thumb_expand_imm(imm12);
    o.imm = mi.value;
    // The carry of the expansion matters only for the logical operations.
    const bool logical = op <= 4;
    o.x = logical ? mi.carry_mode : 0;
    o.exec = dp_exec<true>(op, o.d == 15, o.n == 15, s);
}

void data_plain_imm(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned op = (hw1 >> 4) & 31;
    o.n = reg(hw1, 0);
    o.d = reg(hw2, 8);
    const std::uint32_t imm12 = (((hw1 >> 10) & 1) << 11) | (((hw2 >> 12) & 7) << 8) | (hw2 & 0xFF);
    const unsigned imm5 = (((hw2 >> 12) & 7) << 2) | ((hw2 >> 6) & 3);
    switch (op) {
    case 0: case 10:  // ADDW, SUBW, ADR
        if (o.n == 15) {
            // The PC reads as addr + 4 and is aligned down to a word for ADR. At addr 0x102 the
            // base is 0x104, so adding 8 gives 0x10C. The result is constant, hence the plain MOV
            // executor.
            const std::uint32_t base = (addr + 4) & ~3u;
            o.imm = op == 0 ? base + imm12 : base - imm12;
            o.exec = &ex_dp<MOV, true>;
        } else {
            o.imm = imm12;
            o.exec = op == 0 ? &ex_dp<ADD, true> : &ex_dp<SUB, true>;
        }
        return;
    case 4:  // MOVW
        // For MOVW and MOVT the Rn field is not a register but the top four bits of the constant:
        // n = 1 and imm12 = 0x234 give 0x1234.
        o.imm = (static_cast<std::uint32_t>(o.n) << 12) | imm12;
        o.exec = &ex_dp<MOV, true>;
        return;
    case 12:  // MOVT
        o.imm = (static_cast<std::uint32_t>(o.n) << 12) | imm12;
        o.exec = &ex_movt;
        return;
    case 16: case 18: case 24: case 26: {  // SSAT, SSAT16, USAT, USAT16
        const bool sgn = op < 24;
        const bool sh = (hw1 >> 5) & 1;
        const unsigned sat = hw2 & 31;
        // An ASR by 0 is not a valid shift for SSAT and USAT; that encoding is reused for the
        // two-halfword forms, so it must be caught before decode_imm_shift sees it.
        if (sh && imm5 == 0) {  // the 16-bit forms
            if (sgn) { o.x = static_cast<std::uint8_t>(sat + 1); o.exec = &ex_sat16<true>; }
            else { o.x = static_cast<std::uint8_t>(sat); o.exec = &ex_sat16<false>; }
            if ((hw2 >> 4) & 0xF && sgn) { /* bits 5:4 must be zero */ }
            return;
        }
        decode_imm_shift(sh ? ASR : LSL, imm5, o.st, o.sn);
        // The signed form encodes its width minus one, so a field of 7 means saturation to 8 bits.
        // The unsigned form encodes the width directly.
        o.x = static_cast<std::uint8_t>(sgn ? sat + 1 : sat);
        o.exec = sgn ? &ex_sat<true> : &ex_sat<false>;
        return;
    }
    case 20: case 28:  // SBFX, UBFX
        o.sn = static_cast<std::uint8_t>(imm5);
        o.x = static_cast<std::uint8_t>((hw2 & 31) + 1);
        // The field must fit in the register: lsb 28 with width 8 reaches 36 and is rejected. The
        // sum is done in int, so it can't wrap at 8 bits.
        if (o.sn + o.x > 32) return;
        o.exec = op == 20 ? &ex_sbfx : &ex_ubfx;
        return;
    case 22:  // BFI, BFC
        o.sn = static_cast<std::uint8_t>(imm5);
        // Here x is the top bit of the field, not its width as for SBFX and UBFX. A top bit below
        // the lowest bit would describe an empty or negative field and is rejected.
        o.x = static_cast<std::uint8_t>(hw2 & 31);
        if (o.x < o.sn) return;
        o.exec = &ex_bfi;
        return;
    default: return;
    }
}

void branch_misc(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned op1 = (hw2 >> 12) & 7, op = (hw1 >> 4) & 0x7F;
    const std::uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
    if ((op1 & 5) == 0) {
        // Bits 9:7 of hw1 all set would mean condition 14 or 15; those values are given over to
        // the system instructions handled below.
        if ((op & 0x38) != 0x38) {  // B<cond>.W
            // J2 lands above J1 here, and neither is combined with S, unlike in the B.W and BL
            // offset. Swapping the two layouts would send far branches to wrong targets.
            const std::uint32_t off = (s << 20) | (j2 << 19) | (j1 << 18) | ((hw1 & 63) << 12) | ((hw2 & 0x7FF) << 1);
            o.x = static_cast<std::uint8_t>((hw1 >> 6) & 15);
            o.imm = addr + 4 + static_cast<std::uint32_t>(sext(off, 21));
            // The _back executor is chosen when the target is the branch itself or at most 64
            // bytes before it: from 0x200, a target of 0x1C0 qualifies and 0x1BE does not.
            o.exec = o.imm <= addr && addr - o.imm <= 64 ? &ex_bcond_back : &ex_bcond;
            return;
        }
        if (op == 0x38 || op == 0x39) {  // MSR
            o.n = reg(hw1, 0);
            o.imm = hw2 & 0xFF;
            const unsigned mask = (hw2 >> 10) & 3;
            // For special registers 0 to 3 the mask picks which parts of the status register are
            // written, so a zero mask is not accepted. Other register numbers pass with any mask.
            if (o.imm <= 3 && mask == 0) return;
            o.x = static_cast<std::uint8_t>(mask);
            o.exec = &ex_msr;
            return;
        }
        if (op == 0x3A) {  // hints
            if (hw2 & 0x700) return;
            switch (hw2 & 0xFF) {
            case 2: o.exec = &ex_wfe; break;
            case 3: o.exec = &ex_wfi; break;
            case 4: o.exec = &ex_sev; break;
            // Hint numbers without an executor of their own, YIELD among them, run as NOP.
            default: o.exec = &ex_nop; break;
            }
            return;
        }
        if (op == 0x3B) {  // CLREX, DSB, DMB, ISB
            switch ((hw2 >> 4) & 15) {
            case 2: o.exec = &ex_clrex; break;
            // DSB, DMB and ISB share the NOP executor.
            case 4: case 5: case 6: o.exec = &ex_nop; break;
            default: break;
            }
            return;
        }
        if (op == 0x3E || op == 0x3F) {  // MRS
            o.d = reg(hw2, 8);
            o.imm = hw2 & 0xFF;
            o.exec = &ex_mrs;
            return;
        }
        return;  // UDF.W and the rest
    }
    if (op1 & 1) {  // B.W (op1 0x1), BL (op1 1x1)
        // I1 and I2 are the inverse of J1 and J2 XOR S. For 0xF7FF 0xBFFE, S, J1 and J2 are 1, so
        // I1 and I2 are 1 and the offset is -4: the target is addr itself, a branch to self.
        const std::uint32_t i1 = (~(j1 ^ s)) & 1, i2 = (~(j2 ^ s)) & 1;
        const std::uint32_t off = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1);
        o.imm = addr + 4 + static_cast<std::uint32_t>(sext(off, 25));
        // Only the plain branch has a short-backward variant; BL uses one executor whatever its
        // distance.
        o.exec = (op1 & 4) ? &ex_bl : (o.imm <= addr && addr - o.imm <= 64 ? &ex_b_back : &ex_b);
    }
}

// Single loads and stores: size N (1, 2, 4), sign.
template <unsigned N, bool SIGNED, bool LOAD>
void ldst_forms(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    o.n = reg(hw1, 0);
    o.d = reg(hw2, 12);
    if (LOAD && o.n == 15) {  // literal
        const std::uint32_t base = (addr + 4) & ~3u, imm12 = hw2 & 0xFFF;
        // imm holds the finished address, not an offset, and bit 7 of hw1 chooses add or subtract.
        // The literal case must come first, because for a load with Rn = 15 the bits tested below
        // have no addressing-mode meaning.
        o.imm = ((hw1 >> 7) & 1) ? base + imm12 : base - imm12;
        o.exec = &ex_ldst<N, SIGNED, LOAD, 2>;
        return;
    }
    if (!LOAD && o.n == 15) return;
    if ((hw1 >> 7) & 1) {  // imm12
        o.imm = hw2 & 0xFFF;
        // x = 1 is the P bit alone, so this form shares its executor with a pre-indexed imm8
        // access without writeback.
        o.x = 1;
        o.exec = &ex_ldst<N, SIGNED, LOAD, 0>;
        return;
    }
    if (hw2 & 0x800) {  // imm8 with P, U, W (P=1 U=1 W=0 is the unprivileged form, same here)
        const bool p = (hw2 >> 10) & 1, u = (hw2 >> 9) & 1, w = (hw2 >> 8) & 1;
        // With P and W both clear there would be neither an offset nor an update of the base, so
        // the encoding is not accepted.
        if (!p && !w) return;
        const std::uint32_t imm8 = hw2 & 0xFF;
        o.imm = u ? imm8 : 0u - imm8;
        o.x = static_cast<std::uint8_t>((p ? 1 : 0) | (w ? 2 : 0));
        o.exec = &ex_ldst<N, SIGNED, LOAD, 0>;
        return;
    }
    // Bits 11:6 of hw2 must be zero for the register-offset form; sn is then a left shift of 0 to
    // 3.
    if (((hw2 >> 6) & 63) == 0) {
        o.m = reg(hw2, 0);
        o.sn = static_cast<std::uint8_t>((hw2 >> 4) & 3);
        o.exec = &ex_ldst<N, SIGNED, LOAD, 1>;
    }
}

void store_single(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    switch ((hw1 >> 5) & 3) {
    case 0: ldst_forms<1, false, false>(addr, hw1, hw2, o); break;
    case 1: ldst_forms<2, false, false>(addr, hw1, hw2, o); break;
    case 2: ldst_forms<4, false, false>(addr, hw1, hw2, o); break;
    default: break;
    }
}

void load_single(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned size = (hw1 >> 5) & 3;
    const bool sgn = (hw1 >> 8) & 1;
    switch (size) {
    case 0: sgn ? ldst_forms<1, true, true>(addr, hw1, hw2, o) : ldst_forms<1, false, true>(addr, hw1, hw2, o); break;
    case 1: sgn ? ldst_forms<2, true, true>(addr, hw1, hw2, o) : ldst_forms<2, false, true>(addr, hw1, hw2, o); break;
    // A word fills the register, so there is no sign-extending word load to decode.
    case 2: if (!sgn) ldst_forms<4, false, true>(addr, hw1, hw2, o); break;
    default: break;
    }
    // Byte and halfword loads into PC are the preload hints.
    if (size < 2 && o.d == 15 && o.exec != nullptr) o.exec = &ex_nop;
}

void data_register(std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned op1 = (hw1 >> 4) & 15, op2 = (hw2 >> 4) & 15;
    o.n = reg(hw1, 0);
    o.d = reg(hw2, 8);
    o.m = reg(hw2, 0);
    if ((hw2 & 0xF000) != 0xF000) return;
    if (op1 < 8 && op2 == 0) {  // shifts by register
        o.s = (hw1 >> 4) & 1;
        static constexpr Exec table[4] = {&ex_shift_reg<LSL>, &ex_shift_reg<LSR>, &ex_shift_reg<ASR>, &ex_shift_reg<ROR>};
        // The low bit of op1 is the S flag, so shifting it out leaves the shift type as the index.
        o.exec = table[op1 >> 1];
        return;
    }
    if (op1 < 6 && (op2 & 8)) {  // extends with optional add
        // The rotation is encoded in bytes: a field of 3 rotates by 24 bits.
        o.sn = static_cast<std::uint8_t>(((hw2 >> 4) & 3) * 8);
        static constexpr Exec table[6] = {&ex_extend<2>, &ex_extend<3>, &ex_extend<4>, &ex_extend<5>, &ex_extend<0>, &ex_extend<1>};
        o.exec = table[op1];
        return;
    }
    if ((op1 & 8) && op2 < 8) {  // parallel add/subtract
        // op2 values 0 to 2 select the signed rows PS, PQ and PSH, and 4 to 6 the unsigned rows:
        // op2 = 5 gives 1 + 3 = 4, the PUQ row.
        const unsigned pre = (op2 & 3) + ((op2 & 4) ? 3 : 0);
        // Without this check op2 = 3 would be read as row 3, and op2 = 7 would index row 6, past
        // the end of the table.
        if ((op2 & 3) == 3) return;
        static constexpr Exec table[6][8] = {
#define SUDORA_PAR_ROW(P) {&ex_parallel<P, ADD8>, &ex_parallel<P, ADD16>, &ex_parallel<P, ASX>, nullptr, \
                           &ex_parallel<P, SUB8>, &ex_parallel<P, SUB16>, &ex_parallel<P, SAX>, nullptr}
            SUDORA_PAR_ROW(PS), SUDORA_PAR_ROW(PQ), SUDORA_PAR_ROW(PSH),
            SUDORA_PAR_ROW(PU), SUDORA_PAR_ROW(PUQ), SUDORA_PAR_ROW(PUH),
#undef SUDORA_PAR_ROW
        };
        o.exec = table[pre][op1 & 7];
        return;
    }
    if ((op1 & 12) == 8 && (op2 & 12) == 8) {
        const unsigned a = op1 & 3, b = op2 & 3;
        if (a == 0) {
            // The template argument is b with its two bits swapped, so entries 1 and 2 look out of
            // order but are not.
            static constexpr Exec q[4] = {&ex_qaddsub<0>, &ex_qaddsub<2>, &ex_qaddsub<1>, &ex_qaddsub<3>};
            o.exec = q[b];
        } else if (a == 1) {
            // These one-operand instructions encode their source register twice, and the two
            // copies must agree. CLZ below has the same rule.
            if (o.n != o.m) return;
            static constexpr Exec r[4] = {&ex_rev, &ex_rev16, &ex_rbit, &ex_revsh};
            o.exec = r[b];
        } else if (a == 2 && b == 0) {
            o.exec = &ex_sel;
        } else if (a == 3 && b == 0) {
            if (o.n != o.m) return;
            o.exec = &ex_clz;
        }
    }
}

void multiply(std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned op1 = (hw1 >> 4) & 7, op2 = (hw2 >> 4) & 3;
    o.n = reg(hw1, 0);
    o.a = reg(hw2, 12);
    o.d = reg(hw2, 8);
    o.m = reg(hw2, 0);
    if (hw2 & 0xC0) return;
    switch (op1) {
    case 0:
        // An accumulator field of 15 means there is none, which separates MUL from MLA. MLS has no
        // such short form, so it rejects 15.
        if (op2 == 0) o.exec = o.a == 15 ? &ex_mul : &ex_mla;
        else if (op2 == 1 && o.a != 15) o.exec = &ex_mls;
        return;
    // The two half selectors are swapped so that bit 0 of x belongs to Rn and bit 1 to Rm: op2 = 2
    // gives x = 1. SMLALxy in long_multiply uses the same layout.
    case 1: o.x = static_cast<std::uint8_t>(((op2 >> 1) & 1) | ((op2 & 1) << 1)); o.exec = &ex_smulxy; return;
    case 2: if (op2 < 2) { o.x = static_cast<std::uint8_t>(op2); o.exec = &ex_smlad; } return;
    case 3: if (op2 < 2) { o.x = static_cast<std::uint8_t>(op2 << 1); o.exec = &ex_smulwy; } return;
    // Bit 1 of x marks the subtracting variant of an executor shared with case 2; cases 5 and 6
    // share ex_smmul in the same way.
    case 4: if (op2 < 2) { o.x = static_cast<std::uint8_t>(op2 | 2); o.exec = &ex_smlad; } return;
    case 5: if (op2 < 2) { o.x = static_cast<std::uint8_t>(op2); o.exec = &ex_smmul; } return;
    case 6: if (op2 < 2 && o.a != 15) { o.x = static_cast<std::uint8_t>(op2 | 2); o.exec = &ex_smmul; } return;
    default: if (op2 == 0) o.exec = &ex_usad8; return;
    }
}

void long_multiply(std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned op1 = (hw1 >> 4) & 7, op2 = (hw2 >> 4) & 15;
    o.n = reg(hw1, 0);
    o.d = reg(hw2, 12);  // RdLo
    o.a = reg(hw2, 8);   // RdHi
    o.m = reg(hw2, 0);
    switch (op1) {
    case 0: if (op2 == 0) o.exec = &ex_mull<1>; return;
    // Division has one destination, encoded where the long multiplies keep RdHi, while the RdLo
    // field must read 15. The result register is therefore moved from a to d. UDIV does the same.
    case 1: if (op2 == 15 && o.d == 15) { o.d = o.a; o.exec = &ex_div<true>; } return;
    case 2: if (op2 == 0) o.exec = &ex_mull<0>; return;
    case 3: if (op2 == 15 && o.d == 15) { o.d = o.a; o.exec = &ex_div<false>; } return;
    case 4:
        if (op2 == 0) o.exec = &ex_mull<3>;
        else if ((op2 & 12) == 8) { o.x = static_cast<std::uint8_t>(((op2 >> 1) & 1) | ((op2 & 1) << 1)); o.exec = &ex_smlalxy; }
        else if ((op2 & 14) == 12) { o.x = static_cast<std::uint8_t>(op2 & 1); o.exec = &ex_smlald; }
        return;
    case 5: if ((op2 & 14) == 12) { o.x = static_cast<std::uint8_t>((op2 & 1) | 2); o.exec = &ex_smlald; } return;
    case 6:
        if (op2 == 0) o.exec = &ex_mull<2>;
        else if (op2 == 6) o.exec = &ex_mull<4>;
        return;
    default: return;
    }
}

}  // namespace

// hw1 must be the first halfword of a 32-bit instruction. Its bits 12:11 are then never 00; a
// 16-bit instruction passed here would fall through to the op1 == 3 tests and be decoded as
// something else.
void decode32(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& o) {
    const unsigned op1 = (hw1 >> 11) & 3, op2 = (hw1 >> 4) & 0x7F;
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) load_store_multiple(hw1, hw2, o);
        else if ((op2 & 0x64) == 0x04) dual_exclusive_table(addr, hw1, hw2, o);
        else if ((op2 & 0x60) == 0x20) data_shifted_reg(hw1, hw2, o);
        else decode_fp(addr, hw1, hw2, o);
        return;
    }
    if (op1 == 2) {
        // Bit 15 of hw2 separates branches and system instructions from the immediates, so it has
        // to be tested before op2, whose bits mean something different for each.
        if (hw2 & 0x8000) branch_misc(addr, hw1, hw2, o);
        else if (op2 & 0x20) data_plain_imm(addr, hw1, hw2, o);
        else data_modified_imm(hw1, hw2, o);
        return;
    }
    // op1 == 3
    if ((op2 & 0x71) == 0x00) store_single(addr, hw1, hw2, o);
    else if ((op2 & 0x67) == 0x01 || (op2 & 0x67) == 0x03 || (op2 & 0x67) == 0x05) load_single(addr, hw1, hw2, o);
    else if ((op2 & 0x70) == 0x20) data_register(hw1, hw2, o);
    else if ((op2 & 0x78) == 0x30) multiply(hw1, hw2, o);
    else if ((op2 & 0x78) == 0x38) long_multiply(hw1, hw2, o);
    else if (op2 & 0x40) decode_fp(addr, hw1, hw2, o);
}

}  // namespace vboard::m4
