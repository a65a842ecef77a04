/*
 * Runs Thumb code on a Unicorn Cortex-M4 in slices and ties it to the board's bus, event clock and
 * exception model. run() fires due events, enters pending exceptions, then starts Unicorn with
 * stop_at_ at the nearer of the caller's limit and the next event. The code hook charges one cycle
 * per instruction and ends a slice only between instructions. Hooks leave flags or a pending fault
 * behind, which run() turns into a stop reason, an exception exit, an SVC or sleep after Unicorn
 * returns. Call reset() before the first run; a recorded fault makes run() and step() return Fault
 * until a reset clears it.
 */
#include "cpu/unicorn_cpu.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "armv7m/nvic.hpp"

namespace vboard {

namespace {

// Rounded down to a 4 KiB boundary because Unicorn maps whole pages; kCallReturnAddress lies
// somewhere inside the page.
constexpr std::uint32_t kTrapPageBase = kCallReturnAddress & ~0xFFFu;
constexpr std::uint32_t kTrapPageSize = 0x1000;
constexpr std::uint32_t kUntil = kTrapPageBase + 0x10;  // never branched to: `until` off the code
// Accesses inside these two 1 MiB windows go to the bus, which decides whether a device answers.
// Other addresses without a mapping end in on_invalid_memory().
constexpr std::uint32_t kPeripheralBase = 0x40000000, kPeripheralSize = 0x00100000;
constexpr std::uint32_t kPpbBase = 0xE0000000, kPpbSize = 0x00100000;

// Unicorn's interrupt numbers (QEMU's EXCP_*).
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4, kExcpBkpt = 7,
                        kExcpExceptionExit = 8, kExcpNocp = 17, kExcpInvState = 18, kExcpUnaligned = 22;

// There is no default case, so a compiler's switch warning can point at a Reg added without a
// mapping.
int uc_reg_of(Reg r) {
    switch (r) {
        case Reg::R0: return UC_ARM_REG_R0;
        case Reg::R1: return UC_ARM_REG_R1;
        case Reg::R2: return UC_ARM_REG_R2;
        case Reg::R3: return UC_ARM_REG_R3;
        case Reg::R4: return UC_ARM_REG_R4;
        case Reg::R5: return UC_ARM_REG_R5;
        case Reg::R6: return UC_ARM_REG_R6;
        case Reg::R7: return UC_ARM_REG_R7;
        case Reg::R8: return UC_ARM_REG_R8;
        case Reg::R9: return UC_ARM_REG_R9;
        case Reg::R10: return UC_ARM_REG_R10;
        case Reg::R11: return UC_ARM_REG_R11;
        case Reg::R12: return UC_ARM_REG_R12;
        case Reg::SP: return UC_ARM_REG_SP;
        case Reg::LR: return UC_ARM_REG_LR;
        case Reg::PC: return UC_ARM_REG_PC;
        case Reg::XPSR: return UC_ARM_REG_XPSR;
        case Reg::MSP: return UC_ARM_REG_MSP;
        case Reg::PSP: return UC_ARM_REG_PSP;
        case Reg::PRIMASK: return UC_ARM_REG_PRIMASK;
        case Reg::BASEPRI: return UC_ARM_REG_BASEPRI;
        case Reg::FAULTMASK: return UC_ARM_REG_FAULTMASK;
        case Reg::CONTROL: return UC_ARM_REG_CONTROL;
        case Reg::Count: break;
    }
    return UC_ARM_REG_INVALID;
}

// Pads to eight digits, so 0x1F prints as 0x0000001F; that is ten characters and a terminator,
// within the 16-byte buffer.
std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

using Region = std::pair<UnicornCpu*, std::uint32_t>;

// The base register of an instruction that needs a word-aligned address whatever CCR says
// (LDM/STM, LDRD/STRD, LDREX/STREX), or -1. Unicorn 2.0.1 does not check their alignment, so
// the hook does (PUSH and POP are left out: SP is kept word-aligned by the hardware).
int word_aligned_base(std::uint16_t hw1) {
    // The base is in bits 10 to 8: 0xC10C (STMIA R1!, {R2, R3}) gives 1.
    if ((hw1 & 0xF000) == 0xC000) return (hw1 >> 8) & 7;                             // LDM/STM (16-bit)
    if ((hw1 & 0xFF80) == 0xE880 || (hw1 & 0xFF80) == 0xE900) return hw1 & 0xF;      // LDM/STM IA/DB
    // Bit 8 or bit 5 (P or W) must be set, since with both clear this pattern belongs to the
    // exclusives. 0xE9D1, an LDRD based on R1, has bit 8 set and gives 1.
    if ((hw1 & 0xFE40) == 0xE840 && (hw1 & 0x0120) != 0) return hw1 & 0xF;           // LDRD/STRD
    // Bit 4 is outside the mask, so both STREX (0xE84n) and LDREX (0xE85n) match.
    if ((hw1 & 0xFFE0) == 0xE840) return hw1 & 0xF;                                   // LDREX/STREX
    return -1;
}

}  // namespace

// Finds the address just past `count` instructions by walking them, since each may take two or
// four bytes. From 0x100, a 16-bit and then a 32-bit instruction end at 0x106. Where the bus has
// no memory the walk stops early and the block ends there.
std::uint32_t UnicornCpu::it_block_end(std::uint32_t first, int count) const {
    std::uint32_t at = first;
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* p = bus_.memory(at, 2);
        if (p == nullptr) break;
        // A first halfword 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
        at += (p[1] & 0xF8) >= 0xE8 ? 4u : 2u;
    }
    return at;
}

