/*
 * Produces random Thumb instruction sequences and the operand values that go with them. The
 * constructor fills a table of named groups, each with a function that appends an instruction or a
 * short sequence to a Stream. emit_any() draws a group, counts it in coverage_ and calls that
 * function. Groups that access memory through a general register first load it with a base from
 * data_address(), and branch groups append filler instructions to jump over. The draws share one
 * seeded generator, so the order of calls decides what a stream contains.
 */
#include "m4_thumb_gen.hpp"

#include <algorithm>
#include <bit>

namespace m4test {

std::uint32_t ThumbGen::u32() { return static_cast<std::uint32_t>(rng_()); }

// About a quarter of the values are edges for carry, sign and shift counts, a quarter are 0 to 63,
// and the rest are uniform. A uniform draw alone would hardly ever give 0, 32 or 0x80000000.
std::uint32_t ThumbGen::interesting32() {
    static constexpr std::uint32_t edge[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                             0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE,
                                             31, 32, 33, 0x00FF00FF, 0xFF00FF00};
    switch (below(4)) {
    case 0: return edge[below(sizeof edge / sizeof edge[0])];
    case 1: return below(64);
    default: return u32();
    }
}

// Returns the bit pattern of a float. Raw bits seldom give two numbers of similar size, so special
// patterns, moderate numbers and small integers are mixed in.
std::uint32_t ThumbGen::fp32() {
    static constexpr std::uint32_t edge[] = {
        0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001,
        0x7F800001, 0xFFA00000, 0x00000001, 0x807FFFFF, 0x00800000, 0x7F7FFFFF, 0x4F000000, 0xCF000000,
        0x4F800000, 0x3F000000, 0x477FE000, 0x477FF000, 0x33800000, 0x38800000,
    };
    switch (below(4)) {
    case 0: return edge[below(sizeof edge / sizeof edge[0])];
    case 1: {  // ordinary numbers of moderate size
        // The biased exponent is 100 to 159, so magnitudes run from 2^-27 to just under 2^33. The
        // mask keeps the random sign and fraction.
        const std::uint32_t exp = 100 + below(60);
        return (u32() & 0x807FFFFF) | (exp << 23);
    }
    case 2: {  // small integers as floats
        // Gives whole numbers from -1000 to 999, or quarters of them: a draw of 1001 becomes 1.0
        // or 0.25.
        const float f = static_cast<float>(static_cast<int>(below(2000)) - 1000) / (coin() ? 1.0f : 4.0f);
        return std::bit_cast<std::uint32_t>(f);
    }
    default: return u32();
    }
}

// Draws again until the register is not in the list. A list with all the registers that gp() can
// return would loop for ever; the callers here exclude one or two.
unsigned ThumbGen::gp_except(std::initializer_list<unsigned> not_these) {
    for (;;) {
        const unsigned r = gp();
        if (std::find(not_these.begin(), not_these.end(), r) == not_these.end()) return r;
    }
}

// Picks an address with about room bytes free on each side inside the data area, for the offsets a
// caller adds. align must be a power of two, and 2 * room must be less than kDataSize, or span
// would be zero or wrap.
std::uint32_t ThumbGen::data_address(unsigned align, std::uint32_t room) {
    const std::uint32_t span = kDataSize - 2 * room;
    std::uint32_t a = kDataBase + room + below(span);
    return a & ~(align - 1);
}

// Loads any 32-bit constant with two 32-bit instructions, 8 bytes in all, without touching the
// flags. MOVW must come first because it clears the upper half that MOVT then fills.
void ThumbGen::load_address(Stream& s, unsigned reg, std::uint32_t v) {
    const std::uint32_t lo16 = v & 0xFFFF, hi16 = v >> 16;
    auto mov = [&](std::uint32_t base, std::uint32_t imm) {
        // The 16-bit immediate is scattered over the fields imm4:i:imm3:imm8. For 0x1234 and r0
        // they are 1, 0, 2 and 0x34, so MOVW is emitted as F241 2034.
        s.h32(base | ((imm >> 12) & 15) | (((imm >> 11) & 1) << 10), (((imm >> 8) & 7) << 12) | (reg << 8) | (imm & 0xFF));
    };
    mov(0xF240, lo16);  // MOVW
    mov(0xF2C0, hi16);  // MOVT
}

// Each filler is one halfword, which lets callers count branch distances in fillers. It writes a
// low register and the flags, so one that is wrongly run or skipped can show up in the final
// state.
void ThumbGen::filler(Stream& s, unsigned count) {
    for (unsigned i = 0; i < count; ++i) s.h16(0x1C00 | (below(8) << 6) | (lo() << 3) | lo());  // ADDS Rd, Rn, #imm3
}

void ThumbGen::emit_group(const Group& g, Stream& s) {
    ++coverage_[g.name];
    g.emit(s);
}

void ThumbGen::emit_any(Stream& s) { emit_group(groups_[below(static_cast<unsigned>(groups_.size()))], s); }

// Draws until it meets a group marked it_safe, so the table must hold at least one.
void ThumbGen::emit_it_safe(Stream& s) {
    for (;;) {
        const Group& g = groups_[below(static_cast<unsigned>(groups_.size()))];
        if (g.it_safe) {
            // Counted under a prefixed name, so that a group reached only inside IT blocks does
            // not count as reached when coverage is looked up by the names from group_names().
            ++coverage_["in IT: " + g.name];
            g.emit(s);
            return;
        }
    }
}

std::vector<std::string> ThumbGen::group_names() const {
    std::vector<std::string> n;
    for (const auto& g : groups_) n.push_back(g.name);
    return n;
}

// The flag after each name says whether emit_it_safe() may use the group inside an IT block. The
// emitters capture this, so they keep drawing from the object they were built in. With with_fp
// false the floating-point groups are missing from the table and from group_names().
ThumbGen::ThumbGen(std::uint32_t seed, bool with_fp) : rng_(seed) {
    // ---- 16-bit encodings ------------------------------------------------------------------
    add("16 shift imm", true, [this](Stream& s) { s.h16((below(3) << 11) | (below(32) << 6) | (lo() << 3) | lo()); });
    add("16 add/sub reg/imm3", true, [this](Stream& s) { s.h16(0x1800 | (below(4) << 9) | (lo() << 6) | (lo() << 3) | lo()); });
    add("16 mov/cmp/add/sub imm8", true, [this](Stream& s) { s.h16(0x2000 | (below(4) << 11) | (lo() << 8) | below(256)); });
    add("16 data processing reg", true, [this](Stream& s) { s.h16(0x4000 | (below(16) << 6) | (lo() << 3) | lo()); });
    add("16 hi-register add/cmp/mov", true, [this](Stream& s) {
        // Only 0 to 2 are drawn, as 3 in this field is BX or BLX, which has a group of its own.
        const unsigned op = below(3);
        unsigned d = gp(), m = gp();
        if (op == 1 && d < 8 && m < 8) d = 8 + below(5);  // CMP needs a high register
        // The destination number is split: bit 3 goes to bit 7 and the low three bits stay at the
        // bottom, so r10 gives 0x82.
        s.h16(0x4400 | (op << 8) | ((d >> 3) << 7) | (m << 3) | (d & 7));
    });
    // Reads up to 1020 bytes past the word-aligned PC, so the loaded word can be background data
    // or part of the stream itself. Both cores need the same image for the results to agree.
    add("16 ldr literal", true, [this](Stream& s) { s.h16(0x4800 | (lo() << 8) | below(256)); });
    add("16 load/store reg offset", false, [this](Stream& s) {
        // rm always differs from rn, because adding 1 to 7 modulo 8 cannot return to the start. It
        // is loaded after the base and would otherwise destroy it.
        const unsigned rn = lo(), rm = (rn + 1 + below(7)) & 7;
        unsigned rt = lo();
        load_address(s, rn, data_address(4, 256));
        s.h32(0x2000 | (rm << 8) | below(128), 0xBF00);  // MOVS rm, #small; NOP
        s.h16(0x5000 | (below(8) << 9) | (rm << 6) | (rn << 3) | rt);
    });
    add("16 load/store imm", false, [this](Stream& s) {
        const unsigned rn = lo(), rt = lo(), kind = below(3), L = below(2);
        load_address(s, rn, data_address(4, 256));
        const unsigned base = kind == 0 ? 0x6000 : kind == 1 ? 0x7000 : 0x8000;
        // The 5-bit offset is scaled by the access size, so a word access reaches 31 * 4 = 124
        // bytes, within the 256 kept free.
        s.h16(base | (L << 11) | (below(32) << 6) | (rn << 3) | rt);
    });
    // Offsets reach 255 * 4 = 1020 bytes above SP, so the initial SP needs that much mapped memory
    // above it, plus what the SP-moving groups add.
    add("16 load/store sp-relative", true, [this](Stream& s) { s.h16(0x9000 | (below(2) << 11) | (lo() << 8) | below(256)); });
    add("16 adr / add rd, sp", true, [this](Stream& s) { s.h16(0xA000 | (below(2) << 11) | (lo() << 8) | below(256)); });
    // Uses only 32 of the 128 possible steps, at most 124 bytes each, which limits how far SP
    // drifts during a stream.
    add("16 add/sub sp, #imm", true, [this](Stream& s) { s.h16(0xB000 | (below(2) << 7) | below(32)); });
    add("16 sxth/sxtb/uxth/uxtb", true, [this](Stream& s) { s.h16(0xB200 | (below(4) << 6) | (lo() << 3) | lo()); });
    add("16 rev/rev16/revsh", true, [this](Stream& s) {
        static constexpr unsigned ops[3] = {0, 1, 3};
        s.h16(0xBA00 | (ops[below(3)] << 6) | (lo() << 3) | lo());
    });
    add("16 push/pop", false, [this](Stream& s) {
        // A list must name at least one register, hence 1 to 255. Bit 8 of the PUSH adds LR, but
        // in the POP it would load PC from the stack, so it stays clear there. The lists are
        // independent: pushing three registers and popping one leaves SP 8 bytes lower.
        const unsigned list = 1 + below(255);
        s.h16(0xB400 | (below(2) << 8) | list);
        filler(s, below(3));
        s.h16(0xBC00 | (1 + below(255)));
    });
    add("16 stm/ldm", false, [this](Stream& s) {
        const unsigned rn = lo();
        load_address(s, rn, data_address(4, 128));
        // The base is taken out of the list so that a loaded value and the writeback do not
        // compete for it. If it was the only one, the next register stands in: rn = 7 gives r0.
        unsigned list = (1 + below(255)) & ~(1u << rn);
        if (list == 0) list = 1u << ((rn + 1) & 7);
        s.h16(((coin() ? 0xC800 : 0xC000)) | (rn << 8) | list);
    });
    add("16 b<cond>", false, [this](Stream& s) {
        // Conditions 14 and 15 are not drawn, as they encode an undefined instruction and SVC.
        // With n = 3 the branch goes 10 bytes on, past the four fillers at +2 to +8, so both
        // outcomes meet again at the same place.
        const unsigned n = below(4);
        s.h16(0xD000 | (below(14) << 8) | n);  // offset n halfwords after PC (= next + 2)
        filler(s, n + 1);
    });
    add("16 b", false, [this](Stream& s) {
        const unsigned n = below(4);
        s.h16(0xE000 | n);
        filler(s, n + 1);
    });
    add("16 cbz/cbnz", false, [this](Stream& s) {
        const unsigned n = below(8);
        s.h16(0xB100 | (below(2) << 11) | (n << 3) | lo());
        filler(s, n + 1);
    });
    // YIELD is left out: Unicorn 2.0.1 stops on it with "invalid instruction".
    add("16 hints nop/sev", true, [this](Stream& s) { s.h16(coin() ? 0xBF00 : 0xBF40); });
    add("16 it block", false, [this](Stream& s) {
        // Condition 14 (always) is left out because its opposite, needed for an else slot, is not
        // a valid condition.
        const unsigned cond = below(14);
        const unsigned count = 1 + below(4);
        unsigned mask = 0;
        // mask bits: for each following instruction, 1 = same as firstcond[0] (then) ...
        for (unsigned i = 1; i < count; ++i) mask |= (below(2) ? (cond & 1) : ((cond & 1) ^ 1)) << (4 - i);
        // The lowest set bit ends the mask and so gives the length. For EQ with two then slots,
        // bit 3 is 0 and bit 2 is this marker, giving BF04 (ITT EQ).
        mask |= 1u << (4 - count);
        s.h16(0xBF00 | (cond << 4) | (mask & 15));
        for (unsigned i = 0; i < count; ++i) {
            // Only groups without a set-up sequence (a conditional MOVW/MOVT of a base register
            // could leave it unset): register operations, SP-relative and literal loads.
            emit_it_safe(s);
        }
    });

    // ---- 32-bit data processing ---------------------------------------------------------
    add("32 data processing modified imm", true, [this](Stream& s) {
        // The gaps are opcodes without an operation in this encoding. The array length must stay
        // equal to the 10 passed to below().
        static constexpr unsigned ops[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
        const unsigned op = ops[below(10)];
        const unsigned S = below(2);
        unsigned rd = gp(), rn = gp();
        if ((op == 2 || op == 3) && below(3) == 0) rn = 15;             // MOV, MVN
        if ((op == 0 || op == 4 || op == 8 || op == 13) && S && below(3) == 0) rd = 15;  // TST, TEQ, CMN, CMP
        s.h32(0xF000 | (below(2) << 10) | (op << 5) | (S << 4) | rn, (below(8) << 12) | (rd << 8) | below(256));
    });
    add("32 data processing shifted reg", true, [this](Stream& s) {
        // Opcode 6 is missing here because it encodes PKHBT and PKHTB, which the next group
        // covers.
        static constexpr unsigned ops[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
        const unsigned op = ops[below(10)];
        const unsigned S = below(2);
        unsigned rd = gp(), rn = gp();
        if ((op == 2 || op == 3) && below(3) == 0) rn = 15;
        if ((op == 0 || op == 4 || op == 8 || op == 13) && S && below(3) == 0) rd = 15;
        // The 5-bit shift amount is split into two fields. Type 3 with amount 0 means RRX, so that
        // form is reached too.
        s.h32(0xEA00 | (op << 5) | (S << 4) | rn, (below(8) << 12) | (rd << 8) | (below(4) << 6) | (below(4) << 4) | gp());
    });
    add("32 pkhbt/pkhtb", true, [this](Stream& s) {
        s.h32(0xEAC0 | gp(), (below(8) << 12) | (gp() << 8) | (below(4) << 6) | (below(2) << 5) | gp());
    });
    add("32 addw/subw/adr", true, [this](Stream& s) {
        const unsigned op = below(2) ? 0 : 10;
        const unsigned rn = below(4) == 0 ? 15 : gp();
        s.h32(0xF200 | (below(2) << 10) | (op << 4) | rn, (below(8) << 12) | (gp() << 8) | below(256));
    });
    add("32 movw/movt", true, [this](Stream& s) {
        const unsigned op = below(2) ? 4 : 12;
        s.h32(0xF200 | (below(2) << 10) | (op << 4) | below(16), (below(8) << 12) | (gp() << 8) | below(256));
    });
    add("32 ssat/usat", true, [this](Stream& s) {
        const unsigned op = below(2) ? 16 : 24;
        const unsigned sh = below(2);
        unsigned imm5 = below(32);
        // An ASR amount of 0 encodes SSAT16 or USAT16, so it is raised to 1 to stay in this group.
        if (sh && imm5 == 0) imm5 = 1;
        s.h32(0xF300 | ((op & 8) << 4) | (sh << 5) | gp(), ((imm5 >> 2) << 12) | (gp() << 8) | ((imm5 & 3) << 6) | below(32));
    });
    add("32 ssat16/usat16", true, [this](Stream& s) {
        const bool u = coin();
        s.h32((u ? 0xF3A0 : 0xF320) | gp(), (gp() << 8) | below(16));
    });
    add("32 sbfx/ubfx", true, [this](Stream& s) {
        // The field has to end inside the register: lsb = 28 allows widths 1 to 4. The instruction
        // holds width - 1.
        const unsigned lsb = below(32), width = 1 + below(32 - lsb);
        s.h32((coin() ? 0xF340 : 0xF3C0) | gp(), ((lsb >> 2) << 12) | (gp() << 8) | ((lsb & 3) << 6) | (width - 1));
    });
    add("32 bfi/bfc", true, [this](Stream& s) {
        // BFI holds the top bit and not the width, and msb must not be below lsb: lsb = 28 gives
        // 28 to 31.
        const unsigned lsb = below(32), msb = lsb + below(32 - lsb);
        const unsigned rn = below(3) == 0 ? 15 : gp();
        s.h32(0xF360 | rn, ((lsb >> 2) << 12) | (gp() << 8) | ((lsb & 3) << 6) | msb);
    });
    add("32 shift by register", true, [this](Stream& s) {
        s.h32(0xFA00 | (below(4) << 5) | (below(2) << 4) | gp(), 0xF000 | (gp() << 8) | gp());
    });
    add("32 extend (and add)", true, [this](Stream& s) {
        const unsigned rn = coin() ? 15 : gp();
        s.h32(0xFA00 | (below(6) << 4) | rn, 0xF080 | (gp() << 8) | (below(4) << 4) | gp());
    });
    add("32 parallel add/sub", true, [this](Stream& s) {
        static constexpr unsigned ops[6] = {0, 1, 2, 4, 5, 6};
        // Bit 2 selects unsigned. The low bits select plain, saturating or halving arithmetic, and
        // their value 3 is not assigned.
        const unsigned op2 = (below(2) << 2) | below(3);
        s.h32(0xFA80 | (ops[below(6)] << 4) | gp(), 0xF000 | (gp() << 8) | (op2 << 4) | gp());
    });
    add("32 qadd/qsub/qdadd/qdsub", true, [this](Stream& s) {
        s.h32(0xFA80 | gp(), 0xF080 | (gp() << 8) | (below(4) << 4) | gp());
    });
    add("32 rev/rev16/rbit/revsh/clz", true, [this](Stream& s) {
        // Rm is encoded in both halfwords, and the architecture requires the two copies to be
        // equal, so it is drawn once.
        const unsigned m = gp();
        if (below(5) == 0) s.h32(0xFAB0 | m, 0xF080 | (gp() << 8) | m);
        else s.h32(0xFA90 | m, 0xF080 | (gp() << 8) | (below(4) << 4) | m);
    });
    add("32 sel", true, [this](Stream& s) { s.h32(0xFAA0 | gp(), 0xF080 | (gp() << 8) | gp()); });
    add("32 mul/mla/mls", true, [this](Stream& s) {
        const unsigned k = below(3);
        const unsigned ra = k == 0 ? 15 : gp();
        s.h32(0xFB00 | gp(), (ra << 12) | (gp() << 8) | ((k == 2 ? 1 : 0) << 4) | gp());
    });
    add("32 signed multiply halfwords/words/dual", true, [this](Stream& s) {
        // op1: 1 SMLA/SMULxy, 2 SMLAD/SMUAD, 3 SMLAW/SMULW, 4 SMLSD/SMUSD, 5 SMMLA/SMMUL, 6 SMMLS, 7 USAD(A)8
        const unsigned op1 = 1 + below(7);
        // SMLAxy uses both bits to choose the halves and USAD8 needs 0, while the others have a
        // single variant bit.
        const unsigned op2 = op1 == 1 ? below(4) : op1 == 7 ? 0 : below(2);
        unsigned ra = coin() ? 15 : gp();
        // SMMLS has no form without an accumulator, so Ra = 15 is not allowed for it.
        if (op1 == 6) ra = gp();
        s.h32(0xFB00 | (op1 << 4) | gp(), (ra << 12) | (gp() << 8) | (op2 << 4) | gp());
    });
    add("32 long multiply", true, [this](Stream& s) {
        struct F { unsigned op1, op2; };
        static constexpr F forms[] = {{0, 0}, {2, 0}, {4, 0}, {6, 0}, {6, 6}, {4, 8}, {4, 9}, {4, 10}, {4, 11},
                                      {4, 12}, {4, 13}, {5, 12}, {5, 13}};
        const F f = forms[below(sizeof forms / sizeof forms[0])];
        // RdLo and RdHi must differ, since the result of writing both halves to one register is
        // unpredictable.
        const unsigned lo_ = gp(), hi_ = gp_except({lo_});
        s.h32(0xFB80 | (f.op1 << 4) | gp(), (lo_ << 12) | (hi_ << 8) | (f.op2 << 4) | gp());
    });
    add("32 sdiv/udiv", true, [this](Stream& s) {
        s.h32((coin() ? 0xFB90 : 0xFBB0) | gp(), 0xF0F0 | (gp() << 8) | gp());
    });

    // ---- 32-bit loads and stores ---------------------------------------------------------
    add("32 load/store imm12", false, [this](Stream& s) {
        static constexpr unsigned forms[] = {0xF880, 0xF8A0, 0xF8C0, 0xF890, 0xF8B0, 0xF8D0, 0xF990, 0xF9B0};
        const unsigned rn = gp(), rt = gp();
        // The base is lowered by 0x100 and the offset adds 0x100 to 0x1FF. The access lands 0 to
        // 255 bytes past the drawn address, while the offset needs more than the 8 bits of the
        // short form.
        load_address(s, rn, data_address(4, 64) - 0x100);
        s.h32(forms[below(8)] | rn, (rt << 12) | (0x100 + below(0x100)));
    });
    add("32 load/store imm8 pre/post/writeback", false, [this](Stream& s) {
        static constexpr unsigned forms[] = {0xF800, 0xF820, 0xF840, 0xF810, 0xF830, 0xF850, 0xF910, 0xF930};
        // With writeback, base and data register must differ, or the result is unpredictable.
        const unsigned rn = gp(), rt = gp_except({rn});
        load_address(s, rn, data_address(4, 300));
        // P, U and W are bits 2, 1 and 0. The loop leaves 1, 3, 4, 5 and 7: post-index down or up,
        // plain negative offset, and pre-index down or up.
        unsigned puw;
        do puw = below(8); while ((puw & 5) == 0 || puw == 6);  // P=0 W=0 undefined, 110 = unprivileged
        if (below(6) == 0) puw = 6;  // LDRT/STRT: same as the normal form in privileged code
        s.h32(forms[below(8)] | rn, (rt << 12) | 0x800 | (puw << 8) | below(256));
    });
    add("32 load/store register offset", false, [this](Stream& s) {
        static constexpr unsigned forms[] = {0xF800, 0xF820, 0xF840, 0xF810, 0xF830, 0xF850, 0xF910, 0xF930};
        const unsigned rn = gp(), rm = gp_except({rn}), rt = gp();
        // The index is below 64 and shifted left by at most 3, so it adds up to 504 bytes, inside
        // the 512 kept free.
        load_address(s, rn, data_address(4, 512));
        s.h32(0xF04F, (rm << 8) | below(64));  // MOV.W rm, #small
        s.h32(forms[below(8)] | rn, (rt << 12) | (below(4) << 4) | rm);
    });
    add("32 load literal", true, [this](Stream& s) {
        static constexpr unsigned forms[] = {0xF81F, 0xF83F, 0xF85F, 0xF91F, 0xF93F};
        // Bit 7 chooses whether the offset of up to 2047 bytes is added to or taken from the
        // word-aligned PC, so memory must be readable on both sides of the code.
        s.h32(forms[below(5)] | (below(2) << 7), (gp() << 12) | below(0x800));
    });
    add("32 ldrd/strd", false, [this](Stream& s) {
        const unsigned rn = gp(), rt = gp_except({rn}), rt2 = gp_except({rn, rt});
        load_address(s, rn, data_address(4, 1100));
        unsigned p, w;
        // P = 0 with W = 0 belongs to other instructions, such as the exclusives and table
        // branches. The offset counts words and reaches 1020 bytes, hence the 1100 above.
        do { p = below(2); w = below(2); } while (!p && !w);
        s.h32(0xE840 | (p << 8) | (below(2) << 7) | (w << 5) | (below(2) << 4) | rn, (rt << 12) | (rt2 << 8) | below(256));
    });
    add("32 ldm/stm ia/db", false, [this](Stream& s) {
        const unsigned rn = gp();
        load_address(s, rn, data_address(4, 128));
        // At least two registers, never SP or PC, never the base (writeback would be undefined).
        unsigned list;
        do list = u32() & 0x5FFF & ~(1u << rn); while (std::popcount(list) < 2);
        const unsigned w = below(2), kind = below(4);
        static constexpr unsigned base[4] = {0xE880, 0xE890, 0xE900, 0xE910};
        s.h32(base[kind] | (w << 5) | rn, list);
    });
    add("32 ldrex/strex", false, [this](Stream& s) {
        const unsigned rn = gp(), rt = gp_except({rn}), rd = gp_except({rn, rt});
        load_address(s, rn, data_address(4, 64));
        const unsigned size = below(3);
        const unsigned off = below(8);
        if (size == 2) s.h32(0xE850 | rn, (rt << 12) | 0xF00 | off);
        else s.h32(0xE8D0 | rn, (rt << 12) | 0xF0F | ((4 + size) << 4));
        // Clearing the monitor makes the store below fail: rd becomes 1 and memory stays as it
        // was. Skipping it lets the test reach the successful store as well.
        if (coin()) s.h32(0xF3BF, 0x8F2F);  // CLREX
        const unsigned rt2 = gp_except({rn, rd});
        if (size == 2) s.h32(0xE840 | rn, (rt2 << 12) | (rd << 8) | off);
        else s.h32(0xE8C0 | rn, (rt2 << 12) | 0xF00 | ((4 + size) << 4) | rd);
    });
    add("32 tbb/tbh", false, [this](Stream& s) {
        const unsigned entries = 1 + below(4);
        const bool half = coin();
        const unsigned rm = gp();
        const unsigned index = below(entries);
        s.h32(0xF04F, (rm << 8) | index);  // MOV.W rm, #index
        s.h32(0xE8DF, 0xF000 | (half ? 0x10 : 0) | rm);  // TBB/TBH [PC, rm]
        // Table right after the instruction; targets are the fillers after it.
        const unsigned table_hw = half ? entries : (entries + 1) / 2;
        // Entries count halfwords from the start of the table, where PC points. Three byte entries
        // take 2 halfwords and hold 2, 3 and 4, emitted as 0302 0004 with a zero as padding. Index
        // 1 then lands on the second filler and skips the first.
        std::vector<unsigned> offs;
        for (unsigned i = 0; i < entries; ++i) offs.push_back(table_hw + i);
        if (half) for (unsigned o : offs) s.h16(o);
        else for (unsigned i = 0; i < table_hw; ++i) s.h16(offs[2 * i] | ((2 * i + 1 < entries ? offs[2 * i + 1] : 0) << 8));
        filler(s, entries);
    });
    add("32 b.w / b<cond>.w / bl", false, [this](Stream& s) {
        // For a 32-bit branch PC is already the next instruction, so n fillers are skipped and not
        // n + 1 as in the 16-bit forms.
        const unsigned n = below(4);
        switch (below(3)) {
        case 0: s.h32(0xF000, 0x9000 | 0x2800 | n); break;                        // B.W (J1=J2=1: forward)
        case 1: s.h32(0xF000 | (below(14) << 6), 0x8000 | n); break;               // B<cond>.W
        default: s.h32(0xF000, 0xD000 | 0x2800 | n); break;                        // BL
        }
        filler(s, n);
    });
    add("16 bx/blx register", false, [this](Stream& s) {
        const unsigned rm = gp();
        const unsigned n = below(3);
        // The target is computed before anything is emitted: 8 bytes for the address load, 2 for
        // the branch and 2 for each filler. Bit 0 is set because the core must stay in Thumb
        // state.
        load_address(s, rm, (s.addr() + 8 + 2 + 2 * n) | 1);
        s.h16((coin() ? 0x4780 : 0x4700) | (rm << 3));
        filler(s, n);
    });
    add("32 mrs/msr apsr and masks", true, [this](Stream& s) {
        static constexpr unsigned reads[] = {0, 1, 2, 3, 5, 6, 7, 8, 16, 17, 19};
        if (coin()) {
            s.h32(0xF3EF, 0x8000 | (gp() << 8) | reads[below(sizeof reads / sizeof reads[0])]);
        } else {
            // PRIMASK and BASEPRI can change here, so a caller that reuses a core must clear them
            // between streams.
            static constexpr unsigned writes[] = {0, 16, 17, 18};
            const unsigned sysm = writes[below(4)];
            // For APSR the mask picks the NZCVQ flags, the GE bits or both. The other registers
            // take the fixed value 2.
            const unsigned mask = sysm == 0 ? 1 + below(3) : 2;
            s.h32(0xF380 | gp(), 0x8000 | (mask << 10) | sysm);
        }
    });
    // Not inside IT blocks: Unicorn 2.0.1 loses the IT state after an ISB there.
    add("32 barriers/clrex/nop.w", false, [this](Stream& s) {
        static constexpr unsigned h2[] = {0x8F4F, 0x8F5F, 0x8F6F, 0x8F2F};
        if (below(5) == 0) s.h32(0xF3AF, 0x8000);
        else s.h32(0xF3BF, h2[below(4)]);
    });

    if (!with_fp) return;
    // ---- floating point --------------------------------------------------------------------
    auto sd = [this](unsigned& hi4, unsigned& bit) { const unsigned r = below(32); hi4 = r >> 1; bit = r & 1; };
    // Single register numbers are split by sd(): s13 becomes 6 in the 4-bit field and 1 in the
    // extra bit D, N or M.
    add("fp vadd/vsub/vmul/vdiv/vmla/vfma...", true, [this, sd](Stream& s) {
        static constexpr unsigned opc1[] = {0, 1, 2, 3, 8, 9, 10};
        const unsigned o = opc1[below(7)];
        // VDIV has no second form, so its op bit stays 0.
        const unsigned op = o == 8 ? 0 : below(2);
        unsigned d, D, n, N, m, M;
        sd(d, D); sd(n, N); sd(m, M);
        s.h32(0xEE00 | ((o & 8) << 4) | (D << 6) | ((o & 3) << 4) | n, (d << 12) | 0xA00 | (N << 7) | (op << 6) | (M << 5) | m);
    });
    add("fp vmov/vabs/vneg/vsqrt", true, [this, sd](Stream& s) {
        unsigned d, D, m, M;
        sd(d, D); sd(m, M);
        // k runs through VMOV, VABS, VNEG and VSQRT: its upper bit goes to the opcode field and
        // its lower bit to bit 7.
        const unsigned k = below(4);
        s.h32(0xEEB0 | (D << 6) | (k >> 1), (d << 12) | 0xA40 | ((k & 1) << 7) | (M << 5) | m);
    });
    add("fp vmov imm", true, [this, sd](Stream& s) {
        unsigned d, D;
        sd(d, D);
        s.h32(0xEEB0 | (D << 6) | below(16), (d << 12) | 0xA00 | below(16));
    });
    add("fp vcmp/vcmpe + vmrs apsr", true, [this, sd](Stream& s) {
        unsigned d, D, m, M;
        sd(d, D); sd(m, M);
        const bool zero = coin();
        if (zero) s.h32(0xEEB5 | (D << 6), (d << 12) | 0xA40 | (below(2) << 7));
        else s.h32(0xEEB4 | (D << 6), (d << 12) | 0xA40 | (below(2) << 7) | (M << 5) | m);
        s.h32(0xEEF1, 0xFA10);  // VMRS APSR_nzcv, FPSCR
    });
    add("fp vcvt float<->int", true, [this, sd](Stream& s) {
        unsigned d, D, m, M;
        sd(d, D); sd(m, M);
        // 8 converts an integer to float, 12 and 13 convert to unsigned and signed integers. Bit 7
        // marks a signed source for 8; for the others it means rounding towards zero in place of
        // the FPSCR mode.
        static constexpr unsigned opc2[] = {8, 12, 13};
        s.h32(0xEEB0 | (D << 6) | opc2[below(3)], (d << 12) | 0xA40 | (below(2) << 7) | (M << 5) | m);
    });
    add("fp vcvt fixed", true, [this, sd](Stream& s) {
        unsigned d, D;
        sd(d, D);
        static constexpr unsigned opc2[] = {10, 11, 14, 15};
        const unsigned sx = below(2), size = sx ? 32 : 16;
        // The field has five bits, so 32 would not fit. For size 32 a value of 5 means 27 fraction
        // bits, and for size 16 a value of 16 means none. The lowest bit is stored apart, in bit
        // 5.
        const unsigned fb = 1 + below(size == 32 ? 31 : 16);  // size - fraction bits; Unicorn rejects 0
        s.h32(0xEEB0 | (D << 6) | opc2[below(4)], (d << 12) | 0xA40 | (sx << 7) | ((fb & 1) << 5) | (fb >> 1));
    });
    add("fp vcvtb/vcvtt", true, [this, sd](Stream& s) {
        unsigned d, D, m, M;
        sd(d, D); sd(m, M);
        s.h32(0xEEB2 | (D << 6) | below(2), (d << 12) | 0xA40 | (below(2) << 7) | (M << 5) | m);
    });
    add("fp vmov core<->s", true, [this, sd](Stream& s) {
        unsigned n, N;
        sd(n, N);
        s.h32(0xEE00 | (below(2) << 4) | n, (gp() << 12) | 0xA10 | (N << 7));
    });
    add("fp vmov two core regs", true, [this](Stream& s) {
        const unsigned rt = gp(), rt2 = gp_except({rt});
        const bool dreg = coin();
        // A pair of single registers is Sm and the next one, so s31 cannot start it.
        const unsigned m = below(dreg ? 16 : 31);
        const unsigned vm = dreg ? m : m >> 1, M = dreg ? 0 : (m & 1);
        s.h32(0xEC40 | (below(2) << 4) | rt2, (rt << 12) | (dreg ? 0xB10 : 0xA10) | (M << 5) | vm);
    });
    // VMOV between a core register and a D register half (VMOV.32 Rt, Dn[x]) is left out: the
    // Cortex-M4 model of Unicorn 2.0.1 rejects it as an invalid instruction.
    add("fp vmrs/vmsr fpscr", true, [this](Stream& s) {
        const unsigned r = gp();
        if (coin()) s.h32(0xEEF1, (r << 12) | 0xA10);
        else {
            // Write a sane FPSCR: random modes, no cumulative flags.
            const std::uint32_t v = (u32() & 0xF7C00000u);
            load_address(s, r, v);
            s.h32(0xEEE1, (r << 12) | 0xA10);
        }
    });
    add("fp vldr/vstr", false, [this](Stream& s) {
        const unsigned rn = gp();
        // The 8-bit offset counts words and goes either way, up to 1020 bytes from the base.
        load_address(s, rn, data_address(4, 1100));
        const bool dbl = coin();
        const unsigned r = below(dbl ? 16 : 32);
        const unsigned vd = dbl ? r : r >> 1, D = dbl ? 0 : (r & 1);
        s.h32(0xED00 | (below(2) << 7) | (D << 6) | (below(2) << 4) | rn, (vd << 12) | (dbl ? 0xB00 : 0xA00) | below(256));
    });
    add("fp vldm/vstm/vpush/vpop", false, [this](Stream& s) {
        const bool dbl = coin();
        const unsigned first = below(dbl ? 16 : 32);
        const unsigned maxn = dbl ? 16 - first : 32 - first;
        // The run of registers must not pass s31 or d15: first = 30 allows at most two single
        // registers.
        const unsigned count = 1 + below(std::min(maxn, 8u));
        const unsigned vd = dbl ? first : first >> 1, D = dbl ? 0 : (first & 1);
        // The count field is in words, so three D registers give 6.
        const unsigned imm8 = dbl ? 2 * count : count;
        const unsigned L = below(2);
        unsigned rn, p, u, w;
        if (below(3) == 0) {  // VPUSH/VPOP as VSTMDB/VLDMIA SP!
            rn = 13;
            // A push decrements before storing and a pop increments after loading, both with
            // writeback. A push left without a pop lowers SP by at most 64 bytes, for eight D
            // registers.
            p = L ? 0 : 1; u = L ? 1 : 0; w = 1;
            if (L) {  // pop what a push just wrote, to keep SP in range
                s.h32(0xED2D | (D << 6), (vd << 12) | (dbl ? 0xB00 : 0xA00) | imm8);
            }
        } else {
            rn = gp();
            load_address(s, rn, data_address(4, 300));
            // Decrement-before needs writeback, as P = 1 with W = 0 encodes VLDR or VSTR.
            // Increment-after works with or without it.
            p = below(2); u = p ? 0 : 1; w = p ? 1 : below(2);
        }
        s.h32(0xEC00 | (p << 8) | (u << 7) | (D << 6) | (w << 5) | (L << 4) | rn, (vd << 12) | (dbl ? 0xB00 : 0xA00) | imm8);
    });
}

}  // namespace m4test
