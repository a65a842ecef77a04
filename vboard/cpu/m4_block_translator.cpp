#include "cpu/m4_block_translator.hpp"

#if defined(__x86_64__) && defined(__linux__)
#define SUDORA_BLOCK_TRANSLATION 1
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <xbyak/xbyak.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef VALGRIND_DISCARD_TRANSLATIONS
#define VALGRIND_DISCARD_TRANSLATIONS(addr, len)
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu/m4_exec_int.hpp"

namespace vboard::m4 {

#if SUDORA_BLOCK_TRANSLATION

namespace {

// What the translator knows how to emit inline, by executor.
enum class Kind : std::uint8_t {
    Call,        // anything else: call the executor
    Dps,         // ex_dps<OP, SRC, S>
    LoadOff,     // ex_ld_off<N, SIGNED>: [Rn, #imm], no writeback
    StoreOff,    // ex_st_off<N>
    LoadStore,   // ex_ldst<N, SIGNED, LOAD, 0>: immediate offset, index and writeback in x
    Literal,     // ex_ldst<4, false, true, 2>
    Push,
    Pop,
    Branch,      // ex_b
    BranchExchange,  // ex_bx
    BranchLink,  // ex_bl
    BranchCond,  // ex_bcond_on<C>
    CompareBranch,  // ex_cbz
    Movt,
    BranchBack,     // ex_b_back: inline once its loop is known not to be an idle loop (z 1)
    BranchCondBack, // ex_bcond_back, the same
    Multiply,       // ex_mul, ex_mla, ex_mls, ex_mull<0..3> (op: 0 MUL, 1 MLA, 2 MLS, 3 + KIND)
    Divide,         // ex_div<SIGNED>
    ShiftReg,       // ex_shift_reg<TYPE> (op: the type)
    LoadStoreReg,   // ex_ldst<N, SIGNED, LOAD, 1>: [Rn, Rm, LSL #sn]
    LoadStoreDual,  // ex_ldstd<LOAD>
    Extend,      // ex_extend<0..3>: SXTB, UXTB, SXTH, UXTH (with accumulate)
    Nop,
};

struct Form {
    Kind kind = Kind::Call;
    std::uint8_t op = 0, src = 0, size = 0;
    bool flag = false;  // Dps: set flags; loads: signed; LoadStore: a load
};

template <int OP, int SRC, bool S>
void add_dps(std::unordered_map<Exec, Form>& t) {
    t[&ex_dps<OP, SRC, S>] = Form{Kind::Dps, static_cast<std::uint8_t>(OP), static_cast<std::uint8_t>(SRC), 0, S};
}
template <int OP, int... SRC>
void add_dps_sources(std::unordered_map<Exec, Form>& t, std::integer_sequence<int, SRC...>) {
    (add_dps<OP, SRC, false>(t), ...);
    (add_dps<OP, SRC, true>(t), ...);
}
template <int... OP>
void add_dps_ops(std::unordered_map<Exec, Form>& t, std::integer_sequence<int, OP...>) {
    // Immediate, register, and register shifted by LSL, LSR or ASR (SRC 0..4).
    (add_dps_sources<OP>(t, std::integer_sequence<int, 0, 1, 2, 3, 4>{}), ...);
}

std::unordered_map<Exec, Form> inline_forms() {
    std::unordered_map<Exec, Form> t;
    add_dps_ops(t, std::integer_sequence<int, AND, BIC, ORR, ORN, EOR, ADD, ADC, SUB, SBC, RSB, MOV, MVN, TST, TEQ, CMP, CMN>{});
    t[&ex_extend<0>] = {Kind::Extend, 0, 0, 1, true};
    t[&ex_extend<1>] = {Kind::Extend, 0, 0, 1, false};
    t[&ex_extend<2>] = {Kind::Extend, 0, 0, 2, true};
    t[&ex_extend<3>] = {Kind::Extend, 0, 0, 2, false};
    t[&ex_ld_off<4, false>] = {Kind::LoadOff, 0, 0, 4, false};
    t[&ex_ld_off<2, false>] = {Kind::LoadOff, 0, 0, 2, false};
    t[&ex_ld_off<1, false>] = {Kind::LoadOff, 0, 0, 1, false};
    t[&ex_ld_off<2, true>] = {Kind::LoadOff, 0, 0, 2, true};
    t[&ex_ld_off<1, true>] = {Kind::LoadOff, 0, 0, 1, true};
    t[&ex_st_off<4>] = {Kind::StoreOff, 0, 0, 4, false};
    t[&ex_st_off<2>] = {Kind::StoreOff, 0, 0, 2, false};
    t[&ex_st_off<1>] = {Kind::StoreOff, 0, 0, 1, false};
    t[&ex_ldst<4, false, true, 0>] = {Kind::LoadStore, 1, 0, 4, false};
    t[&ex_ldst<2, false, true, 0>] = {Kind::LoadStore, 1, 0, 2, false};
    t[&ex_ldst<1, false, true, 0>] = {Kind::LoadStore, 1, 0, 1, false};
    t[&ex_ldst<4, false, false, 0>] = {Kind::LoadStore, 0, 0, 4, false};
    t[&ex_ldst<2, false, false, 0>] = {Kind::LoadStore, 0, 0, 2, false};
    t[&ex_ldst<1, false, false, 0>] = {Kind::LoadStore, 0, 0, 1, false};
    t[&ex_ldst<4, false, true, 2>] = {Kind::Literal, 0, 0, 4, false};
    t[&ex_push] = {Kind::Push, 0, 0, 0, false};
    t[&ex_pop] = {Kind::Pop, 0, 0, 0, false};
    t[&ex_b] = {Kind::Branch, 0, 0, 0, false};
    t[&ex_bx] = {Kind::BranchExchange, 0, 0, 0, false};
    t[&ex_bl] = {Kind::BranchLink, 0, 0, 0, false};
    t[&ex_cbz] = {Kind::CompareBranch, 0, 0, 0, false};
    t[&ex_movt] = {Kind::Movt, 0, 0, 0, false};
    t[&ex_b_back] = {Kind::BranchBack, 0, 0, 0, false};
    t[&ex_bcond_back] = {Kind::BranchCondBack, 0, 0, 0, false};
    t[&ex_mul] = {Kind::Multiply, 0, 0, 0, false};
    t[&ex_mla] = {Kind::Multiply, 1, 0, 0, false};
    t[&ex_mls] = {Kind::Multiply, 2, 0, 0, false};
    t[&ex_mull<0>] = {Kind::Multiply, 3, 0, 0, false};
    t[&ex_mull<1>] = {Kind::Multiply, 4, 0, 0, false};
    t[&ex_mull<2>] = {Kind::Multiply, 5, 0, 0, false};
    t[&ex_mull<3>] = {Kind::Multiply, 6, 0, 0, false};
    t[&ex_div<false>] = {Kind::Divide, 0, 0, 0, false};
    t[&ex_div<true>] = {Kind::Divide, 0, 0, 0, true};
    t[&ex_shift_reg<LSL>] = {Kind::ShiftReg, LSL, 0, 0, false};
    t[&ex_shift_reg<LSR>] = {Kind::ShiftReg, LSR, 0, 0, false};
    t[&ex_shift_reg<ASR>] = {Kind::ShiftReg, ASR, 0, 0, false};
    t[&ex_shift_reg<ROR>] = {Kind::ShiftReg, ROR, 0, 0, false};
    t[&ex_ldst<4, false, true, 1>] = {Kind::LoadStoreReg, 1, 0, 4, false};
    t[&ex_ldst<2, false, true, 1>] = {Kind::LoadStoreReg, 1, 0, 2, false};
    t[&ex_ldst<1, false, true, 1>] = {Kind::LoadStoreReg, 1, 0, 1, false};
    t[&ex_ldst<2, true, true, 1>] = {Kind::LoadStoreReg, 1, 0, 2, true};
    t[&ex_ldst<1, true, true, 1>] = {Kind::LoadStoreReg, 1, 0, 1, true};
    t[&ex_ldst<4, false, false, 1>] = {Kind::LoadStoreReg, 0, 0, 4, false};
    t[&ex_ldst<2, false, false, 1>] = {Kind::LoadStoreReg, 0, 0, 2, false};
    t[&ex_ldst<1, false, false, 1>] = {Kind::LoadStoreReg, 0, 0, 1, false};
    t[&ex_ldstd<true>] = {Kind::LoadStoreDual, 1, 0, 4, false};
    t[&ex_ldstd<false>] = {Kind::LoadStoreDual, 0, 0, 4, false};
    t[&ex_nop] = {Kind::Nop, 0, 0, 0, false};
    for (std::uint8_t c = 0; c < 15; ++c) t[kBcondOn[c]] = {Kind::BranchCond, c, 0, 0, false};
    return t;
}

// Flags as a set, for which of them an instruction's successors in its block may read.
constexpr std::uint8_t kFlagN = 1, kFlagZ = 2, kFlagC = 4, kFlagV = 8, kAllFlags = 15;

bool is_logical(int op) {
    return op == AND || op == BIC || op == ORR || op == ORN || op == EOR || op == MOV || op == MVN || op == TST ||
           op == TEQ;
}
bool is_compare(int op) { return op == TST || op == TEQ || op == CMP || op == CMN; }

// Whether data processing `o` is emitted inline (else its executor is called).
bool dps_inline(const Op& o, const Form& f) {
    const bool unary = f.op == MOV || f.op == MVN;  // Rn unused (1111 in the 32-bit forms)
    if (o.d == 15 || (!unary && o.n == 15) || (f.src != 0 && o.m == 15)) return false;
    return f.src < 2 || (o.sn != 0 && o.sn < 32);
}

// The flags that may be read after the instructions of a block from `flags_after` on, before
// the instruction `b` (set as `f`): the flags it reads, and those it does not set that are
// read after it. Between two instructions emitted inline without a call nothing can look at
// the flags (the block cannot be left there), so a flag set and set again before anything
// reads it need not be stored. Where the block can be left (a call, a slow path, the end, an
// instruction under an IT condition, which is not sure to set anything) every flag may be.
std::uint8_t flags_read_before(const BlockInstr& b, const Form& f, std::uint8_t flags_after, bool slow_loads) {
    const Op& o = *b.op;
    if (b.itstate != 0 || o.exec == &ex_it) return kAllFlags;
    const bool sets = o.s == 1 || o.s == 2;  // outside an IT block
    switch (f.kind) {
    case Kind::Dps: {
        if (!dps_inline(o, f)) return kAllFlags;
        const std::uint8_t reads = f.op == ADC || f.op == SBC ? kFlagC : 0;
        if (!f.flag && !is_compare(f.op)) return flags_after | reads;
        std::uint8_t set = kFlagN | kFlagZ;
        if (!is_logical(f.op)) set |= kFlagC | kFlagV;
        else if (f.src >= 2 || (f.src == 0 && o.x != 0)) set |= kFlagC;
        return static_cast<std::uint8_t>((flags_after & ~set) | reads);
    }
    case Kind::Multiply:
        if (o.d == 15 || o.n == 15 || o.m == 15 || (f.op != 0 && o.a == 15)) return kAllFlags;
        return f.op == 0 && sets ? static_cast<std::uint8_t>(flags_after & ~(kFlagN | kFlagZ)) : flags_after;
    case Kind::ShiftReg:  // C only when the amount is not 0: not sure to be set
        if (o.d == 15 || o.n == 15 || o.m == 15) return kAllFlags;
        return sets ? static_cast<std::uint8_t>(flags_after & ~(kFlagN | kFlagZ)) : flags_after;
    case Kind::Extend:
        return o.d == 15 || o.m == 15 ? kAllFlags : flags_after;
    case Kind::Movt:
        return o.d == 15 ? kAllFlags : flags_after;
    case Kind::Literal:
        return o.d == 15 || (o.imm & 3) != 0 || o.imm > kFlashSize - 4 || slow_loads ? kAllFlags : flags_after;
    case Kind::Nop:
        return flags_after;
    default:
        return kAllFlags;
    }
}

// Which of r0-r12 the instruction reads or writes in its inline form (`uses`: how often), and
// which it may write there (`writes`, as a set; more is harmless, as it only costs a store).
void count_registers(const BlockInstr& b, const Form& f, unsigned uses[16], std::uint16_t& writes) {
    const Op& o = *b.op;
    const auto use = [&](unsigned r) {
        if (r < 13) ++uses[r];
    };
    const auto write = [&](unsigned r) {
        if (r < 13) writes = static_cast<std::uint16_t>(writes | (1u << r));
    };
    switch (f.kind) {
    case Kind::Call: case Kind::Nop: case Kind::Branch: case Kind::BranchLink: case Kind::BranchCond:
    case Kind::BranchBack: case Kind::BranchCondBack:
        return;
    case Kind::CompareBranch: use(o.n); return;
    case Kind::BranchExchange: use(o.m); return;
    case Kind::Push: case Kind::Pop:
        for (std::uint32_t list = o.imm & 0x1FFF; list; list &= list - 1) {
            const auto r = static_cast<unsigned>(std::countr_zero(list));
            use(r);
            if (f.kind == Kind::Pop) write(r);
        }
        return;
    case Kind::Dps:
        use(o.d);
        if (f.op != MOV && f.op != MVN) use(o.n);
        if (f.src != 0) use(o.m);
        break;
    case Kind::LoadStoreReg: case Kind::Multiply: case Kind::Divide: case Kind::ShiftReg:
        use(o.d), use(o.n), use(o.m);
        break;
    case Kind::LoadStoreDual: use(o.d), use(o.a), use(o.n); break;
    case Kind::Extend: use(o.d), use(o.m), use(o.n); break;
    default: use(o.d), use(o.n); break;  // the other loads and stores, MOVT, literals
    }
    write(o.d);
    write(o.a);
    if (f.kind == Kind::LoadStore || f.kind == Kind::LoadStoreDual) write(o.n);
}

// The room for translations, mapped twice: the translator writes through one view (read and
// write) and the host runs the other (read and execute), so no page is ever writable and
// executable at once and neither a translation nor a link changes a protection (a system call
// and a flush of the host's page translations each, thousands of them while a program warms up).
// Both views are left out of a forked child, which would otherwise share them with its parent.
class CodeSpace {
public:
    explicit CodeSpace(std::size_t bytes) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        bytes_ = (bytes + page - 1) / page * page;
        const int fd = ::memfd_create("block-translations", MFD_CLOEXEC);
        if (fd < 0) throw std::runtime_error("no memory file for translations");
        void* rw = MAP_FAILED;
        void* rx = MAP_FAILED;
        if (::ftruncate(fd, static_cast<off_t>(bytes_)) == 0) {
            rw = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            rx = ::mmap(nullptr, bytes_, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        }
        ::close(fd);  // the mappings keep the memory
        if (rw == MAP_FAILED || rx == MAP_FAILED) {
            if (rw != MAP_FAILED) ::munmap(rw, bytes_);
            if (rx != MAP_FAILED) ::munmap(rx, bytes_);
            throw std::runtime_error("no executable memory for translations");
        }
        ::madvise(rw, bytes_, MADV_DONTFORK);
        ::madvise(rx, bytes_, MADV_DONTFORK);
        write_ = static_cast<std::uint8_t*>(rw);
        run_ = static_cast<std::uint8_t*>(rx);
    }
    ~CodeSpace() {
        ::munmap(write_, bytes_);
        ::munmap(run_, bytes_);
    }
    CodeSpace(const CodeSpace&) = delete;
    CodeSpace& operator=(const CodeSpace&) = delete;