namespace {

// Indexed by the register number from an instruction. It has no entry for 15, so callers must rule
// out PC first.
constexpr Reg kLowRegs[] = {Reg::R0, Reg::R1, Reg::R2,  Reg::R3,  Reg::R4,  Reg::R5, Reg::R6, Reg::R7,
                            Reg::R8, Reg::R9, Reg::R10, Reg::R11, Reg::R12, Reg::SP, Reg::LR};

// Unicorn passes an offset from the start of the mapped window, so the Region supplies the base:
// offset 0x20 in the peripheral window becomes 0x40000020.
std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* r = static_cast<Region*>(user);
    return r->first->on_mmio_read(r->second + static_cast<std::uint32_t>(offset), size);
}
void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto* r = static_cast<Region*>(user);
    r->first->on_mmio_write(r->second + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
}
void hook_code(uc_engine*, std::uint64_t addr, std::uint32_t, void* user) {
    static_cast<UnicornCpu*>(user)->on_code(static_cast<std::uint32_t>(addr));
}
void hook_intr(uc_engine*, std::uint32_t intno, void* user) { static_cast<UnicornCpu*>(user)->on_interrupt(intno); }
// Returning false tells Unicorn the access was not repaired, so emulation ends with an error.
// run() looks at the pending fault recorded here before it looks at that error.
bool hook_invalid(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* user) {
    static_cast<UnicornCpu*>(user)->on_invalid_memory(static_cast<int>(type), static_cast<std::uint32_t>(addr), size);
    return false;
}

void hook_watch(uc_engine*, uc_mem_type type, std::uint64_t addr, int, std::int64_t, void* user) {
    static_cast<UnicornCpu*>(user)->on_watched_access(type == UC_MEM_WRITE, static_cast<std::uint32_t>(addr));
}

}  // namespace

