// Decoder of the 16-bit Thumb encodings.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "cpu/m4_alu.hpp"
#include "cpu/m4_decode.hpp"
#include "cpu/m4_exec_dsp.hpp"
#include "cpu/m4_exec_int.hpp"
#include "cpu/m4_exec_sys.hpp"

namespace vboard::m4 {

// Turns one Thumb instruction into an Op by choosing its executor and filling in registers,
// immediates and absolute targets. decode() clears the Op, sends it to the 16-bit or 32-bit
// decoder, then runs passes that swap general executors for faster or narrower ones. The 16-bit
// decoders signal an undefined encoding just by returning with exec still null, which decode()
// turns into ex_undefined. exec serves outside an IT block and exec_it inside one; the passes
// compare exec by address, so their order matters.
void set_undefined(Op& o) { o.exec = &ex_undefined; }

namespace {

// The decoders pick the generic data-processing executor ex_dp<OP, IMM>; this pass replaces it
// by the specialisation for the operand form and the flag setting (ex_dps), and gives the
// 16-bit flag-setting forms their no-flags twin for use inside an IT block.
struct DpTables {
    // First index is the operation; the second is 1 for an immediate operand, 0 for a register.
    Exec generic[16][2]{};
    // The middle index is the operand form: 0 immediate, 1 unshifted register, 2 + st shifted
    // register, 6 RRX. The last index is 1 when flags are written.
    Exec special[16][7][2]{};
};

template <int OP, int... SRC>
constexpr void fill_op(DpTables& t, std::integer_sequence<int, SRC...>) {
    t.generic[OP][0] = &ex_dp<OP, false>;
    t.generic[OP][1] = &ex_dp<OP, true>;
    ((t.special[OP][SRC][0] = &ex_dps<OP, SRC, false>, t.special[OP][SRC][1] = &ex_dps<OP, SRC, true>), ...);
}
template <int... OP>
constexpr DpTables make_tables(std::integer_sequence<int, OP...>) {
    DpTables t{};
    (fill_op<OP>(t, std::make_integer_sequence<int, 7>{}), ...);
    return t;
}
// Built at compile time, so the tables need no start-up order.
constexpr DpTables kDp = make_tables(std::make_integer_sequence<int, 16>{});

}  // namespace

// Looks `e` up among the ex_dps executors only. A generic ex_dp yields false, so the question
// makes sense only for an Op that decode() has finished.
bool is_data_processing(Exec e) {
    // Asked for every instruction of every block built: one binary search of the executors.
    static const std::vector<Exec> sorted = [] {
        std::vector<Exec> v;
        for (const auto& by_src : kDp.special)
            for (const auto& pair : by_src) v.insert(v.end(), {pair[0], pair[1]});
        // std::less gives unrelated pointers a total order, which a bare < does not promise. The
        // search below must use the same order.
        std::sort(v.begin(), v.end(), std::less<>{});
        return v;
    }();
    return std::binary_search(sorted.begin(), sorted.end(), e, std::less<>{});
}

namespace {

// Finds the generic executor by comparing addresses and replaces it through the same indices. An
// Op with any other executor passes through unchanged, its exec_it still null.
void specialise(Op& o) {
    for (int op = 0; op < 16; ++op)
        for (int imm = 0; imm < 2; ++imm) {
            if (o.exec != kDp.generic[op][imm]) continue;
            int src = 0;
            // An LSL by 0 is a plain register operand and gets its own form. For example, ADDS R0,
            // R1, R2 takes form 1, while a nonzero shift takes 2 + st.
            if (!imm) src = o.st == RRX ? 6 : (o.st == LSL && o.sn == 0) ? 1 : 2 + o.st;
            const bool compare = op == TST || op == TEQ || op == CMP || op == CMN;
            // s is 0 for no flags, 1 for flags everywhere, 2 for flags only outside an IT block.
            // With s = 2, outside is true and inside false; comparisons write flags in both places
            // whatever s says.
            const bool outside = compare || o.s != 0, inside = compare || o.s == 1;
            o.exec = kDp.special[op][src][outside];
            o.exec_it = kDp.special[op][src][inside];
            // A comparison writes no register: its Rd field (1111 in the 32-bit forms) must not
            // read as a write to PC to the block builder.
            if (compare) o.d = 0;
            return;
        }
}

}  // namespace

namespace {

// LDR/STR Rt, [Rn, #imm] (offset addressing, no writeback, Rt not PC) to their fast forms.
void specialise_offset_access(Op& o) {
    if (o.x != 1 || o.d == 15) return;
    struct Pair { Exec general, fast; };
    static constexpr Pair kPairs[] = {
        {&ex_ldst<4, false, true, 0>, &ex_ld_off<4, false>}, {&ex_ldst<2, false, true, 0>, &ex_ld_off<2, false>},
        {&ex_ldst<1, false, true, 0>, &ex_ld_off<1, false>}, {&ex_ldst<2, true, true, 0>, &ex_ld_off<2, true>},
        {&ex_ldst<1, true, true, 0>, &ex_ld_off<1, true>},   {&ex_ldst<4, false, false, 0>, &ex_st_off<4>},
        {&ex_ldst<2, false, false, 0>, &ex_st_off<2>},       {&ex_ldst<1, false, false, 0>, &ex_st_off<1>},
    };
    // Only the immediate-offset executors are listed, so register-offset and literal accesses keep
    // their general form.
    for (const Pair& p : kPairs) {
        if (o.exec != p.general) continue;
        // An exec_it that already differs from the general executor was chosen on purpose and is
        // kept.
        if (o.exec_it == nullptr || o.exec_it == p.general) o.exec_it = p.fast;
        o.exec = p.fast;
        return;
    }
}

}  // namespace

void decode(std::uint32_t addr, std::uint32_t hw1, std::uint32_t hw2, Op& out) {
    // Fields a decoder does not set must have their defaults, since `out` may hold an earlier
    // decode; a stale exec would also hide an undefined encoding.
    out = Op{};
    if (is_32bit(hw1)) {
        out.len = 4;
        decode32(addr, hw1, hw2, out);
    } else {
        out.len = 2;
        decode16(addr, hw1, out);
    }
    if (out.exec == nullptr) set_undefined(out);
    specialise(out);
    if (out.exec == &ex_ldstm<true> || out.exec == &ex_ldstm<false>) {
        // y is the number of registers transferred: PUSH {R4, LR} has the list 0x4010, so y is 2.
        out.y = static_cast<std::uint8_t>(std::popcount(out.imm));
        if (out.n == 13 && out.exec == &ex_ldstm<false> && out.x == 3) out.exec = &ex_push;
        if (out.n == 13 && out.exec == &ex_ldstm<true> && out.x == 1) out.exec = &ex_pop;
    }
    specialise_offset_access(out);
    // Only the plain conditional branch is replaced by one executor per condition. Short backward
    // branches arrive as ex_bcond_back and keep it.
    if (out.exec == &ex_bcond && out.x < 15) out.exec = out.exec_it = kBcondOn[out.x];
    // Must stay last: it copies the final exec, so PUSH, POP and the like run the same narrowed
    // executor inside an IT block.
    if (out.exec_it == nullptr) out.exec_it = out.exec;
}

namespace {

std::uint8_t lo(std::uint32_t hw, unsigned at) { return static_cast<std::uint8_t>((hw >> at) & 7); }

// type is never 3 here, because decode16 sends that pattern to add_sub. LSL by 0 is MOVS Rd, Rm.
void shift_imm(std::uint32_t hw, Op& o) {
    const unsigned type = (hw >> 11) & 3, imm5 = (hw >> 6) & 31;
    o.d = lo(hw, 0);
    o.m = lo(hw, 3);
    decode_imm_shift(type, imm5, o.st, o.sn);
    o.s = 2;
    o.exec = &ex_dp<MOV, false>;
}

// Example: 0x1C48 has bit 10 set and bit 9 clear, giving d = 0, n = 1, imm = 1, which is ADDS R0,
// R1, #1.
void add_sub(std::uint32_t hw, Op& o) {
    const bool imm = (hw >> 10) & 1, sub = (hw >> 9) & 1;
    o.d = lo(hw, 0);
    o.n = lo(hw, 3);
    o.s = 2;
    if (imm) {
        o.imm = (hw >> 6) & 7;
        o.exec = sub ? &ex_dp<SUB, true> : &ex_dp<ADD, true>;
    } else {
        o.m = lo(hw, 6);
        o.exec = sub ? &ex_dp<SUB, false> : &ex_dp<ADD, false>;
    }
}

void imm8_ops(std::uint32_t hw, Op& o) {
    o.d = o.n = lo(hw, 8);
    o.imm = hw & 0xFF;
    o.s = 2;
    switch ((hw >> 11) & 3) {
    case 0: o.exec = &ex_dp<MOV, true>; break;
    case 1: o.exec = &ex_dp<CMP, true>; break;
    case 2: o.exec = &ex_dp<ADD, true>; break;
    default: o.exec = &ex_dp<SUB, true>; break;
    }
}

void data_reg(std::uint32_t hw, Op& o) {
    const std::uint8_t rdn = lo(hw, 0), rm = lo(hw, 3);
    o.d = o.n = rdn;
    o.m = rm;
    o.s = 2;
    switch ((hw >> 6) & 15) {
    case 0: o.exec = &ex_dp<AND, false>; break;
    case 1: o.exec = &ex_dp<EOR, false>; break;
    case 2: o.exec = &ex_shift_reg<LSL>; break;
    case 3: o.exec = &ex_shift_reg<LSR>; break;
    case 4: o.exec = &ex_shift_reg<ASR>; break;
    case 5: o.exec = &ex_dp<ADC, false>; break;
    case 6: o.exec = &ex_dp<SBC, false>; break;
    case 7: o.exec = &ex_shift_reg<ROR>; break;
    case 8: o.exec = &ex_dp<TST, false>; break;
    // Negation is a reverse subtract from 0, so the source register moves to n and the immediate
    // form is used.
    case 9: o.n = rm; o.imm = 0; o.exec = &ex_dp<RSB, true>; break;
    case 10: o.exec = &ex_dp<CMP, false>; break;
    case 11: o.exec = &ex_dp<CMN, false>; break;
    case 12: o.exec = &ex_dp<ORR, false>; break;
    case 13: o.n = rm; o.m = rdn; o.exec = &ex_mul; break;
    case 14: o.exec = &ex_dp<BIC, false>; break;
    default: o.exec = &ex_dp<MVN, false>; break;
    }
}

void special(std::uint32_t hw, Op& o) {
    // Bit 7 is the high bit of the destination number: 0x4485 gives 8 | 5 = 13, so it is ADD SP,
    // R0. s stays 0, so ADD and MOV here leave the flags alone.
    const std::uint8_t rdn = static_cast<std::uint8_t>(((hw >> 4) & 8) | (hw & 7));
    const std::uint8_t rm = static_cast<std::uint8_t>((hw >> 3) & 15);
    o.d = o.n = rdn;
    o.m = rm;
    switch ((hw >> 8) & 3) {
    // Writing PC is a branch, so that case gets its own executor, which is_data_processing() does
    // not count as data processing.
    case 0: o.exec = rdn == 15 ? &ex_add_pc : &ex_dp<ADD, false>; break;
    case 1: o.exec = &ex_dp<CMP, false>; break;
    case 2: o.exec = rdn == 15 ? &ex_mov_pc : &ex_dp<MOV, false>; break;
    default:
        if (hw & 7) return;  // SBZ bits set: undefined
        o.exec = (hw & 0x80) ? &ex_blx : &ex_bx;
        break;
    }
}

void load_store_reg(std::uint32_t hw, Op& o) {
    o.d = lo(hw, 0);
    o.n = lo(hw, 3);
    o.m = lo(hw, 6);
    static constexpr Exec table[8] = {
        &ex_ldst<4, false, false, 1>, &ex_ldst<2, false, false, 1>, &ex_ldst<1, false, false, 1>,
        &ex_ldst<1, true, true, 1>,   &ex_ldst<4, false, true, 1>,  &ex_ldst<2, false, true, 1>,
        &ex_ldst<1, false, true, 1>,  &ex_ldst<2, true, true, 1>,
    };
    o.exec = table[(hw >> 9) & 7];
}

void misc(std::uint32_t addr, std::uint32_t hw, Op& o) {
    if ((hw & 0xFF00) == 0xB000) {  // ADD/SUB SP, SP, #imm7*4
        o.d = o.n = 13;
        o.imm = (hw & 0x7F) * 4;
        o.exec = (hw & 0x80) ? &ex_dp<SUB, true> : &ex_dp<ADD, true>;
        return;
    }
    if ((hw & 0xF500) == 0xB100) {  // CBZ/CBNZ
        o.n = lo(hw, 0);
        o.x = (hw >> 11) & 1;
        // The offset is unsigned, so the target lies from addr + 4 to addr + 130. For 0xB108 it is
        // addr + 6.
        o.imm = addr + 4 + ((((hw >> 9) & 1) << 6) | (((hw >> 3) & 31) << 1));
        o.exec = &ex_cbz;
        return;
    }
    if ((hw & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
        o.d = lo(hw, 0);
        o.m = lo(hw, 3);
        // Rn = 15 selects the extension without an addend, as in the 32-bit encodings.
        o.n = 15;
        static constexpr Exec table[4] = {&ex_extend<2>, &ex_extend<0>, &ex_extend<3>, &ex_extend<1>};
        o.exec = table[(hw >> 6) & 3];
        return;
    }
    if ((hw & 0xFE00) == 0xB400) {  // PUSH
        o.n = 13;
        // Bit 8 stands for LR and moves to bit 14 of the register list; in POP it stands for PC
        // and moves to bit 15. An empty list is left undefined in both.
        o.imm = (hw & 0xFF) | ((hw & 0x100) << 6);
        if (o.imm == 0) return;
        o.x = 3;
        o.exec = &ex_ldstm<false>;
        return;
    }
    if ((hw & 0xFFE8) == 0xB660) {  // CPS
        o.x = (hw >> 4) & 1;
        o.y = static_cast<std::uint8_t>(((hw >> 1) & 1) | ((hw & 1) << 1));  // I is bit 1, F bit 0
        o.exec = &ex_cps;
        return;
    }
    if ((hw & 0xFF00) == 0xBA00) {  // REV, REV16, REVSH
        o.d = lo(hw, 0);
        o.m = lo(hw, 3);
        switch ((hw >> 6) & 3) {
        case 0: o.exec = &ex_rev; break;
        case 1: o.exec = &ex_rev16; break;
        case 3: o.exec = &ex_revsh; break;
        default: return;
        }
        return;
    }
    if ((hw & 0xFE00) == 0xBC00) {  // POP
        o.n = 13;
        o.imm = (hw & 0xFF) | ((hw & 0x100) << 7);
        if (o.imm == 0) return;
        o.x = 1;
        o.exec = &ex_ldstm<true>;
        return;
    }
    if ((hw & 0xFF00) == 0xBE00) {
        o.imm = hw & 0xFF;
        o.exec = &ex_bkpt;
        return;
    }
    if ((hw & 0xFF00) == 0xBF00) {
        if (hw & 0xF) {  // IT
            const unsigned firstcond = (hw >> 4) & 15;
            if (firstcond == 15) return;
            // With condition AL there can be no "else" slot, so only the terminating bit of the
            // mask may be set.
            if (firstcond == 14 && std::popcount(hw & 0xF) != 1) return;
            o.imm = hw & 0xFF;
            o.exec = &ex_it;
            return;
        }
        switch ((hw >> 4) & 15) {
        case 2: o.exec = &ex_wfe; break;
        case 3: o.exec = &ex_wfi; break;
        case 4: o.exec = &ex_sev; break;
        default: o.exec = &ex_nop; break;  // NOP, YIELD and unallocated hints
        }
        return;
    }
}

}  // namespace

void decode16(std::uint32_t addr, std::uint32_t hw, Op& o) {
    switch (hw >> 12) {
    case 0: case 1:
        if ((hw >> 11) == 3) add_sub(hw, o);
        else shift_imm(hw, o);
        return;
    case 2: case 3: imm8_ops(hw, o); return;
    case 4:
        if ((hw >> 10) == 0x10) { data_reg(hw, o); return; }
        if ((hw >> 10) == 0x11) { special(hw, o); return; }
        o.d = lo(hw, 8);  // LDR literal
        // The base is the PC (addr + 4) rounded down to a word: at 0x102 it is 0x104. The address
        // can be fixed here because an Op belongs to one address.
        o.imm = ((addr + 4) & ~3u) + (hw & 0xFF) * 4;
        o.exec = &ex_ldst<4, false, true, 2>;
        return;
    case 5: load_store_reg(hw, o); return;
    case 6: case 7: case 8: {
        o.d = lo(hw, 0);
        o.n = lo(hw, 3);
        o.x = 1;
        const unsigned imm5 = (hw >> 6) & 31;
        const bool load = (hw >> 11) & 1;
        if ((hw >> 12) == 6) {
            o.imm = imm5 * 4;
            o.exec = load ? &ex_ldst<4, false, true, 0> : &ex_ldst<4, false, false, 0>;
        } else if ((hw >> 12) == 7) {
            o.imm = imm5;
            o.exec = load ? &ex_ldst<1, false, true, 0> : &ex_ldst<1, false, false, 0>;
        } else {
            o.imm = imm5 * 2;
            o.exec = load ? &ex_ldst<2, false, true, 0> : &ex_ldst<2, false, false, 0>;
        }
        return;
    }
    case 9:
        o.d = lo(hw, 8);
        o.n = 13;
        o.imm = (hw & 0xFF) * 4;
        o.x = 1;
        o.exec = (hw & 0x800) ? &ex_ldst<4, false, true, 0> : &ex_ldst<4, false, false, 0>;
        return;
    case 10:
        o.d = lo(hw, 8);
        if (hw & 0x800) {  // ADD Rd, SP, #imm
            o.n = 13;
            o.imm = (hw & 0xFF) * 4;
            o.exec = &ex_dp<ADD, true>;
        } else {  // ADR
            o.imm = ((addr + 4) & ~3u) + (hw & 0xFF) * 4;
            // ADR is a move of the address worked out here; s stays 0, so no flags change.
            o.exec = &ex_dp<MOV, true>;
        }
        return;
    case 11: misc(addr, hw, o); return;
    case 12: {
        o.n = lo(hw, 8);
        o.imm = hw & 0xFF;
        if (o.imm == 0) return;
        const bool load = (hw >> 11) & 1;
        // STM always writes the base back, LDM only when the base is not in its list. 0xC903 loads
        // R0 and R1 through R1, so x is 0 and the loaded value stays.
        o.x = (!load || !((o.imm >> o.n) & 1)) ? 1 : 0;
        o.exec = load ? &ex_ldstm<true> : &ex_ldstm<false>;
        return;
    }
    case 13: {
        const unsigned cond = (hw >> 8) & 15;
        if (cond == 14) return;  // UDF
        if (cond == 15) {
            o.imm = hw & 0xFF;
            o.exec = &ex_svc;
            return;
        }
        o.x = static_cast<std::uint8_t>(cond);
        o.imm = addr + 4 + static_cast<std::uint32_t>(sext(hw & 0xFF, 8) * 2);
        // A target at most 64 bytes back gets the backward form; testing imm <= addr first keeps
        // the unsigned subtraction from wrapping. 0xD1FC has offset -8, so it goes to addr - 4 and
        // qualifies.
        o.exec = o.imm <= addr && addr - o.imm <= 64 ? &ex_bcond_back : &ex_bcond;
        return;
    }
    case 14:
        o.imm = addr + 4 + static_cast<std::uint32_t>(sext(hw & 0x7FF, 11) * 2);
        // The branch to itself (0xE7FE, offset -4) is tested first, as it would also pass the
        // backward test with distance 0.
        o.exec = o.imm == addr ? &ex_b_self : o.imm <= addr && addr - o.imm <= 64 ? &ex_b_back : &ex_b;
        return;
    // decode() never gets here: halfwords from 0xE800 up start 32-bit instructions.
    default: return;
    }
}

}  // namespace vboard::m4