    std::size_t bytes() const { return bytes_; }
    std::uint8_t* writable() const { return write_; }
    // After code in [w, w + n) of the written view changed. Under valgrind, whose translations
    // of the running view would otherwise go stale (it sees no write to that view and no
    // change of protection), drops them; nothing otherwise.
    void changed(const std::uint8_t* w, std::size_t n) const {
        static_cast<void>(w);
        static_cast<void>(n);
        VALGRIND_DISCARD_TRANSLATIONS(to_run(w), n);
    }
    // The place in the running view of a place in the written one, and back.
    const std::uint8_t* to_run(const std::uint8_t* w) const { return run_ + (w - write_); }
    const std::uint8_t* to_written(const void* r) const {
        return write_ + (static_cast<const std::uint8_t*>(r) - run_);
    }

private:
    std::size_t bytes_ = 0;
    std::uint8_t* write_ = nullptr;
    std::uint8_t* run_ = nullptr;
};

// Where the machine's fields are, relative to the machine.
struct Layout {
    int r, pc, npc, jumped, fn, fz, fc, fv, itstate, ipsr, cycle, limit, attention, div0_trap;

    explicit Layout(const Machine& m) {
        const auto at = [&m](const void* field) {
            return static_cast<int>(static_cast<const char*>(field) - reinterpret_cast<const char*>(&m));
        };
        r = at(&m.r[0]);
        pc = at(&m.pc);
        npc = at(&m.npc);
        jumped = at(&m.jumped);
        fn = at(&m.fn);
        fz = at(&m.fz);
        fc = at(&m.fc);
        fv = at(&m.fv);
        itstate = at(&m.itstate);
        ipsr = at(&m.ipsr);
        cycle = at(&m.cycle);
        limit = at(&m.limit);
        attention = at(&m.attention);
        div0_trap = at(&m.div0_trap);
    }
};

// Generated code keeps the machine's address in rbx, the count of instructions gone through in
// r12, the translations by address in r13, the guest's SP in r14 and the cycles left before m.limit in r15
// (m.limit - m.cycle; all callee-saved: the executors it calls keep them), the guest's LR in r8,
// the window onto guest memory in rbp, and uses eax, ecx, edx, esi, rdi as scratch. SP and LR
// are written to the machine before a call and on the way out, and read back after a call.
// Cycles of inline instructions are summed at translation time (`pending_`) and taken off the
// count-down in one go before anything that can look at the clock; m.cycle is written from it
// before a call and on the way out, and read back after a call. Only poke() moves m.limit, and
// it also raises m.attention, which ends the run: the limit stays what it was on entry.
//
// A block starts by comparing the cycles left with its own bound (it runs only when it fits
// before the next event), so a block whose successor is known at translation ends in a jmp rel32
// that the core patches to that successor once it is translated (link()); translations are only
// ever dropped all together (clear()), so a link never outlives its target.
//
// The code is written in the code space's written view; every address in it, and every address
// the emitter keeps, is of that view (jumps inside the space are relative, so they hold in the
// running view too), and only what leaves the emitter (a block's code, the entry) is of the
// running view.
//
// Four pieces of code are shared by all blocks: the entry (from the core), the dispatcher (from
// the end of a block to the next block found by its address at run time, or back to the core),
// the way out for a link not made yet, and the way out.
class Emitter : public Xbyak::CodeGenerator {
public:
    Emitter(const CodeSpace& space, const Machine& m, const Layout& l)
        : Xbyak::CodeGenerator(space.bytes(), space.writable()), space_(space), m_(m), l_(l), flash_(m.flash),
          window_(m.bus.guest_memory().window()) {
        if (window_ == nullptr) throw std::runtime_error("no window onto guest memory");
        for (int i = 0; i < 16; ++i) regs_.push_back(dword[rbx + l_.r + 4 * i]);
        emit_stubs();
        make_slow_path_template();
        stubs_size_ = getSize();
        std::fill_n(by_address_.get(), kFlashSize / 2, space_.to_run(untranslated_));
    }

    void set_counters(const InstructionCounters* c) { counters_ = c; }

    using Entry = std::uint64_t (*)(Machine&, BlockCode);
    Entry entry() const { return reinterpret_cast<Entry>(const_cast<std::uint8_t*>(space_.to_run(enter_))); }
    void forget_blocks() {
        setSize(stubs_size_);
        for (const std::uint32_t i : translated_) by_address_[i] = space_.to_run(untranslated_);
        translated_.clear();
        unlinked_ = nullptr;
        regions_.clear();
    }
    std::uint8_t* take_unlinked() { return std::exchange(unlinked_, nullptr); }
    bool has_unlinked() const { return unlinked_ != nullptr; }