// Flash, SRAM and the trap page are mapped by pointer, so Unicorn works directly on these host
// buffers and they must outlive the engine. Loads and stores to SRAM therefore do not pass through
// Bus::read or Bus::write.
UnicornCpu::UnicornCpu(Bus& bus, Scheduler& clock, ExceptionModel& exceptions)
    : bus_(bus), clock_(clock), exceptions_(exceptions), trap_page_(kTrapPageSize) {
    // The trap page holds BKPT #0 everywhere: reaching it other than through a call breakpoint
    // stops the run as a breakpoint instead of running off into nothing.
    for (std::size_t i = 0; i + 1 < trap_page_.size(); i += 2) {
        // Little-endian bytes of 0xBE00, BKPT #0.
        trap_page_[i] = 0x00;
        trap_page_[i + 1] = 0xBE;
    }
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    try {
        // Unicorn takes a CPU model only before the engine is initialised, which mapping memory
        // would trigger, so this comes ahead of the maps.
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
        // Mapped without write permission, so a store by the program reaches on_invalid_memory()
        // as a protection error instead of changing the image.
        check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, bus_.flash()), "map flash");
        check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, bus_.sram()), "map sram");
        // Execute-only: a data access there faults as the reserved space it stands in does.
        check(uc_mem_map_ptr(uc_, kTrapPageBase, kTrapPageSize, UC_PROT_EXEC, trap_page_.data()),
              "map trap page");
        for (auto [base, size] : {std::pair{kPeripheralBase, kPeripheralSize}, std::pair{kPpbBase, kPpbSize}}) {
            // Unicorn keeps the raw Region pointer. Holding each Region on the heap keeps that
            // pointer valid when the vector grows.
            regions_.push_back(std::make_unique<Region>(this, base));
            check(uc_mmio_map(uc_, base, size, mmio_read, regions_.back().get(), mmio_write, regions_.back().get()),
                  "map mmio");
        }
        uc_hook h;
        // A begin of 1 above an end of 0 is Unicorn's way to cover the whole address space.
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_code), this, 1, 0), "code hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0), "interrupt hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_invalid), this, 1, 0),
              "memory hook");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the engine has to be closed
        // here.
        uc_close(uc_);
        throw;
    }
}

UnicornCpu::~UnicornCpu() {
    if (uc_ != nullptr) uc_close(uc_);
}

std::uint32_t UnicornCpu::reg(Reg r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, uc_reg_of(r), &v);
    if (r == Reg::XPSR) v |= 1u << 24;  // Unicorn leaves the Thumb bit out of its xPSR view
    return v;
}

// PC is kept without the Thumb bit; run() adds it back when it starts Unicorn.
void UnicornCpu::set_reg(Reg r, std::uint32_t value) {
    if (r == Reg::PC) value &= ~1u;
    uc_reg_write(uc_, uc_reg_of(r), &value);
}

// Starts the core again from the vector table: word 0 is the initial stack pointer, word 4 the
// entry address. Breakpoints and watchpoints stay in place, and neither the clock nor the
// exception model is touched here.
void UnicornCpu::reset() {
    // Flash may have been rewritten (a new image, a test's poke): drop translated code.
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    // Programs can also run from SRAM, so translations of code there are dropped as well.
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
    for (Reg r : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7, Reg::R8, Reg::R9,
                  Reg::R10, Reg::R11, Reg::R12})
        set_reg(r, 0);
    set_reg(Reg::PRIMASK, 0);
    set_reg(Reg::BASEPRI, 0);
    set_reg(Reg::FAULTMASK, 0);
    set_reg(Reg::CONTROL, 0);
    set_reg(Reg::XPSR, 0x01000000);
    set_reg(Reg::PSP, 0);
    std::uint32_t sp = 0, entry = 0;
    bus_.peek(0, &sp, 4);
    bus_.peek(4, &entry, 4);
    // The hardware ignores the low two bits of a stack pointer: 0x20001003 is loaded as
    // 0x20001000.
    set_reg(Reg::MSP, sp & ~3u);
    set_reg(Reg::LR, 0xFFFFFFFF);
    set_reg(Reg::PC, entry & ~1u);
    // Bit 0 of the vector selects Thumb state, the only one this core has. 0x08000101 starts at
    // 0x08000100; an even value, zero included, records a fault so that run() refuses to start.
    if ((entry & 1u) == 0)
        set_fault(FaultKind::InvalidState, entry, 4, "the reset vector " + hex(entry) + " is not a Thumb address");
    else
        fault_.reset();
    pending_fault_.reset();
    // Flags left from an interrupted run would otherwise be acted on by the next one, for example
    // as an SVC the new program never made.
    attention_ = stop_requested_ = exit_pending_ = svc_pending_ = breakpoint_hit_ = sleeping_ = watch_pending_ = false;
    watch_hit_.reset();
    recheck_masks_ = false;
    it_begin_ = it_end_ = 0;
    last_pc_ = entry & ~1u;
    retired_ = 0;
    lowest_sp_ = sp & ~3u;
}

