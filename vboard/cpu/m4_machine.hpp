// The architectural state of our Cortex-M4 interpreter and its memory paths. The decoder turns
// each Thumb instruction once into an Op (an executor and its pre-extracted fields); the run
// loop in M4Core calls Op::exec. Executors are free functions over this state.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/cpu.hpp"

namespace vboard {
class Nvic;
}

namespace vboard::m4 {

struct Machine;
struct Op;
using Exec = void (*)(Machine&, const Op&);

// One decoded instruction. Field meaning depends on the executor; the common ones are named.
struct Op {
    Exec exec = nullptr;
    Exec exec_it = nullptr;  // the executor inside an IT block (16-bit forms set no flags there)
    std::uint32_t imm = 0;   // immediate, target address, register list, ...
    std::uint8_t d = 0, n = 0, m = 0, a = 0;  // register numbers
    std::uint8_t len = 0;    // 2 or 4; 0 = not decoded yet
    std::uint8_t st = 0;     // shift type (m4_alu.hpp Shift)
    std::uint8_t sn = 0;     // shift amount
    std::uint8_t s = 0;      // set flags: 0 never, 1 always, 2 only outside an IT block
    std::uint8_t x = 0;      // executor-specific extra (carry mode, condition, size, ...)
    std::uint8_t y = 0;
    std::uint8_t z = 0;
    std::uint8_t fx = 0;     // 1: writes memory or system state (never part of an idle loop)
};

// A synchronous fault detected while executing an instruction; the run loop raises it through
// the exception model at the instruction boundary, with the faulting instruction's PC stacked.
struct PendingFault {
    FaultKind kind = FaultKind::None;
    std::uint32_t address = 0;
    const char* what = "";
};

// ITSTATE after an instruction of an IT block: the mask shifts on, 0 once the block is over.
constexpr std::uint8_t next_itstate(std::uint8_t it) {
    return (it & 7) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

struct Machine {
    explicit Machine(Bus& b) : bus(b), flash(b.flash()), sram(b.sram()) {}

    Bus& bus;
    std::uint8_t* flash;
    std::uint8_t* sram;

    // r[15] holds the address of the executing instruction + 4 (what reads of PC return).
    std::uint32_t r[16]{};
    std::uint32_t pc = 0;     // address of the executing instruction
    std::uint32_t npc = 0;    // next PC when `jumped`; executors that branch set both (jump())
    bool jumped = false;
    std::uint32_t sp_other = 0;  // the banked stack pointer that is not active
    bool on_psp = false;

    bool fn = false, fz = false, fc = false, fv = false, fq = false;
    std::uint8_t ge = 0;
    std::uint8_t itstate = 0;  // IT[7:0]
    bool tbit = true;
    std::uint32_t ipsr = 0;
    std::uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;

    // Local exclusive monitor (one address, one size).
    bool excl_open = false;
    std::uint32_t excl_addr = 0;

    // FPv4-SP.
    std::uint32_t s[32]{};
    std::uint32_t fpscr = 0;

    // Cached system control block settings (refreshed after writes to the private bus).
    std::uint32_t cpacr = 0;
    bool unalign_trap = false;
    bool div0_trap = false;

    // Clock: local cycle counter and the cached earliest cycle at which the loop must look up.
    Cycle cycle = 0;
    Cycle limit = 0;
    bool attention = true;  // re-evaluate pending exceptions / events at the next boundary
    bool stop = false;      // leave run() at the next boundary
    bool wfi = false;       // the last instruction was WFI (or WFE without an event)
    bool event_reg = false; // the WFE event register
    bool bkpt = false;
    bool svc = false;       // SVC executed: pend SVCall
    bool debug_break = false;   // reached a debugger breakpoint
    bool scb_dirty = false;     // a store hit the system control space: re-read CPACR and CCR
    bool back_branch = false;   // a short backward branch was taken (idle-loop candidate)
    std::uint32_t back_branch_pc = 0;
    bool sram_code = false; // some instruction was decoded from SRAM
    PendingFault fault;
    Scheduler* clock = nullptr;
    const Nvic* nvic = nullptr;  // what decides whether a device access pended an exception
    Op* sram_ops = nullptr;  // decoded SRAM instructions, invalidated by stores

    bool in_it() const { return itstate != 0; }
    // Makes the run loop stop at the next instruction boundary and look at everything.
    void poke() {
        attention = true;
        limit = 0;
    }
    bool set_flags(const Op& o) const { return o.s == 1 || (o.s == 2 && itstate == 0); }
    bool handler_mode() const { return ipsr != 0; }

    void set_nz(std::uint32_t v) {
        fn = (v >> 31) != 0;
        fz = v == 0;
    }

    bool cond(unsigned c) const {
        bool r = false;
        switch (c >> 1) {
        case 0: r = fz; break;
        case 1: r = fc; break;
        case 2: r = fn; break;
        case 3: r = fv; break;
        case 4: r = fc && !fz; break;
        case 5: r = fn == fv; break;
        case 6: r = !fz && fn == fv; break;
        default: return true;
        }
        return (c & 1) ? !r : r;
    }

    std::uint32_t apsr() const {
        return (static_cast<std::uint32_t>(fn) << 31) | (static_cast<std::uint32_t>(fz) << 30) |
               (static_cast<std::uint32_t>(fc) << 29) | (static_cast<std::uint32_t>(fv) << 28) |
               (static_cast<std::uint32_t>(fq) << 27) | (static_cast<std::uint32_t>(ge) << 16);
    }
    void set_apsr(std::uint32_t v, bool nzcvq, bool g) {
        if (nzcvq) {
            fn = (v >> 31) & 1;
            fz = (v >> 30) & 1;
            fc = (v >> 29) & 1;
            fv = (v >> 28) & 1;
            fq = (v >> 27) & 1;
        }
        if (g) ge = (v >> 16) & 0xF;
    }
    std::uint32_t xpsr() const {
        const std::uint32_t it = itstate;
        return apsr() | (static_cast<std::uint32_t>(tbit) << 24) | ((it & 3) << 25) |
               ((it >> 2) << 10) | (ipsr & 0x1FF);
    }
    void set_xpsr(std::uint32_t v) {
        set_apsr(v, true, true);
        tbit = (v >> 24) & 1;
        itstate = static_cast<std::uint8_t>(((v >> 25) & 3) | (((v >> 10) & 0x3F) << 2));
        ipsr = v & 0x1FF;
        sync_sp();
    }

    // The active stack pointer follows the mode and CONTROL.SPSEL.
    void sync_sp() {
        const bool want_psp = !handler_mode() && (control & 2) != 0;
        if (want_psp != on_psp) {
            const std::uint32_t t = r[13];
            r[13] = sp_other;
            sp_other = t;
            on_psp = want_psp;
        }
    }
    std::uint32_t msp() const { return on_psp ? sp_other : r[13]; }
    std::uint32_t psp() const { return on_psp ? r[13] : sp_other; }
    void set_msp(std::uint32_t v) { (on_psp ? sp_other : r[13]) = v & ~3u; }
    void set_psp(std::uint32_t v) { (on_psp ? r[13] : sp_other) = v & ~3u; }

    // --- memory --------------------------------------------------------------------------
    // The fast paths cover flash and SRAM; everything else goes through the bus (one dispatch)
    // with the clock brought up to date first so a device sees the current cycle.
    template <unsigned N>
    static std::uint32_t load_le(const std::uint8_t* p) {
        if constexpr (N == 4) { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
        else if constexpr (N == 2) { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
        else return *p;
    }

    template <unsigned N>
    bool read(std::uint32_t a, std::uint32_t& v) {
        if (!watching) [[likely]] {
            if (a - kSramBase <= kSramSize - N) { v = load_le<N>(sram + (a - kSramBase)); return true; }
            if (a <= kFlashSize - N) { v = load_le<N>(flash + a); return true; }
        }
        return read_slow(a, N, v);
    }
    template <unsigned N>
    bool write(std::uint32_t a, std::uint32_t v) {
        if (!watching && a - kSramBase <= kSramSize - N) [[likely]] {
            std::uint8_t* p = sram + (a - kSramBase);
            if constexpr (N == 4) std::memcpy(p, &v, 4);
            else if constexpr (N == 2) { const std::uint16_t h = static_cast<std::uint16_t>(v); std::memcpy(p, &h, 2); }
            else *p = static_cast<std::uint8_t>(v);
            if (sram_code) invalidate_code(a, N);
            return true;
        }
        return write_slow(a, N, v);
    }
    // Checked accesses for single loads and stores: alignment fault only with CCR.UNALIGN_TRP.
    template <unsigned N>
    bool load(std::uint32_t a, std::uint32_t& v) {
        if constexpr (N > 1) if (unalign_trap && (a & (N - 1))) return unaligned(a);
        return read<N>(a, v);
    }
    template <unsigned N>
    bool store(std::uint32_t a, std::uint32_t v) {
        if constexpr (N > 1) if (unalign_trap && (a & (N - 1))) return unaligned(a);
        return write<N>(a, v);
    }
    // Word accesses that always fault when unaligned (LDM/STM, LDRD/STRD, exclusives, VLDR).
    bool load_aligned(std::uint32_t a, std::uint32_t& v) {
        if (a & 3) return unaligned(a);
        return read<4>(a, v);
    }
    bool store_aligned(std::uint32_t a, std::uint32_t v) {
        if (a & 3) return unaligned(a);
        return write<4>(a, v);
    }

    // Debugger data watchpoints: while any is set every access takes the slow path, which checks
    // them; a hit lets the instruction complete and stops the run at the next boundary.
    struct Watch {
        std::uint32_t addr, len;
        WatchKind kind;
    };
    bool watching = false;
    std::vector<Watch> watches;
    std::optional<WatchHit> watch_hit;
    bool watch_stop = false;
    void check_watch(std::uint32_t a, unsigned n, bool is_write);

    struct DeviceWatch {
        std::uint64_t schedule_changes = 0, nvic_epoch = 0;
    };
    DeviceWatch watch_devices();
    bool devices_moved(const DeviceWatch& before);
    bool read_slow(std::uint32_t a, unsigned n, std::uint32_t& v);
    bool write_slow(std::uint32_t a, unsigned n, std::uint32_t v);
    // A single load or store that reaches a device: what read_slow and write_slow do when the
    // access succeeds. False when it is to SRAM or flash, traps for its alignment, would fault or
    // a watchpoint is set: nothing has changed then (a failed bus access leaves only the bus's
    // fault record, which the access done again writes the same), and the caller does it the
    // general way.
    bool try_device_read(std::uint32_t a, unsigned n, std::uint32_t& v);
    bool try_device_write(std::uint32_t a, unsigned n, std::uint32_t v);
    void invalidate_code(std::uint32_t a, unsigned n);
    bool unaligned(std::uint32_t a) {
        raise(FaultKind::Unaligned, a, "unaligned access");
        return false;
    }
    void raise(FaultKind k, std::uint32_t addr, const char* what) {
        if (fault.kind == FaultKind::None) fault = PendingFault{k, addr, what};
        poke();
    }
    bool faulted() const { return fault.kind != FaultKind::None; }

    // Branch targets: BXWritePC interworks (bit 0 is the Thumb bit; an EXC_RETURN in handler
    // mode returns from the exception); BranchWritePC just clears bit 0.
    bool exc_return_pending = false;
    std::uint32_t exc_return_value = 0;
    void bx_write_pc(std::uint32_t target) {
        if (handler_mode() && (target & 0xF0000000u) == 0xF0000000u) {
            exc_return_pending = true;
            exc_return_value = target;
            poke();
            jump(target);
            return;
        }
        if ((target & 1) == 0) {
            // Clearing the Thumb bit faults on the next instruction (INVSTATE).
            tbit = false;
            poke();
        }
        jump(target & ~1u);
    }
    void branch_write_pc(std::uint32_t target) { jump(target & ~1u); }
    // A taken branch: the run loop continues at npc instead of after this instruction.
    void jump(std::uint32_t target) {
        npc = target;
        jumped = true;
    }

    bool fp_enabled() {
        // CP10 (bits 21:20): 0b00 no access, 0b01 privileged only, 0b11 full; CP11 must match.
        const unsigned cp10 = (cpacr >> 20) & 3;
        const bool unprivileged = !handler_mode() && (control & 1) != 0;
        if (cp10 == 0 || cp10 == 2 || (cp10 == 1 && unprivileged)) {
            raise(FaultKind::UndefinedInstruction, pc, "coprocessor access with CP10/CP11 disabled (NOCP)");
            return false;
        }
        // Touching the FPU marks an active floating-point context.
        control |= 4;
        return true;
    }
};

}  // namespace vboard::m4