    BlockCode emit(const BlockInstr* in, unsigned count, std::uint8_t end_itstate, unsigned bound,
                   const std::unordered_map<Exec, Form>& forms) {
        align(16);
        const std::uint8_t* start = getCurr();
        // Which flags each instruction must store: those read after it in the block, or all.
        std::uint8_t flags_after[BlockTranslator::kMaxBlockInstrs];  // count is at most that
        std::uint8_t read = kAllFlags;
        Form form_of[BlockTranslator::kMaxBlockInstrs];  // how each is emitted
        for (unsigned i = count; i-- > 0;) {
            flags_after[i] = read;
            const Op& o = *in[i].op;
            const auto f = forms.find(in[i].itstate != 0 ? o.exec_it : o.exec);
            form_of[i] = f == forms.end() ? Form{} : f->second;
            read = flags_read_before(in[i], form_of[i], read, m_.watching);
        }
        literals_watched_ = m_.watching;
        check_alignment_ = m_.unalign_trap;
        // Whoever comes in (the core, a linked block, the dispatcher) goes on only while the
        // whole block fits before the next event; otherwise the core takes over here.
        Xbyak::Label bail;
        cmp(r15, bound);
        jle(bail, T_NEAR);
        allocate(in, count, end_itstate, form_of);
        load_allocated();
        if (loops_) {
            Xbyak::Label& body = new_label();
            L(body);
            loop_body_ = &body;
        }
        start_pc_ = in[0].pc;
        bound_ = bound;
        pending_ = 0;
        host_flags_ = HostFlags::None;
        count_ = count;
        end_ = in[count - 1].pc + in[count - 1].op->len;
        ended_ = false;
        std::uint8_t known_it = 0;  // what m.itstate holds at this point of the code
        constexpr std::uint32_t kNoIt = 0xFFFFFFFF;
        std::uint32_t open_it = kNoIt;  // an IT whose first instruction comes next
        for (unsigned i = 0; i < count; ++i) {
            const BlockInstr& b = in[i];
            const Op& o = *b.op;
            const bool in_it = b.itstate != 0;
            const Exec exec = in_it ? o.exec_it : o.exec;
            if (o.exec == &ex_it) {
                // The IT instruction only sets the state the next instructions run under.
                count_hit(b.pc);
                open_it = b.pc;
                pending_ += 1;
                continue;
            }
            // What the host's flags hold from the instruction before (counting code changes them).
            flags_before_ = counters_ == nullptr ? host_flags_ : HostFlags::None;
            host_flags_ = HostFlags::None;
            // Counting: the instruction, and the IT before it when it is that IT's first.
            const auto count_executed = [&] {
                count_hit(b.pc);
                if (open_it != kNoIt) count_taken(open_it);
            };
            if (b.itstate != known_it) {
                mov(byte[rbx + l_.itstate], b.itstate);
                known_it = b.itstate;
            }
            stored_flags_ = flags_after[i];
            const Form& form = form_of[i];
            const unsigned cond = b.itstate >> 4;
            const bool last = i + 1 == count;
            if (in_it && cond != 14) {
                // A condition-failed instruction costs its one cycle and does nothing else. Both
                // ways meet with the executed way's cycles pending, so the failed way corrects
                // the clock by the difference (for most instructions there is none).
                const unsigned before = pending_;
                Xbyak::Label skip, join;
                jump_unless(cond, skip);
                count_executed();
                emit_instr(o, b.pc, exec, form, i, last, true);
                const long long adjust = static_cast<long long>(before) + 1 - static_cast<long long>(pending_);
                if (adjust != 0) jmp(join, T_NEAR);
                L(skip);
                if (adjust > 0) sub(r15, static_cast<std::uint32_t>(adjust));
                if (adjust < 0) add(r15, static_cast<std::uint32_t>(-adjust));
                L(join);
                host_flags_ = HostFlags::None;  // the skipped way set none
            } else {
                count_executed();
                emit_instr(o, b.pc, exec, form, i, last, in_it);
            }
            open_it = kNoIt;
        }
        if (!ended_) {
            flush();
            add(r12, count);
            if (end_itstate != known_it) mov(byte[rbx + l_.itstate], end_itstate);
            if (loops_ && static_next_ == start_pc_) {
                loop_back();
            } else if (end_itstate != 0) {
                // The rest of the IT block is the core's: back to it.
                spill();
                mov(eax, end_);
                jmp(leave_, T_NEAR);
            } else if (static_next_) {
                spill();
                go_to(*static_next_);
            } else {
                spill();
                dynamic_end();
            }
        }
        static_next_.reset();
        L(bail);
        mov(eax, in[0].pc);
        jmp(leave_, T_NEAR);
        // Cold code may add more of itself while it is emitted.
        for (std::size_t c = 0; c < cold_.size(); ++c) cold_[c]();
        cold_.clear();
        allocated_ = written_ = 0;
        loops_ = false;
        for (const PendingRegion& r : pending_regions_) {
            regions_.push_back(Region{offset(r.start), offset(r.end), offset(r.slow->getAddress())});
        }
        pending_regions_.clear();
        labels_.clear();
        space_.changed(start, static_cast<std::size_t>(getCurr() - start));
        if (in[0].pc < kFlashSize) {
            by_address_[in[0].pc >> 1] = space_.to_run(start);
            translated_.push_back(in[0].pc >> 1);
        }
        return space_.to_run(start);
    }

    // Makes the jump that ends just before `site` (a written-view place) go to `target` (a
    // block's code); false when it is out of a rel32's reach.
    bool patch_jump(std::uint8_t* site, BlockCode target) const {
        const std::ptrdiff_t rel = space_.to_written(target) - site;
        const auto rel32 = static_cast<std::int32_t>(rel);
        if (rel32 != rel) return false;
        std::memcpy(site - 4, &rel32, 4);
        space_.changed(site - 4, 4);
        return true;
    }

    // A guest access of the code at `rip` (running view) faulted at host address `at`: when that
    // is an access through the window in a translated instruction's fast path, the fast path is
    // replaced for good by a jump to its slow path (the executor), and rip goes there. Nothing
    // of the instruction has taken effect that the executor would not do again the same way.
    // Called from the fault handler: it allocates nothing.
    bool recover(const void* at, greg_t& rip) const {
        const auto* fault = static_cast<const std::uint8_t*>(at);
        if (fault < window_ || fault >= window_ + kWindowBytes) return false;
        const auto* code = reinterpret_cast<const std::uint8_t*>(rip);
        const std::uint8_t* run = space_.to_run(getCode());
        if (code < run || code >= run + getSize()) return false;
        const auto off = static_cast<std::uint32_t>(code - run);
        const auto after = std::upper_bound(regions_.begin(), regions_.end(), off,
                                            [](std::uint32_t o, const Region& r) { return o < r.start; });
        if (after == regions_.begin()) return false;
        const Region& r = *(after - 1);
        if (off >= r.end) return false;
        std::uint8_t* site = const_cast<std::uint8_t*>(getCode()) + r.start;
        const auto rel = static_cast<std::int32_t>(r.slow - (r.start + 5));
        site[0] = 0xE9;
        std::memcpy(site + 1, &rel, 4);
        space_.changed(site, 5);
        rip = reinterpret_cast<greg_t>(run + r.slow);
        return true;
    }

private:
    const CodeSpace& space_;
    const Machine& m_;
    const Layout& l_;
    const std::uint8_t* flash_;
    const std::uint8_t* enter_ = nullptr;
    const std::uint8_t* dispatch_ = nullptr;
    const std::uint8_t* leave_ = nullptr;
    const std::uint8_t* out_ = nullptr;
    const std::uint8_t* unlinked_exit_ = nullptr;
    const std::uint8_t* untranslated_ = nullptr;
    // The translation of each flash address / 2 (running view), or untranslated_: what a
    // branch whose target is known only at run time jumps through, one memory-indirect jump.
    // (Not zeroed first: the whole of it is filled at once.)
    std::unique_ptr<const void*[]> by_address_{new const void*[kFlashSize / 2]};
    std::vector<std::uint32_t> translated_;  // the places in by_address_ that hold a translation
    Xbyak::Address translation_of_rdx() { return qword[r13 + rdx * 4]; }  // address a at a / 2 * 8
    std::size_t stubs_size_ = 0;
    // The block being emitted.
    unsigned pending_ = 0;
    unsigned count_ = 0;
    std::uint32_t end_ = 0;
    bool ended_ = false;  // its last instruction emitted the block's way out itself
    std::optional<std::uint32_t> static_next_;  // where it goes on, when that is known now
    const InstructionCounters* counters_ = nullptr;
    // The block's cold code (slow paths), emitted after its end, and the labels it uses.
    std::vector<std::function<void()>> cold_;
    std::deque<Xbyak::Label> labels_;
    // Literal loads are constants of the translation, unless watchpoints are set (at
    // translation: the core drops every translation when the first comes or the last goes).
    // Other accesses reach a watched page only through a trap (its page is protected in the
    // window), which sends them to the executors.
    bool literals_watched_ = false;
    // Single loads and stores check their alignment inline (CCR.UNALIGN_TRP set at translation;
    // the core drops every translation when it changes): without it, an unaligned access in
    // SRAM or flash is the same single host access.
    bool check_alignment_ = false;
    // The flags that the instruction being emitted stores when it sets them (the others are set
    // again before anything can read them).
    std::uint8_t stored_flags_ = kAllFlags;
    bool store_flag(std::uint8_t f) const { return (stored_flags_ & f) != 0; }
    // Guest memory through the window: rbp holds its base; rax the guest address.
    const std::uint8_t* window_ = nullptr;
    static constexpr std::size_t kWindowBytes = (std::size_t{1} << 32) + GuestMemory::kWindowSlack;
    // The fast paths' guest accesses, by their place in the code space: [start, end) holds every
    // access of one instruction's fast path that can fault, `slow` is its slow path. Sorted,
    // as the code is written in order.
    struct Region {
        std::uint32_t start, end, slow;
    };
    std::vector<Region> regions_;
    struct PendingRegion {
        const std::uint8_t* start;
        const std::uint8_t* end;
        const Xbyak::Label* slow;
    };
    std::vector<PendingRegion> pending_regions_;
    const std::uint8_t* region_start_ = nullptr;
    std::uint32_t offset(const std::uint8_t* p) const { return static_cast<std::uint32_t>(p - getCode()); }
    // Which flags the host's flags hold after the instruction just emitted, and before the one
    // being emitted.
    enum class HostFlags : std::uint8_t { None, Logical, Add, Sub };
    HostFlags host_flags_ = HostFlags::None, flags_before_ = HostFlags::None;
    // Where the last run left through a link not made yet: the end of its jmp rel32.
    std::uint8_t* unlinked_ = nullptr;
    // The machine's registers as operands (SP's place is the machine's copy, written on the way
    // out and around calls).
    std::vector<Xbyak::Address> regs_;
    static inline const Xbyak::Reg32 kSp = Xbyak::util::r14d;
    // LR in r8d (caller-saved: it is written back before every call and read back after it,
    // as SP is).
    static inline const Xbyak::Reg32 kLr = Xbyak::util::r8d;
    // Besides SP and LR, up to three of r0-r12 live in host registers through a block that loops
    // to its own start: those it uses most (allocate()). They are loaded when the block starts,
    // and written back wherever it can be left and before every call (and read back after it),
    // as SP and LR are; only those that the block writes are written back. All three are
    // caller-saved.
    static inline const Xbyak::Reg32 kAllocated[] = {Xbyak::util::r9d, Xbyak::util::r10d, Xbyak::util::r11d};
    std::uint16_t allocated_ = 0;  // the guest registers in kAllocated, as a set
    std::uint16_t written_ = 0;    // those of them that the block writes
    std::uint8_t allocated_to_[16]{};
    // The guest registers that live in host registers, and where.
    bool in_host(unsigned n) const { return n == 13 || n == 14 || ((allocated_ >> n) & 1) != 0; }
    const Xbyak::Reg32& host_reg(unsigned n) const {
        return n == 13 ? kSp : n == 14 ? kLr : kAllocated[allocated_to_[n]];
    }
    // Host registers to the machine, and back.
    void write_back() {
        mov(sp_in_machine(), kSp);
        mov(dword[rbx + l_.r + 4 * 14], kLr);
        spill();
    }
    void read_back() {
        mov(kSp, sp_in_machine());
        mov(kLr, dword[rbx + l_.r + 4 * 14]);
        load_allocated();
    }
    // The block's own registers, written back where it ends (SP and LR stay in host registers
    // from one block to the next), and loaded.
    void spill() {
        if (written_ == 0) return;
        for (unsigned n = 0; n < 13; ++n)
            if (((written_ >> n) & 1) != 0) mov(regs_[n], kAllocated[allocated_to_[n]]);
    }
    // Picks the registers of a block that loops to its own start, which loads them once for all
    // its turns: those it uses at least twice, two more times for each call it makes (a store
    // and a load around it), the most used first. Other blocks keep theirs in the machine: they
    // are short (most have 1-4 instructions), and a load on entry and a store on the way out
    // cost what the uses save (measured: the wash ran 2-3 % more host instructions with them).
    void allocate(const BlockInstr* in, unsigned count, std::uint8_t end_itstate, const Form* form_of) {
        const BlockInstr& last = in[count - 1];
        const Kind lk = form_of[count - 1].kind;
        loops_ = end_itstate == 0 && last.itstate == 0 && last.op->imm == in[0].pc &&
                 (lk == Kind::Branch || lk == Kind::BranchCond || lk == Kind::CompareBranch ||
                  ((lk == Kind::BranchBack || lk == Kind::BranchCondBack) && last.op->z != 0));
        allocated_ = written_ = 0;
        if (!loops_) return;
        unsigned uses[16]{};
        std::uint16_t writes = 0;
        unsigned calls = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (in[i].op->exec == &ex_it) continue;
            count_registers(in[i], form_of[i], uses, writes);
            if (form_of[i].kind == Kind::Call) ++calls;
        }
        const unsigned least = 2 + 2 * calls;
        for (std::uint8_t k = 0; k < std::size(kAllocated); ++k) {
            unsigned best = 13;
            for (unsigned n = 0; n < 13; ++n)
                if (((allocated_ >> n) & 1) == 0 && uses[n] >= least && (best == 13 || uses[n] > uses[best])) best = n;
            if (best == 13) break;
            allocated_ = static_cast<std::uint16_t>(allocated_ | (1u << best));
            allocated_to_[best] = k;
        }
        written_ = allocated_ & writes;
    }
    // A block that loops to its own start goes on with its next turn there, past the loading of
    // its registers, while the turn fits before the next event; else it leaves for the core at
    // its start. Its cycles and instructions are counted.
    bool loops_ = false;
    const Xbyak::Label* loop_body_ = nullptr;
    std::uint32_t start_pc_ = 0;
    unsigned bound_ = 0;
    void loop_back() {
        cmp(r15, bound_);
        jg(*loop_body_, T_NEAR);
        spill();
        mov(eax, start_pc_);
        jmp(leave_, T_NEAR);
    }
    void load_allocated() {
        if (allocated_ == 0) return;
        for (unsigned n = 0; n < 13; ++n)
            if (((allocated_ >> n) & 1) != 0) mov(kAllocated[allocated_to_[n]], regs_[n]);
    }
    static constexpr Xbyak::Reg64 kSaved[] = {Xbyak::util::rbx, Xbyak::util::rbp, Xbyak::util::r12,
                                              Xbyak::util::r13, Xbyak::util::r14, Xbyak::util::r15};