// attention_ makes the code hook end the slice at the next boundary, and stop_requested_ tells
// run() why. A request made while nothing runs is answered by the next run() before it executes an
// instruction.
void UnicornCpu::request_stop() {
    stop_requested_ = true;
    attention_ = true;
}

void UnicornCpu::code_changed(std::uint32_t addr, std::uint32_t len) {
    // Unicorn reads the bus's memory directly; only its translations are stale.
    if (len != 0) uc_ctl_remove_cache(uc_, addr & ~1u, static_cast<std::uint64_t>(addr) + len);
}

// The Thumb bit is cleared because the code hook compares even addresses. Duplicates are not
// stored, so one removal is enough.
void UnicornCpu::add_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    if (std::find(breakpoints_.begin(), breakpoints_.end(), addr) == breakpoints_.end()) breakpoints_.push_back(addr);
}

void UnicornCpu::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    breakpoints_.erase(std::remove(breakpoints_.begin(), breakpoints_.end(), addr), breakpoints_.end());
}

// For faults found while Unicorn is not running. Hooks fill pending_fault_ instead, and run()
// moves it into fault_.
void UnicornCpu::set_fault(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string detail) {
    fault_ = FaultReport{kind, clock_.now(), pc, address, std::move(detail)};
}

// The stack grows down, so the minimum marks its deepest use. Only MSP is followed; a stack on PSP
// is not measured.
void UnicornCpu::sample_sp() { lowest_sp_ = std::min(lowest_sp_, reg(Reg::MSP)); }

bool UnicornCpu::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    // A zero length would put the end below the begin, which Unicorn reads as every address.
    if (len == 0) return false;
    const int types = kind == WatchKind::Write ? UC_HOOK_MEM_WRITE
                      : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                                : (UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE);
    uc_hook h = 0;
    // Unicorn's end address is inclusive: four bytes at 0x20000000 end at 0x20000003.
    if (uc_hook_add(uc_, &h, types, reinterpret_cast<void*>(hook_watch), this, addr,
                    static_cast<std::uint64_t>(addr) + len - 1) != UC_ERR_OK)
        return false;
    watches_.push_back(Watch{addr, len, kind, h});
    // Code translated before the hook existed would not call it.
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
    return true;
}

// Address, length and kind must all match. One entry goes per call, so a watchpoint added twice
// needs two removals.
void UnicornCpu::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->addr == addr && it->len == len && it->kind == kind) {
            uc_hook_del(uc_, it->hook);
            watches_.erase(it);
            // Translated code still carries the calls to the deleted hook until it is translated
            // again.
            uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
            uc_ctl_remove_cache(uc_, kSramBase, kSramBase + kSramSize);
            return;
        }
    }
}

void UnicornCpu::on_watched_access(bool write, std::uint32_t addr) {
    // Never stop inside the access (Unicorn would replay it): flag it for the next boundary.
    if (watch_pending_) return;  // the first access of the instruction is the one reported
    watch_pending_ = true;
    // on_code() stores last_pc_ before the instruction executes, so this is the address of the
    // accessing instruction.
    watch_hit_ = WatchHit{addr, write, last_pc_};
    attention_ = true;
}