    // Adds one to a counter of the instruction at `pc` (flash only), when counting.
    void count_at(std::uint64_t* base, std::uint32_t pc) {
        if (counters_ == nullptr || pc >= kFlashSize) return;
        mov(rax, reinterpret_cast<std::uintptr_t>(base + (pc >> 1)));
        add(qword[rax], 1);
    }
    void count_hit(std::uint32_t pc) { count_at(counters_ ? counters_->hits : nullptr, pc); }
    void count_taken(std::uint32_t pc) { count_at(counters_ ? counters_->taken : nullptr, pc); }

    // On from a block whose last instruction may have branched (m.jumped, to m.npc).
    void dynamic_end() {
        Xbyak::Label fall;
        cmp(byte[rbx + l_.jumped], 0);
        je(fall, T_NEAR);
        mov(byte[rbx + l_.jumped], 0);
        mov(edx, dword[rbx + l_.npc]);
        jmp(dispatch_, T_NEAR);
        L(fall);
        go_to(end_);
    }

    // A branch always taken to `target`: the block's known successor when it ends the block
    // (outside an IT block), else the next PC for the core to take.
    void emit_taken_branch(std::uint32_t target, bool ends_block) {
        if (ends_block) {
            static_next_ = target;
        } else {
            mov(dword[rbx + l_.npc], target);
            mov(byte[rbx + l_.jumped], 1);
        }
        pending_ += 1 + kRefill;
    }

    // A branching instruction's executor as the block's end, for what its inline form leaves
    // (in the cold code).
    void call_end(const Op& o, std::uint32_t pc, Exec exec, unsigned index, unsigned before, Xbyak::Label& slow) {
        cold_.push_back([this, &o, pc, exec, index, before, &slow] {
            L(slow);
            pending_ = before;
            call_exec(o, pc, exec, index);
            add(r12, count_);
            dynamic_end();
        });
        ended_ = true;
    }

    void emit_stubs() {
        // Entry: rdi the machine, rsi the block's code. Six callee-saved registers and one
        // more slot keep the stack 16-byte aligned for the calls to executors.
        enter_ = getCurr();
        for (const Xbyak::Reg64& r : kSaved) push(r);
        sub(rsp, 8);
        mov(rbx, rdi);
        xor_(r12d, r12d);
        mov(r13, reinterpret_cast<std::uintptr_t>(by_address_.get()));
        mov(r15, qword[rbx + l_.limit]);
        sub(r15, qword[rbx + l_.cycle]);
        mov(rbp, reinterpret_cast<std::uintptr_t>(window_));
        read_back();
        jmp(rsi);
        // Dispatcher: edx the next address (even). On to its block's translation, or to the
        // way back to the core for an address with none (the block itself looks whether it
        // fits before the next event).
        align(16);
        dispatch_ = getCurr();
        Xbyak::Label untranslated, leave;
        cmp(edx, kFlashSize - 2);
        ja(untranslated, T_NEAR);
        jmp(translation_of_rdx());
        // Where every address without a translation leads: edx the address.
        L(untranslated);
        untranslated_ = getCurr();
        mov(eax, edx);
        jmp(leave, T_NEAR);
        // A link not made yet: rdx the place of its jump, eax where it goes. The core makes the
        // block there and links the jump to it.
        unlinked_exit_ = getCurr();
        mov(rcx, reinterpret_cast<std::uintptr_t>(&unlinked_));
        mov(qword[rcx], rdx);
        // Back to the core: eax where execution goes on; the clock from the count-down.
        L(leave);
        leave_ = getCurr();
        mov(dword[rbx + l_.npc], eax);
        mov(rcx, qword[rbx + l_.limit]);
        sub(rcx, r15);
        mov(qword[rbx + l_.cycle], rcx);
        write_back();
        // Out (after an attention too, with the clock written before the call): the
        // instruction count.
        out_ = getCurr();
        mov(rax, r12);
        add(rsp, 8);
        for (auto r = std::rbegin(kSaved); r != std::rend(kSaved); ++r) pop(*r);
        ret();
    }

    // On to the block at `next`, an address known now: a jmp rel32 straight into its code once
    // that is translated. Until the core links it, the jump goes to the code right after it,
    // which leaves with the jump's place.
    void go_to(std::uint32_t next) {
        if (next > kFlashSize - 2) {
            mov(eax, next);
            jmp(leave_, T_NEAR);
            return;
        }
        db(0xE9);
        dd(0);
        const std::uint8_t* site = getCurr();
        mov(eax, next);
        mov(rdx, reinterpret_cast<std::uintptr_t>(site));
        jmp(unlinked_exit_, T_NEAR);
    }

    // A guest register: SP in r14d, the others in the machine.
    const Xbyak::Operand& gpr(unsigned n) const {
        return in_host(n) ? static_cast<const Xbyak::Operand&>(host_reg(n)) : regs_[n];
    }
    Xbyak::Address sp_in_machine() { return dword[rbx + l_.r + 4 * 13]; }

    // Charges the pending cycles to the count-down.
    void flush() {
        if (pending_ != 0) sub(r15, pending_);
        pending_ = 0;
    }
    // The clock as executors see it (m.cycle), from the count-down; and back.
    void store_clock() {
        mov(rax, qword[rbx + l_.limit]);
        sub(rax, r15);
        mov(qword[rbx + l_.cycle], rax);
    }
    void load_clock() {
        mov(r15, qword[rbx + l_.limit]);
        sub(r15, qword[rbx + l_.cycle]);
    }

    // Jumps to `target` when condition `c` (0..13) fails, on the flags the instruction before
    // left in the host's flags (N in SF, Z in ZF, C in CF or, after a subtraction, its
    // inverse, V in OF; after a logical operation only N and Z). False when they cannot tell.
    bool jump_unless_host(unsigned c, Xbyak::Label& target) {
        const HostFlags h = flags_before_;
        if (h == HostFlags::None) return false;
        const bool inv = (c & 1) != 0;
        const bool arith = h != HostFlags::Logical;
        switch (c >> 1) {
        case 0: inv ? je(target, T_NEAR) : jne(target, T_NEAR); return true;
        case 2: inv ? js(target, T_NEAR) : jns(target, T_NEAR); return true;
        case 1:
            if (!arith) return false;
            if (h == HostFlags::Add) inv ? jc(target, T_NEAR) : jnc(target, T_NEAR);
            else inv ? jnc(target, T_NEAR) : jc(target, T_NEAR);
            return true;
        case 3:
            if (!arith) return false;
            inv ? jo(target, T_NEAR) : jno(target, T_NEAR);
            return true;
        case 4:  // HI: C set and Z clear, after a subtraction no borrow and not equal
            if (h != HostFlags::Sub) return false;
            inv ? ja(target, T_NEAR) : jbe(target, T_NEAR);
            return true;
        case 5:
            if (!arith) return false;
            inv ? jge(target, T_NEAR) : jl(target, T_NEAR);
            return true;
        case 6:
            if (!arith) return false;
            inv ? jg(target, T_NEAR) : jle(target, T_NEAR);
            return true;
        default: return false;
        }
    }