// Hooks must stop through here: without stopped_by_us_, run() would take the return for a WFI and
// put the core to sleep.
void UnicornCpu::stop_emulation() {
    stopped_by_us_ = true;
    uc_emu_stop(uc_);
}

// Runs before each instruction executes. An early return after stop_emulation() leaves the
// instruction unexecuted and uncounted, with PC still on it, so the next slice begins there.
void UnicornCpu::on_code(std::uint32_t addr) {
    // Limits, breakpoints and stop requests that fall within the block wait until its end.
    if (addr >= it_begin_ && addr < it_end_) {
        // Inside an IT block: run on; stopping here would lose the IT state.
    } else {
        it_begin_ = it_end_ = 0;
        // A change of masks can make an already pending interrupt takeable without any new event,
        // as CPSIE does. recheck_masks_, set at the CPS or MSR, makes the following instruction
        // ask the exception model once.
        if (attention_ || clock_.now() >= stop_at_ || recheck_masks_) {
            if (attention_ || clock_.now() >= stop_at_ || exceptions_.attention()) {
                stop_emulation();
                return;
            }
            recheck_masks_ = false;
        }
        if (!breakpoints_.empty() && addr != skip_break_at_ &&
            std::find(breakpoints_.begin(), breakpoints_.end(), addr) != breakpoints_.end()) {
            breakpoint_hit_ = true;
            stop_emulation();
            return;
        }
        // The exemption lasts for one instruction, so a loop that returns to the breakpoint stops
        // again. 0xFFFFFFFF is odd and matches no instruction address.
        skip_break_at_ = 0xFFFFFFFF;
        // The previous instruction was seen to lower SP; its effect is visible only now.
        if (sample_sp_next_) {
            sample_sp_next_ = false;
            sample_sp();
        }
        if (const std::uint8_t* p = bus_.memory(addr, 2)) {
            const std::uint16_t hw = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
            if ((hw & 0xFF00) == 0xBF00 && (hw & 0x000F) != 0) {
                it_begin_ = addr + 2;  // IT: 1-4 conditional instructions follow
                // The lowest set bit of the mask gives the block's length: 0xBF08 has mask 1000
                // and covers 4 - 3 = 1 instruction, while 0xBF04 has mask 0100 and covers 2.
                it_end_ = it_block_end(addr + 2, 4 - __builtin_ctz(hw & 0xFu));
            } else if (hw == 0xE7FE) {
                // Branch to itself. In a handler that is a stop for good (the start-up module's
                // default handlers); in thread mode nothing but an interrupt can move on, so
                // time jumps to the next event.
                if ((reg(Reg::XPSR) & 0x1FF) != 0) {
                    // The low nine bits of xPSR hold the active exception number, which is zero in
                    // thread mode.
                    pending_fault_ = FaultReport{FaultKind::DefaultHandler, clock_.now(), addr, 0,
                                                 "stopped in a handler that branches to itself (exception " +
                                                     std::to_string(reg(Reg::XPSR) & 0x1FF) + ")"};
                    stop_emulation();
                    return;
                }
                // The first pass counts as an ordinary instruction; only a repeat at the same
                // address shows the loop is idle. With no event or limit ahead there is no time to
                // jump to, so the loop just keeps counting.
                if (stop_at_ != kNever && addr == last_pc_) {
                    clock_.set_now(stop_at_);
                    stop_emulation();
                    return;
                }
            } else if ((hw & 0xFFE8) == 0xB660 || (hw & 0xFFF0) == 0xF380) {
                recheck_masks_ = true;  // CPS or MSR: look again once it has run
            } else if (const int rn = word_aligned_base(hw); rn >= 0 && rn != 15) {
                // rn is 0 to 14 here, which keeps the index inside kLowRegs. A base of 0x20000002
                // fails the test below, and the fault comes before the instruction has changed
                // registers or memory.
                const std::uint32_t base = reg(kLowRegs[rn]);
                if (base & 3u) {
                    pending_fault_ = FaultReport{FaultKind::Unaligned, clock_.now(), addr, base,
                                                 "unaligned address " + hex(base) +
                                                     " for a load/store multiple, doubleword or exclusive access"};
                    stop_emulation();
                    return;
                }
                if (rn == 13) sample_sp_next_ = true;  // STMDB SP! and the like
            } else if ((hw & 0xFE00) == 0xB400 || (hw & 0xFF80) == 0xB080 || hw == 0xE92D || hw == 0xF84D ||
                       (hw & 0xFBEF) == 0xF1AD || (hw & 0xFBFF) == 0xF2AD || (hw & 0xFFBF) == 0xED2D) {
                // PUSH, SUB SP,#imm, PUSH.W/STMDB SP!, STR Rt,[SP,#-n]!, SUB.W/SUBW SP,SP,#imm, VPUSH
                sample_sp_next_ = true;
            }
        }
    }
    // Reached only when the instruction is going to run, so the memory hooks can blame last_pc_.
    // The clock advances before execution: an instruction begun at cycle 100 makes its register
    // accesses at 101.
    last_pc_ = addr;
    ++retired_;
    clock_.set_now(clock_.now() + 1);
}

// Only records what happened and stops. Exception entry and return change registers through the
// exception model, which run() calls once Unicorn has returned.
void UnicornCpu::on_interrupt(std::uint32_t intno) {
    switch (intno) {
        case kExcpExceptionExit:
            exit_pending_ = true;
            // PC holds the EXC_RETURN value with bit 0 lost, so 0xFFFFFFF8 becomes 0xFFFFFFF9
            // again.
            exc_return_ = reg(Reg::PC) | 1u;
            break;
        case kExcpSwi: svc_pending_ = true; break;
        // A BKPT in the program and a breakpoint set from outside share this flag, so both end
        // run() with Breakpoint.
        case kExcpBkpt: breakpoint_hit_ = true; break;
        case kExcpUdef:
            pending_fault_ = FaultReport{FaultKind::UndefinedInstruction, clock_.now(), last_pc_, 0,
                                         "undefined instruction at " + hex(last_pc_)};
            break;
        case kExcpInvState:
            pending_fault_ = FaultReport{FaultKind::InvalidState, clock_.now(), last_pc_, 0,
                                         "invalid state (a branch to an address without the Thumb bit?)"};
            break;
        case kExcpNocp:
            pending_fault_ = FaultReport{FaultKind::UndefinedInstruction, clock_.now(), last_pc_, 0,
                                         "coprocessor instruction with the floating-point unit disabled"};
            break;
        case kExcpUnaligned:
            pending_fault_ = FaultReport{FaultKind::Unaligned, clock_.now(), last_pc_, 0, "unaligned access"};
            break;
        case kExcpPrefetchAbort:
        case kExcpDataAbort:
            pending_fault_ = FaultReport{FaultKind::BusFault, clock_.now(), last_pc_, invalid_addr_, "bus fault"};
            break;
        default:
            pending_fault_ = FaultReport{FaultKind::HardFault, clock_.now(), last_pc_, 0,
                                         "unexpected exception " + std::to_string(intno) + " from the core"};
            break;
    }
    stop_emulation();
}

std::uint64_t UnicornCpu::on_mmio_read(std::uint32_t addr, unsigned size) {
    // Taken before the access so that after_access() can see whether it changed the NVIC.
    const std::uint64_t epoch = exceptions_.nvic().epoch();
    std::uint32_t v = 0;
    // A refused access does not stop here: the instruction finishes with whatever v holds, and
    // attention_ brings the fault to run() at the next boundary. Writes work the same way.
    if (bus_.read(addr, size, v) != AccessResult::Ok) {
        const BusFaultInfo& f = bus_.last_fault();
        pending_fault_ = FaultReport{FaultKind::BusFault, clock_.now(), last_pc_, addr,
                                     (f.result == AccessResult::Gated ? "read of " + f.device + " at " + hex(addr) +
                                                                            " while its clock gate is off"
                                                                      : "read of unmapped address " + hex(addr))};
        attention_ = true;
    }
    after_access(epoch);
    return v;
}