    // Jumps to `target` when condition `c` (0..13) fails on the machine's flags.
    void jump_unless(unsigned c, Xbyak::Label& target) {
        const bool inv = (c & 1) != 0;  // the odd conditions are the even ones negated
        switch (c >> 1) {
        case 0: cmp(byte[rbx + l_.fz], 0); inv ? jne(target, T_NEAR) : je(target, T_NEAR); break;
        case 1: cmp(byte[rbx + l_.fc], 0); inv ? jne(target, T_NEAR) : je(target, T_NEAR); break;
        case 2: cmp(byte[rbx + l_.fn], 0); inv ? jne(target, T_NEAR) : je(target, T_NEAR); break;
        case 3: cmp(byte[rbx + l_.fv], 0); inv ? jne(target, T_NEAR) : je(target, T_NEAR); break;
        case 4:  // HI: C set and Z clear, that is C > Z
            movzx(eax, byte[rbx + l_.fc]);
            cmp(al, byte[rbx + l_.fz]);
            inv ? ja(target, T_NEAR) : jbe(target, T_NEAR);
            break;
        case 5:  // GE: N == V
            movzx(eax, byte[rbx + l_.fn]);
            cmp(al, byte[rbx + l_.fv]);
            inv ? je(target, T_NEAR) : jne(target, T_NEAR);
            break;
        case 6:  // GT: Z clear and N == V
            movzx(eax, byte[rbx + l_.fn]);
            xor_(al, byte[rbx + l_.fv]);
            or_(al, byte[rbx + l_.fz]);
            inv ? jz(target, T_NEAR) : jnz(target, T_NEAR);
            break;
        default: break;  // always
        }
    }

    // The executor, called as the interpreter calls it: first cycle charged, PC written.
    void call_exec(const Op& o, std::uint32_t pc, Exec exec, unsigned index) {
        if (allocated_ == 0) {
            // The same code as below, copied (see SlowPathTemplate).
            place_call(o, pc, exec, index, pending_ + 1);
            pending_ = 0;
            return;
        }
        mov(dword[rbx + l_.pc], pc);
        mov(dword[rbx + l_.r + 60], pc + 4);
        pending_ += 1;
        flush();
        store_clock();
        write_back();
        mov(rdi, rbx);
        mov(rsi, reinterpret_cast<std::uintptr_t>(&o));
        mov(rax, reinterpret_cast<std::uintptr_t>(exec));
        call(rax);
        Xbyak::Label on;
        cmp(byte[rbx + l_.attention], 0);
        je(on, T_NEAR);
        add(r12, index + 1);
        jmp(out_, T_NEAR);
        L(on);
        // Without an attention the limit is unchanged (only poke() moves it).
        load_clock();
        read_back();
    }

    // An inline instruction's way out for anything but its fast case: the executor does it,
    // in the block's cold code after its end. The code after the instruction expects the fast
    // path's cycles not yet added, so the slow path takes them back off what the executor added.
    // The fast path goes straight on.
    bool fast_path_done(const Op& o, std::uint32_t pc, Exec exec, unsigned index, unsigned before, unsigned cycles,
                        Xbyak::Label& slow) {
        pending_ += cycles;
        const unsigned after = pending_;
        Xbyak::Label& join = new_label();
        close_accesses();
        L(join);
        cold_.push_back([this, &o, pc, exec, index, before, after, &slow, &join] {
            L(slow);
            if (allocated_ == 0 && after != 0) {
                place_slow_path(o, pc, exec, index, before, after, join);
                return;
            }
            pending_ = before;
            call_exec(o, pc, exec, index);
            if (after != 0) add(r15, after);
            jmp(join, T_NEAR);
        });
        return true;
    }

    // The slow path above (call_exec, the cycles back, the jump back) is the same code for every
    // instruction of a block without registers of its own, but for a few constants: it is
    // written once with Xbyak when the emitter starts (make_slow_path_template) and copied with
    // its constants put in, which costs a tenth of writing its twenty instructions each time.
    struct SlowPathTemplate {
        std::vector<std::uint8_t> code;
        // Where the constants end in it (each is the last 4 or 8 bytes of its instruction), and
        // where the part that is call_exec's ends.
        std::size_t pc, pc4, flush, op, exec, done, out, call, after, join;
    };
    SlowPathTemplate slow_template_;
    static constexpr std::uint32_t kSentinel32 = 0x12345678;
    static constexpr std::uint64_t kSentinel64 = 0x123456789ABCDEF0;
    void make_slow_path_template() {
        const std::size_t start = getSize();
        SlowPathTemplate& t = slow_template_;
        const auto end = [&] { return getSize() - start; };
        mov(dword[rbx + l_.pc], kSentinel32);
        t.pc = end();
        mov(dword[rbx + l_.r + 60], kSentinel32);
        t.pc4 = end();
        sub(r15, kSentinel32);
        t.flush = end();
        store_clock();
        write_back();
        mov(rdi, rbx);
        mov(rsi, kSentinel64);
        t.op = end();
        mov(rax, kSentinel64);
        t.exec = end();
        call(rax);
        Xbyak::Label on;
        cmp(byte[rbx + l_.attention], 0);
        je(on, T_NEAR);
        add(r12, kSentinel32);
        t.done = end();
        jmp(out_, T_NEAR);
        t.out = end();
        L(on);
        load_clock();
        read_back();
        t.call = end();
        add(r15, kSentinel32);
        t.after = end();
        jmp(out_, T_NEAR);  // to the instruction's join
        t.join = end();
        t.code.assign(getCode() + start, getCode() + start + end());
        setSize(start);
    }
    // Copies the first `bytes` of the template and puts in the constants of call_exec's part.
    std::uint8_t* place_call_part(std::size_t bytes, const Op& o, std::uint32_t pc, Exec exec, unsigned index,
                                  unsigned charged) {
        const SlowPathTemplate& t = slow_template_;
        auto* p = const_cast<std::uint8_t*>(getCurr());
        std::memcpy(p, t.code.data(), bytes);
        put32(p, t.pc, pc);
        put32(p, t.pc4, pc + 4);
        put32(p, t.flush, charged);
        const auto op = reinterpret_cast<std::uintptr_t>(&o), ex = reinterpret_cast<std::uintptr_t>(exec);
        std::memcpy(p + t.op - 8, &op, 8);
        std::memcpy(p + t.exec - 8, &ex, 8);
        put32(p, t.done, index + 1);
        jump_to(p, t.out, out_);
        setSize(getSize() + bytes);
        return p;
    }
    static void put32(std::uint8_t* p, std::size_t at, std::uint32_t v) { std::memcpy(p + at - 4, &v, 4); }
    static void jump_to(std::uint8_t* p, std::size_t at, const std::uint8_t* target) {
        put32(p, at, static_cast<std::uint32_t>(static_cast<std::int32_t>(target - (p + at))));
    }
    // call_exec with `charged` cycles taken off the count-down first.
    void place_call(const Op& o, std::uint32_t pc, Exec exec, unsigned index, unsigned charged) {
        place_call_part(slow_template_.call, o, pc, exec, index, charged);
    }
    void place_slow_path(const Op& o, std::uint32_t pc, Exec exec, unsigned index, unsigned before, unsigned after,
                         const Xbyak::Label& join) {
        const SlowPathTemplate& t = slow_template_;
        std::uint8_t* p = place_call_part(t.code.size(), o, pc, exec, index, before + 1);
        put32(p, t.after, after);
        jump_to(p, t.join, join.getAddress());
        pending_ = 0;
    }

    // Labels that outlive the function placing them (cold code), dropped with the block.
    Xbyak::Label& new_label() { return labels_.emplace_back(); }

    void emit_instr(const Op& o, std::uint32_t pc, Exec exec, const Form& f, unsigned index, bool last, bool in_it) {
        switch (f.kind) {
        case Kind::Dps:
            if (emit_dps(o, f)) return;
            break;
        case Kind::LoadOff:
        case Kind::StoreOff:
        case Kind::LoadStore:
        case Kind::LoadStoreReg:
            if (emit_load_store(o, pc, exec, f, index)) return;
            break;
        case Kind::LoadStoreDual:
            if (emit_load_store_dual(o, pc, exec, f, index)) return;
            break;
        case Kind::Multiply:
            if (emit_multiply(o, f, o.s == 1 || (o.s == 2 && !in_it))) return;
            break;
        case Kind::Divide:
            if (emit_divide(o, pc, exec, f, index)) return;
            break;
        case Kind::ShiftReg:
            if (emit_shift_reg(o, f, o.s == 1 || (o.s == 2 && !in_it))) return;
            break;
        case Kind::BranchBack:
            // A loop that may be idle: the executor notes its head for the core, until the core
            // finds it computes (z 1), from when on the branch is taken inline.
            if (o.z == 2 && last && !in_it) {
                const unsigned before = pending_;
                Xbyak::Label& slow = new_label();
                still_idle_candidate(o, slow);
                pending_ += 1 + kRefill;
                flush();
                add(r12, count_);
                if (loops_ && o.imm == start_pc_) {
                    loop_back();
                } else {
                    spill();
                    go_to(o.imm);
                }
                call_end(o, pc, exec, index, before, slow);
                return;
            }
            if (o.z != 1) break;
            emit_taken_branch(o.imm, last && !in_it);
            return;
        case Kind::BranchCondBack:
            if (o.z == 0 || !last || in_it) break;
            if (o.z == 2) {
                const unsigned before = pending_;
                Xbyak::Label& slow = new_label();
                still_idle_candidate(o, slow);
                flags_before_ = HostFlags::None;  // the test above changed them
                emit_cond_branch(o, pc, Form{Kind::BranchCond, o.x, 0, 0, false});
                call_end(o, pc, exec, index, before, slow);
                return;
            }
            emit_cond_branch(o, pc, Form{Kind::BranchCond, o.x, 0, 0, false});
            return;
        case Kind::Literal:
            if (emit_literal(o)) return;
            break;
        case Kind::Push:
            if (emit_push(o, pc, exec, index)) return;
            break;
        case Kind::Pop:
            if (emit_pop(o, pc, exec, index, in_it)) return;
            break;
        case Kind::BranchExchange:
            if (!in_it && emit_bx(o, pc, exec, index)) return;
            break;
        case Kind::BranchLink:
            mov(gpr(14), (pc + o.len) | 1);
            [[fallthrough]];
        case Kind::Branch:
            emit_taken_branch(o.imm, last && !in_it);
            return;
        case Kind::BranchCond:
        case Kind::CompareBranch:
            if (last && !in_it) {
                emit_cond_branch(o, pc, f);
                return;
            }
            break;
        case Kind::Movt:
            if (o.d == 15) break;
            mov(eax, gpr(o.d));
            and_(eax, 0xFFFF);
            or_(eax, o.imm << 16);
            mov(gpr(o.d), eax);
            pending_ += 1;
            return;
        case Kind::Extend:
            if (o.d == 15 || o.m == 15) break;
            mov(eax, gpr(o.m));
            if (o.sn != 0) ror(eax, o.sn);
            if (f.size == 1) f.flag ? movsx(eax, al) : movzx(eax, al);
            else f.flag ? movsx(eax, ax) : movzx(eax, ax);
            if (o.n != 15) add(eax, gpr(o.n));
            mov(gpr(o.d), eax);
            pending_ += 1;
            return;
        case Kind::Nop:
            pending_ += 1;
            return;
        case Kind::Call:
            break;
        }
        call_exec(o, pc, exec, index);
        if (counters_ != nullptr && is_conditional_branch(exec)) {
            Xbyak::Label not_taken;
            cmp(byte[rbx + l_.jumped], 0);
            je(not_taken, T_NEAR);
            count_taken(pc);
            L(not_taken);
        }
    }

    // Jumps to `slow` while the backward branch `o` still closes a possible idle loop (its
    // classification, z, is read where the core keeps it: it changes while the code runs).
    void still_idle_candidate(const Op& o, Xbyak::Label& slow) {
        mov(rax, reinterpret_cast<std::uintptr_t>(&o.z));
        cmp(byte[rax], 1);
        jne(slow, T_NEAR);
    }

    // The last instruction: a conditional branch or CBZ/CBNZ. Each way out of it goes on to the
    // block it leads to.
    void emit_cond_branch(const Op& o, std::uint32_t pc, const Form& f) {
        Xbyak::Label not_taken;
        if (f.kind == Kind::BranchCond) {
            if (!jump_unless_host(f.op, not_taken)) jump_unless(f.op, not_taken);
        } else {
            cmp(gpr(o.n), 0);
            // CBZ (x 0) branches on zero, CBNZ (x 1) on non-zero.
            o.x ? je(not_taken, T_NEAR) : jne(not_taken, T_NEAR);
        }
        const unsigned base = pending_ + 1;
        count_taken(pc);
        sub(r15, base + kRefill);
        add(r12, count_);
        if (loops_ && o.imm == start_pc_) {
            loop_back();
        } else {
            spill();
            go_to(o.imm);
        }
        L(not_taken);
        sub(r15, base);
        add(r12, count_);
        spill();
        go_to(end_);
        pending_ = 0;
        ended_ = true;
    }

    // Data processing: OP with the second operand an immediate (SRC 0), a register (1) or a
    // register shifted by LSL, LSR or ASR by 1..31 (2..4).
    bool emit_dps(const Op& o, const Form& f) {
        const int op = f.op;
        const int src = f.src;
        if (!dps_inline(o, f)) return false;
        const bool logical = is_logical(op);
        const bool compare = is_compare(op);
        const bool flags = f.flag || compare;
        if (src == 0 && flags && logical && o.x != 0 && store_flag(kFlagC)) mov(byte[rbx + l_.fc], o.x & 1);
        if (src <= 1 && emit_dps_in_place(o, f, flags)) {
            pending_ += 1;
            return true;
        }
        // The second operand: the immediate or the register itself, or else (shifted, or to be
        // complemented) in ecx; a shift's carry-out is the logical ops' C.
        const bool as_is = src <= 1 && op != BIC && op != ORN;
        if (src == 0 && !as_is) {
            mov(ecx, o.imm);
        } else if (!as_is) {
            mov(ecx, gpr(o.m));
            if (src == 2) shl(ecx, o.sn);
            else if (src == 3) shr(ecx, o.sn);
            else if (src == 4) sar(ecx, o.sn);
            if (src >= 2 && flags && logical && store_flag(kFlagC)) setc(byte[rbx + l_.fc]);
        }
        const auto second = [&](const auto& emit) {
            if (!as_is) emit(ecx);
            else if (src == 0) emit(o.imm);
            else emit(gpr(o.m));
        };
        bool sub_like = false;  // x86's carry is a borrow: ARM's C is its inverse
        switch (op) {
        case MOV: second([&](const auto& b) { mov(eax, b); }); if (flags) test(eax, eax); break;
        case MVN: second([&](const auto& b) { mov(eax, b); }); not_(eax); if (flags) test(eax, eax); break;
        case AND: case TST: mov(eax, gpr(o.n)); second([&](const auto& b) { and_(eax, b); }); break;
        case BIC: not_(ecx); mov(eax, gpr(o.n)); and_(eax, ecx); break;
        case ORR: mov(eax, gpr(o.n)); second([&](const auto& b) { or_(eax, b); }); break;
        case ORN: not_(ecx); mov(eax, gpr(o.n)); or_(eax, ecx); break;
        case EOR: case TEQ: mov(eax, gpr(o.n)); second([&](const auto& b) { xor_(eax, b); }); break;
        case ADD: case CMN: mov(eax, gpr(o.n)); second([&](const auto& b) { add(eax, b); }); break;
        case ADC:
            movzx(edx, byte[rbx + l_.fc]);
            mov(eax, gpr(o.n));
            bt(edx, 0);  // x86 carry = C
            second([&](const auto& b) { adc(eax, b); });
            break;
        case SBC:
            // a + ~b + C is a - b - !C: x86's borrow in is !C, and its borrow out is !C too.
            mov(eax, gpr(o.n));
            cmp(byte[rbx + l_.fc], 1);  // carry set exactly when C is 0
            second([&](const auto& b) { sbb(eax, b); });
            sub_like = true;
            break;
        case SUB: case CMP: mov(eax, gpr(o.n)); second([&](const auto& b) { sub(eax, b); }); sub_like = true; break;
        case RSB: second([&](const auto& b) { mov(eax, b); }); sub(eax, gpr(o.n)); sub_like = true; break;
        default: return false;
        }
        if (flags) store_dps_flags(logical, sub_like);
        if (!compare) mov(gpr(o.d), eax);
        pending_ += 1;
        return true;
    }

    // N and Z, and C and V after arithmetic, from the host's flags as the operation left them.
    void store_dps_flags(bool logical, bool sub_like) {
        if (store_flag(kFlagN)) sets(byte[rbx + l_.fn]);
        if (store_flag(kFlagZ)) setz(byte[rbx + l_.fz]);
        if (!logical) {
            if (store_flag(kFlagC)) sub_like ? setnc(byte[rbx + l_.fc]) : setc(byte[rbx + l_.fc]);
            if (store_flag(kFlagV)) seto(byte[rbx + l_.fv]);
        }
        // The stores leave the host's flags as they are: a conditional branch right after can
        // test them.
        host_flags_ = logical ? HostFlags::Logical : sub_like ? HostFlags::Sub : HostFlags::Add;
    }

    // Data processing with an immediate or a register, done on the guest register itself where
    // the result goes back to the first operand's register (ADDS r3, #1; EORS r2, r0), or
    // nowhere (CMP, TST), or is a constant (MOV). False for the rest.
    bool emit_dps_in_place(const Op& o, const Form& f, bool flags) {
        const int op = f.op;
        if (op == MOV && f.src == 0) {
            mov(gpr(o.d), o.imm);
            if (flags) {
                // N and Z of a constant.
                if (store_flag(kFlagN)) mov(byte[rbx + l_.fn], o.imm >> 31);
                if (store_flag(kFlagZ)) mov(byte[rbx + l_.fz], o.imm == 0 ? 1 : 0);
                host_flags_ = HostFlags::None;
            }
            return true;
        }
        const bool compare = op == CMP || op == TST;
        const bool in_place = op == ADD || op == SUB || op == AND || op == ORR || op == EOR || op == BIC || op == ORN;
        if (!compare && !(in_place && o.n == o.d)) return false;
        const Xbyak::Operand& rn = gpr(o.n);
        const bool inverted = op == BIC || op == ORN;  // with the second operand's complement
        const auto with = [&](const auto& b) {
            switch (op) {
            case ADD: add(rn, b); break;
            case SUB: sub(rn, b); break;
            case AND: case BIC: and_(rn, b); break;
            case ORR: case ORN: or_(rn, b); break;
            case EOR: xor_(rn, b); break;
            case CMP: cmp(rn, b); break;
            default: test(rn, b); break;  // TST
            }
        };
        if (f.src == 0) {
            with(inverted ? ~o.imm : o.imm);
        } else if (in_host(o.m) && !inverted) {
            with(host_reg(o.m));
        } else {
            mov(ecx, gpr(o.m));
            if (inverted) not_(ecx);
            with(ecx);
        }
        if (flags) store_dps_flags(is_logical(op), op == SUB || op == CMP);
        return true;
    }

    // A guest access of N bytes at the guest address in rax (upper half zero) and `disp` bytes
    // on: one host access through the window. It faults for anything but SRAM (and flash, for
    // loads): see recover().
    static Xbyak::Address guest(unsigned n, int disp = 0) {
        const Xbyak::RegExp at = Xbyak::util::rbp + Xbyak::util::rax + disp;
        return n == 4 ? Xbyak::util::dword[at] : n == 2 ? Xbyak::util::word[at] : Xbyak::util::byte[at];
    }
    // Jumps to `slow` for an address in eax from 0x40000000 on, and for one not aligned to
    // `align` bytes (1: any): the peripherals and the system space, nearly all of the accesses
    // that are neither to SRAM nor to flash, are the executors' without a trap (which costs far
    // more than this test, and which tools that count instructions, such as callgrind, do not
    // report precisely enough to recover from).
    void memory_space_or(unsigned align, Xbyak::Label& slow) {
        test(eax, 0xC0000000u | (align - 1));
        jnz(slow, T_NEAR);
    }

    // The accesses of one fast path that can fault lie between these two. The first five bytes
    // from its start are where the jump to its slow path goes: no label may be placed among
    // them (close_accesses() pads them out before the next label when the code is shorter).
    void begin_accesses() { region_start_ = getCurr(); }
    void end_accesses(const Xbyak::Label& slow) {
        pending_regions_.push_back(PendingRegion{region_start_, getCurr(), &slow});
    }
    void close_accesses() {
        if (region_start_ == nullptr) return;
        const auto length = static_cast<std::size_t>(getCurr() - region_start_);
        if (length < 5) nop(5 - length);
        region_start_ = nullptr;
    }

    // The guest address register n + offset in eax (upper half zero): from SP or LR in one lea.
    void address_of(unsigned n, std::uint32_t offset) {
        if (in_host(n) && offset != 0) {
            lea(eax, ptr[host_reg(n).cvt64() + static_cast<std::int32_t>(offset)]);
            return;
        }
        mov(eax, gpr(n));
        if (offset != 0) add(eax, offset);
    }