void UnicornCpu::on_mmio_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
    const std::uint64_t epoch = exceptions_.nvic().epoch();
    if (bus_.write(addr, size, value) != AccessResult::Ok) {
        const BusFaultInfo& f = bus_.last_fault();
        pending_fault_ = FaultReport{FaultKind::BusFault, clock_.now(), last_pc_, addr,
                                     (f.result == AccessResult::Gated ? "write of " + hex(value) + " to " + f.device +
                                                                            " at " + hex(addr) +
                                                                            " while its clock gate is off"
                                                                      : "write of " + hex(value) +
                                                                            " to unmapped address " + hex(addr))};
        attention_ = true;
    }
    after_access(epoch);
}

void UnicornCpu::after_access(std::uint64_t nvic_epoch_before) {
    // A register access may have scheduled an earlier event or raised an interrupt line.
    stop_at_ = std::min(stop_at_, clock_.next_event());
    // A masked interrupt can keep attention() true, so without the epoch test every register
    // access under PRIMASK would end the slice.
    if (exceptions_.nvic().epoch() != nvic_epoch_before && exceptions_.attention()) attention_ = true;
}

void UnicornCpu::on_invalid_memory(int type, std::uint32_t addr, int size) {
    invalid_type_ = type;
    invalid_addr_ = addr;
    std::string what;
    switch (type) {
        case UC_MEM_READ_UNMAPPED: what = "read of unmapped address "; break;
        case UC_MEM_WRITE_UNMAPPED: what = "write to unmapped address "; break;
        case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch from unmapped address "; break;
        case UC_MEM_WRITE_PROT:
            what = Bus::in_flash(addr, 1) ? "write to read-only memory (flash) at " : "write to unmapped address ";
            break;
        case UC_MEM_FETCH_PROT: what = "instruction fetch from non-executable memory at "; break;
        // The execute-only trap page leads here, and is reported as the unmapped space it stands
        // in.
        case UC_MEM_READ_PROT: what = "read of unmapped address "; break;
        default: what = "invalid access at "; break;
    }
    // For a failed fetch the code hook has not run at the target, so last_pc_ still names an
    // earlier instruction; the target itself is reported as PC.
    const std::uint32_t pc = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT ? addr : last_pc_;
    pending_fault_ = FaultReport{FaultKind::BusFault, clock_.now(), pc, addr,
                                 what + hex(addr) + " (" + std::to_string(size) + " bytes)"};
}

// Repeats because a further exception may preempt the handler just entered before its first
// instruction. Returns false with fault_ set when an entry fails. SP is sampled on both sides of
// the entry, as stacking the frame lowers it.
bool UnicornCpu::take_exceptions() {
    for (;;) {
        const int n = exceptions_.exception_to_take(*this);
        if (n == 0) return true;
        sample_sp();
        if (exceptions_.enter(*this, n, reg(Reg::PC)) < 0) {
            fault_ = *exceptions_.last_fault();
            return false;
        }
        sleeping_ = false;
        sample_sp();
    }
}

std::optional<StopReason> UnicornCpu::step() {
    if (fault_) return StopReason::Fault;
    // Events due now may raise an interrupt, so they must fire before the check for an exception.
    clock_.run_due();
    // A pending exception's entry is the step: PC is then the handler's first instruction.
    if (exceptions_.attention() && exceptions_.exception_to_take(*this) != 0) {
        if (!take_exceptions()) return StopReason::Fault;
        return StopReason::Limit;
    }
    skip_break_at_ = reg(Reg::PC);
    // An instruction costs one cycle, so this limit allows one. An IT instruction carries its
    // whole block along, because on_code() does not stop inside it.
    return run(clock_.now() + 1);
}