    void load_value(const Xbyak::Reg32& to, const Xbyak::Address& a, unsigned n, bool sign) {
        if (n == 4) mov(to, a);
        else sign ? movsx(to, a) : movzx(to, a);
    }

    // The executor for the slow path of LDR/STR Rt, [Rn, #imm]: one that tries a device first.
    static Exec device_first(const Form& f, Exec exec) {
        if (f.kind == Kind::LoadOff) {
            if (f.size == 4) return &ex_ld_off_device<4, false>;
            if (f.size == 2) return f.flag ? &ex_ld_off_device<2, true> : &ex_ld_off_device<2, false>;
            return f.flag ? &ex_ld_off_device<1, true> : &ex_ld_off_device<1, false>;
        }
        if (f.kind == Kind::StoreOff) {
            if (f.size == 4) return &ex_st_off_device<4>;
            return f.size == 2 ? &ex_st_off_device<2> : &ex_st_off_device<1>;
        }
        return exec;
    }

    bool emit_load_store(const Op& o, std::uint32_t pc, Exec exec, const Form& f, unsigned index) {
        const unsigned before = pending_;
        const bool by_reg = f.kind == Kind::LoadStoreReg;
        const bool load = f.kind == Kind::LoadOff || ((f.kind == Kind::LoadStore || by_reg) && f.op == 1);
        if (o.d == 15 || o.n == 15 || (by_reg && o.m == 15)) return false;
        const unsigned n = f.size;
        // The address: base + imm for the offset forms; with index (x bit 0) or not, writeback
        // (x bit 1) for the general immediate form.
        const bool general = f.kind == Kind::LoadStore;
        const bool pre_index = !general || (o.x & 1) != 0;
        const bool writeback = general && (o.x & 2) != 0;
        Xbyak::Label& slow = new_label();
        if (by_reg) {
            mov(eax, gpr(o.n));
            mov(ecx, gpr(o.m));
            if (o.sn != 0) shl(ecx, o.sn);
            add(eax, ecx);
        } else {
            address_of(o.n, pre_index ? o.imm : 0);
        }
        memory_space_or(check_alignment_ ? n : 1, slow);
        begin_accesses();
        if (load) {
            // Straight into a guest register held in a host register (a load that faults writes
            // nothing), unless writeback changes that register after.
            const bool direct = in_host(o.d) && !(writeback && o.n == o.d);
            load_value(direct ? host_reg(o.d) : esi, guest(n), n, f.flag);
            end_accesses(slow);
            if (writeback) add(gpr(o.n), o.imm);
            if (!direct) mov(gpr(o.d), esi);
        } else {
            if (in_host(o.d)) {
                const Xbyak::Reg32& v = host_reg(o.d);
                if (n == 4) mov(guest(4), v);
                else if (n == 2) mov(guest(2), v.cvt16());
                else mov(guest(1), v.cvt8());
            } else {
                mov(edx, gpr(o.d));
                if (n == 4) mov(guest(4), edx);
                else if (n == 2) mov(guest(2), dx);
                else mov(guest(1), dl);
            }
            end_accesses(slow);
            if (writeback) add(gpr(o.n), o.imm);
        }
        return fast_path_done(o, pc, device_first(f, exec), index, before, 2, slow);
    }

    // LDRD/STRD with an immediate offset, both words in SRAM, or in flash for a load. The loads
    // go to scratch registers first; the stores go first word first, as the executor's: when
    // the second faults, the executor writes the first again, the same.
    bool emit_load_store_dual(const Op& o, std::uint32_t pc, Exec exec, const Form& f, unsigned index) {
        const unsigned before = pending_;
        const bool load = f.op == 1;
        if (o.d == 15 || o.a == 15 || o.n == 15) return false;
        const bool writeback = (o.x & 2) != 0;
        Xbyak::Label& slow = new_label();
        address_of(o.n, (o.x & 1) != 0 ? o.imm : 0);
        memory_space_or(4, slow);
        begin_accesses();
        if (load) {
            mov(esi, guest(4));
            mov(edi, guest(4, 4));
        } else {
            mov(edx, gpr(o.d));
            mov(guest(4), edx);
            mov(edx, gpr(o.a));
            mov(guest(4, 4), edx);
        }
        end_accesses(slow);
        if (writeback) add(gpr(o.n), o.imm);
        if (load) {
            mov(gpr(o.d), esi);
            mov(gpr(o.a), edi);
        }
        return fast_path_done(o, pc, exec, index, before, 3, slow);
    }

    // MUL, MLA, MLS and the long multiplies but UMAAL.
    bool emit_multiply(const Op& o, const Form& f, bool flags) {
        if (o.d == 15 || o.n == 15 || o.m == 15 || (f.op != 0 && o.a == 15)) return false;
        mov(eax, gpr(o.n));
        switch (f.op) {
        case 0:  // MUL, MULS: N and Z (C and V unchanged)
            imul(eax, gpr(o.m));
            if (flags && store_flag(kFlagN | kFlagZ)) {
                test(eax, eax);
                if (store_flag(kFlagN)) sets(byte[rbx + l_.fn]);
                if (store_flag(kFlagZ)) setz(byte[rbx + l_.fz]);
            }
            mov(gpr(o.d), eax);
            pending_ += 1;
            return true;
        case 1:
            imul(eax, gpr(o.m));
            add(eax, gpr(o.a));
            mov(gpr(o.d), eax);
            pending_ += 2;
            return true;
        case 2:
            imul(eax, gpr(o.m));
            mov(ecx, gpr(o.a));
            sub(ecx, eax);
            mov(gpr(o.d), ecx);
            pending_ += 2;
            return true;
        default: {
            // d = RdLo, a = RdHi: UMULL, SMULL, UMLAL, SMLAL.
            const int kind = f.op - 3;
            (kind == 1 || kind == 3) ? imul(gpr(o.m)) : mul(gpr(o.m));
            if (kind >= 2) {
                add(eax, gpr(o.d));
                adc(edx, gpr(o.a));
            }
            mov(gpr(o.d), eax);
            mov(gpr(o.a), edx);
            pending_ += 1;
            return true;
        }
        }
    }

    // UDIV/SDIV: the quotient, and the clock by the operands (m4_exec_int.hpp div_cycles): 2
    // cycles when the quotient is 0, else 3 + (bsr(|n|) - bsr(|d|)) / 4 (at most 10). A zero
    // divisor gives 0 in 2 cycles, or the executor's fault when CCR traps it.
    bool emit_divide(const Op& o, std::uint32_t pc, Exec exec, const Form& f, unsigned index) {
        if (o.d == 15 || o.n == 15 || o.m == 15) return false;
        const unsigned before = pending_;
        const bool sign = f.flag;
        Xbyak::Label& slow = new_label();
        Xbyak::Label& zero = new_label();
        Xbyak::Label& done = new_label();
        Xbyak::Label small, general;
        mov(ecx, gpr(o.m));
        mov(esi, gpr(o.n));
        test(ecx, ecx);
        jz(zero, T_NEAR);
        if (sign) {
            // n / -1 is -n (INT_MIN / -1 is INT_MIN, where idiv would trap).
            mov(eax, esi);
            cmp(ecx, -1);
            jne(general, T_NEAR);
            neg(eax);
            jmp(small, T_NEAR);
            L(general);
            cdq();
            idiv(ecx);
            L(small);
            // The operands' magnitudes, for the clock.
            mov(edx, esi);
            neg(edx);
            cmovs(edx, esi);
            mov(esi, ecx);
            neg(esi);
            cmovs(esi, ecx);
            mov(ecx, esi);
            mov(esi, edx);
        } else {
            mov(eax, esi);
            xor_(edx, edx);
            div(ecx);
        }
        // esi = |n|, ecx = |d|: the cycles after the first in edi.
        Xbyak::Label quick;
        mov(edi, 1);
        cmp(esi, ecx);
        jb(quick, T_NEAR);
        bsr(edi, esi);
        bsr(edx, ecx);
        sub(edi, edx);
        shr(edi, 2);
        add(edi, 2);
        L(quick);
        L(done);
        sub(r15, rdi);
        mov(gpr(o.d), eax);
        cold_.push_back([this, &slow, &zero, &done] {
            L(zero);
            cmp(byte[rbx + l_.div0_trap], 0);
            jne(slow, T_NEAR);
            xor_(eax, eax);
            mov(edi, 1);
            jmp(done, T_NEAR);
        });
        return fast_path_done(o, pc, exec, index, before, 1, slow);
    }

    // LSL, LSR, ASR, ROR by the bottom byte of Rm, with N, Z and C when `flags` (the carry out
    // of a shift by 0 is C unchanged).
    bool emit_shift_reg(const Op& o, const Form& f, bool flags) {
        if (o.d == 15 || o.n == 15 || o.m == 15) return false;
        if (in_host(o.m)) movzx(ecx, host_reg(o.m).cvt8());
        else movzx(ecx, byte[rbx + l_.r + 4 * static_cast<int>(o.m)]);
        Xbyak::Label no_carry;
        if (f.op == ROR) {
            mov(eax, gpr(o.n));
            ror(eax, cl);  // by the amount modulo 32, as ARM rotates
            if (flags && store_flag(kFlagC)) {
                test(ecx, ecx);
                jz(no_carry, T_NEAR);
                bt(eax, 31);
                setc(byte[rbx + l_.fc]);
            }
        } else {
            // In 64 bits, so that amounts up to 63 come out as ARM's (all bits out, the carry
            // the last bit out); larger ones as 63.
            mov(edx, 63);
            cmp(ecx, edx);
            cmova(ecx, edx);
            if (f.op == LSL) {
                mov(eax, gpr(o.n));
                shl(rax, cl);
                if (flags && store_flag(kFlagC)) {
                    test(ecx, ecx);
                    jz(no_carry, T_NEAR);
                    bt(rax, 32);
                    setc(byte[rbx + l_.fc]);
                }
            } else {
                // The value in the top half: the bit below it is the last one out.
                if (f.op == LSR) mov(eax, gpr(o.n));
                else movsxd(rax, gpr(o.n));
                shl(rax, 32);
                f.op == LSR ? shr(rax, cl) : sar(rax, cl);
                if (flags && store_flag(kFlagC)) {
                    test(ecx, ecx);
                    jz(no_carry, T_NEAR);
                    bt(rax, 31);
                    setc(byte[rbx + l_.fc]);
                }
                if (!flags) shr(rax, 32);
            }
        }
        if (flags) {
            L(no_carry);
            if (f.op == LSR || f.op == ASR) shr(rax, 32);
            if (store_flag(kFlagN | kFlagZ)) test(eax, eax);
            if (store_flag(kFlagN)) sets(byte[rbx + l_.fn]);
            if (store_flag(kFlagZ)) setz(byte[rbx + l_.fz]);
        }
        mov(gpr(o.d), eax);
        pending_ += 1;
        return true;
    }

    // LDR Rt, [PC, #imm] of a word in flash: the word is a constant of the translation
    // (translations are dropped when flash is written), unless a watchpoint wants to see it.
    bool emit_literal(const Op& o) {
        if (o.d == 15 || (o.imm & 3) != 0 || o.imm > kFlashSize - 4 || literals_watched_) return false;
        std::uint32_t v;
        std::memcpy(&v, flash_ + o.imm, 4);
        mov(gpr(o.d), v);
        pending_ += 2;
        return true;
    }

    // PUSH/POP of up to the whole list, all of it in SRAM (or flash, for POP).
    // PUSH stores upwards, as the executor does, which stops at the first word that faults:
    // what a store that faults here left written, the executor writes again, the same.
    bool emit_push(const Op& o, std::uint32_t pc, Exec exec, unsigned index) {
        const unsigned before = pending_;
        const unsigned count = o.y;
        if (count == 0 || (o.imm & (1u << 13)) != 0) return false;
        Xbyak::Label& slow = new_label();
        lea(eax, ptr[kSp.cvt64() - static_cast<int>(4 * count)]);
        memory_space_or(4, slow);
        unsigned regs[16];
        unsigned k = 0;
        for (std::uint32_t list = o.imm; list; list &= list - 1) regs[k++] = static_cast<unsigned>(std::countr_zero(list));
        const auto store = [&](unsigned i) {
            const unsigned r = regs[i];
            if (in_host(r)) {
                mov(guest(4, static_cast<int>(4 * i)), host_reg(r));
            } else {
                mov(edx, gpr(r));
                mov(guest(4, static_cast<int>(4 * i)), edx);
            }
        };
        begin_accesses();
        for (unsigned i = 0; i < count; ++i) store(i);
        end_accesses(slow);
        mov(gpr(13), eax);
        return fast_path_done(o, pc, exec, index, before, 1 + count, slow);
    }

    // Jumps to `slow` unless the branch target in edi is a Thumb address in flash; leaves that
    // address (bit 0 clear) in edx. Anything else (an exception return, code in SRAM, a clear
    // Thumb bit) is the executor's: with the Thumb bit taken off, a flash address is even and
    // below kFlashSize, so one test of the bits that must be clear tells.
    void flash_branch_target(Xbyak::Label& slow) {
        static_assert((kFlashSize & (kFlashSize - 1)) == 0);
        lea(edx, ptr[rdi - 1]);
        test(edx, ~(kFlashSize - 1) | 1u);
        jnz(slow, T_NEAR);
    }

    // The block ends in a branch to the flash address in edx, outside an IT block: on to its
    // block when it is translated (which looks at its own bound), else back to the core.
    void flash_branch_end() {
        flush();
        add(r12, count_);
        spill();
        jmp(translation_of_rdx());
    }

    // POP, with PC in the list too (then the block's last instruction: a return). The executor
    // changes no register when a word faults, so neither may this: the first two loads are of
    // the highest word (the PC, which is checked first) and the lowest, or of the lowest (held in
    // ecx until the others are loaded) and the highest. A list spans at most 64 bytes, at most
    // two pages, so once both ends loaded the words between them cannot fault.
    bool emit_pop(const Op& o, std::uint32_t pc, Exec exec, unsigned index, bool in_it) {
        const unsigned before = pending_;
        const unsigned count = o.y;
        const bool to_pc = (o.imm & 0x8000) != 0;
        if (count == 0 || (o.imm & 0x2000) != 0) return false;  // SP in the list
        Xbyak::Label& slow = new_label();
        mov(eax, gpr(13));
        memory_space_or(4, slow);
        unsigned regs[16];
        unsigned k = 0;
        for (std::uint32_t list = o.imm & 0x7FFF; list; list &= list - 1) regs[k++] = static_cast<unsigned>(std::countr_zero(list));
        const auto load = [&](unsigned i) {
            const unsigned r = regs[i];
            if (in_host(r)) {
                mov(host_reg(r), guest(4, static_cast<int>(4 * i)));
            } else {
                mov(esi, guest(4, static_cast<int>(4 * i)));
                mov(gpr(r), esi);
            }
        };
        begin_accesses();
        if (to_pc) {
            // Everything that could make the executor do more than load is checked first.
            mov(edi, guest(4, static_cast<int>(4 * (count - 1))));
            flash_branch_target(slow);
            if (k > 0) load(0);
            end_accesses(slow);
            for (unsigned i = 1; i < k; ++i) load(i);
        } else if (k > 1) {
            mov(ecx, guest(4));
            load(k - 1);
            end_accesses(slow);
            for (unsigned i = 1; i + 1 < k; ++i) load(i);
            mov(gpr(regs[0]), ecx);
        } else {
            load(0);
            end_accesses(slow);
        }
        add(kSp, 4 * count);
        pending_ += 1 + count + (to_pc ? kRefill : 0);
        if (to_pc && !in_it) {
            flash_branch_end();
            close_accesses();
            call_end(o, pc, exec, index, before, slow);
            return true;
        }
        if (to_pc) {
            mov(dword[rbx + l_.npc], edx);
            mov(byte[rbx + l_.jumped], 1);
        }
        return fast_path_done(o, pc, exec, index, before, 0, slow);
    }

    // BX Rm to a Thumb address that is no exception return: the block's end.
    bool emit_bx(const Op& o, std::uint32_t pc, Exec exec, unsigned index) {
        if (o.m == 15) return false;
        const unsigned before = pending_;
        Xbyak::Label& slow = new_label();
        mov(edi, gpr(o.m));
        flash_branch_target(slow);
        pending_ += 1 + kRefill;
        flash_branch_end();
        call_end(o, pc, exec, index, before, slow);
        return true;
    }
};

// The translated code's guest accesses trap (SIGSEGV) where they reach no SRAM or flash. The
// handler is the process's, installed once; it knows the translator running on its thread,
// which sends the access to its slow path (Emitter::recover). Any other fault goes to the
// handler that was there before, or ends the process as it would have.
[[gnu::tls_model("initial-exec")]] thread_local const Emitter* running_on_this_thread = nullptr;
struct sigaction fault_handler_before{};

void on_fault(int sig, siginfo_t* info, void* context) {
    auto* uc = static_cast<ucontext_t*>(context);
    const Emitter* e = running_on_this_thread;
    if (e != nullptr && e->recover(info->si_addr, uc->uc_mcontext.gregs[REG_RIP])) return;
    if ((fault_handler_before.sa_flags & SA_SIGINFO) != 0 && fault_handler_before.sa_sigaction != nullptr) {
        fault_handler_before.sa_sigaction(sig, info, context);
        return;
    }
    if (fault_handler_before.sa_handler != SIG_DFL && fault_handler_before.sa_handler != SIG_IGN) {
        fault_handler_before.sa_handler(sig);
        return;
    }
    // The default action, on the same instruction again.
    ::signal(sig, SIG_DFL);
}

void install_fault_handler() {
    static const bool installed = [] {
        struct sigaction a{};
        a.sa_sigaction = &on_fault;
        a.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&a.sa_mask);
        return ::sigaction(SIGSEGV, &a, &fault_handler_before) == 0;
    }();
    if (!installed) throw std::runtime_error("no fault handler for translated code");
}

// Sets which translator runs on this thread for as long as it lives.
class RunningOnThisThread {
public:
    explicit RunningOnThisThread(const Emitter& e) : before_(running_on_this_thread) { running_on_this_thread = &e; }
    ~RunningOnThisThread() { running_on_this_thread = before_; }
    RunningOnThisThread(const RunningOnThisThread&) = delete;
    RunningOnThisThread& operator=(const RunningOnThisThread&) = delete;

private:
    const Emitter* before_;
};

}  // namespace

struct BlockTranslator::Impl {
    CodeSpace space;
    Layout layout;
    std::unordered_map<Exec, Form> forms = inline_forms();
    Emitter gen;
    std::uint64_t links = 0;
    Impl(const Machine& m, std::size_t bytes) : space(bytes), layout(m), gen(space, m, layout) {
        install_fault_handler();
    }
};

BlockTranslator::BlockTranslator(const Machine& m, std::size_t code_bytes)
    : impl_(std::make_unique<Impl>(m, std::max<std::size_t>(code_bytes, kMinCodeBytes))) {}
BlockTranslator::~BlockTranslator() = default;

bool BlockTranslator::supported() { return true; }

BlockCode BlockTranslator::translate(const BlockInstr* instrs, unsigned count, std::uint8_t end_itstate,
                                     unsigned bound) {
    Emitter& g = impl_->gen;
    // Leave room for the longest block (64 instructions of at most a few hundred bytes each).
    if (count == 0 || g.getSize() + kMaxBlockCodeBytes > impl_->space.bytes()) return nullptr;
    return g.emit(instrs, count, end_itstate, bound, impl_->forms);
}

bool BlockTranslator::unlinked() const { return impl_->gen.has_unlinked(); }

void BlockTranslator::link(BlockCode target) {
    Emitter& g = impl_->gen;
    std::uint8_t* site = g.take_unlinked();
    if (site == nullptr || target == nullptr) return;
    if (g.patch_jump(site, target)) ++impl_->links;  // else out of reach: it keeps leaving to the core
}

std::uint64_t BlockTranslator::links_made() const { return impl_->links; }

std::uint64_t BlockTranslator::run(Machine& m, BlockCode code) const {
    const RunningOnThisThread running(impl_->gen);
    return impl_->gen.entry()(m, code);
}

void BlockTranslator::clear() { impl_->gen.forget_blocks(); }

void BlockTranslator::set_counters(const InstructionCounters* counters) { impl_->gen.set_counters(counters); }

std::size_t BlockTranslator::code_bytes() const { return impl_->gen.getSize(); }

#else  // no translation on this host: the core interprets its blocks

struct BlockTranslator::Impl {};
BlockTranslator::BlockTranslator(const Machine&, std::size_t) {}
BlockTranslator::~BlockTranslator() = default;
bool BlockTranslator::supported() { return false; }
BlockCode BlockTranslator::translate(const BlockInstr*, unsigned, std::uint8_t, unsigned) { return nullptr; }
bool BlockTranslator::unlinked() const { return false; }
void BlockTranslator::link(BlockCode) {}
std::uint64_t BlockTranslator::links_made() const { return 0; }
std::uint64_t BlockTranslator::run(Machine&, BlockCode) const { return 0; }
void BlockTranslator::clear() {}
void BlockTranslator::set_counters(const InstructionCounters*) {}
std::size_t BlockTranslator::code_bytes() const { return 0; }

#endif

}  // namespace vboard::m4