// The order at the top of the loop matters: due events can raise interrupts, a stop request wins
// over the limit, and at the limit a pending exception is left for the next call.
StopReason UnicornCpu::run(Cycle until) {
    if (fault_) return StopReason::Fault;
    for (;;) {
        clock_.run_due();
        if (stop_requested_) {
            stop_requested_ = false;
            attention_ = false;
            return StopReason::Requested;
        }
        if (clock_.now() >= until) return StopReason::Limit;
        if (exceptions_.attention() && !take_exceptions()) return StopReason::Fault;
        if (sleeping_) {
            // WFI: nothing runs until an event raises an interrupt. With PRIMASK set a pending
            // interrupt ends the sleep without being taken.
            if ((reg(Reg::PRIMASK) & 1u) != 0 && exceptions_.attention()) {
                sleeping_ = false;
                continue;
            }
            // Sleep jumps straight to the next event: at cycle 100 with an event at 400 and a
            // limit of 1000, asleep_ grows by 300. The loop then fires the event, and the core
            // stays asleep unless that raises an interrupt.
            const Cycle wake = std::min(until, clock_.next_event());
            asleep_ += wake - clock_.now();
            clock_.set_now(wake);
            continue;
        }

        stop_at_ = std::min(until, clock_.next_event());
        // Whatever raised these flags has been dealt with above; left set, they would end the new
        // slice at once.
        attention_ = stopped_by_us_ = recheck_masks_ = false;
        const std::uint32_t pc = reg(Reg::PC);
        // Bit 0 selects Thumb state. The zero timeout and count mean no limit, which leaves
        // stopping to the hooks.
        const uc_err err = uc_emu_start(uc_, pc | 1u, kUntil, 0, 0);
        sample_sp();

        // Checked before err, since a hook's report carries the cause and address where Unicorn
        // gives only an error code.
        if (pending_fault_) {
            fault_ = pending_fault_;
            pending_fault_.reset();
            return StopReason::Fault;
        }
        if (err != UC_ERR_OK) {
            set_fault(FaultKind::BusFault, last_pc_, invalid_addr_, std::string("core stopped: ") + uc_strerror(err));
            return StopReason::Fault;
        }
        if (exit_pending_) {
            exit_pending_ = false;
            if (exceptions_.exit(*this, exc_return_) < 0) {
                fault_ = *exceptions_.last_fault();
                return StopReason::Fault;
            }
            // The return may itself have read a watched stack word, as POP {PC} does. The exit is
            // completed first, then the hit is reported instead of being carried into the next
            // slice.
            if (!watch_pending_) continue;
        }
        if (svc_pending_) {
            svc_pending_ = false;
            // Refused when the current priority does not let SVCall in, which is reported as a
            // lockup.
            if (!exceptions_.raise_synchronous(*this, exc::SVCall)) {
                set_fault(FaultKind::Lockup, last_pc_, 0, "SVC at a priority where it cannot be taken");
                return StopReason::Fault;
            }
            if (!watch_pending_) continue;
        }
        if (watch_pending_) {
            watch_pending_ = false;
            return StopReason::Watchpoint;
        }
        if (breakpoint_hit_) {
            breakpoint_hit_ = false;
            skip_break_at_ = reg(Reg::PC);  // resuming steps over the breakpoint
            return StopReason::Breakpoint;
        }
        // A slice ended by a limit, an event or an interrupt has stopped_by_us_ set and simply
        // goes round to the top of the loop.
        if (!stopped_by_us_) {
            // Unicorn returns on its own only after WFI (PC after it) or at `until`.
            if (reg(Reg::PC) == kUntil) {
                set_fault(FaultKind::BusFault, kUntil, kUntil, "execution reached the reserved address " + hex(kUntil));
                return StopReason::Fault;
            }
            // Set even if an interrupt is already pending; the top of the loop then takes it or,
            // under PRIMASK, ends the sleep.
            sleeping_ = true;
        }
    }
}

}  // namespace vboard
