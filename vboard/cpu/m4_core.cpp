#include "cpu/m4_core.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "armv7m/nvic.hpp"
#include "cpu/m4_decode.hpp"
#include "cpu/m4_exec_int.hpp"
#include "cpu/m4_exec_sys.hpp"

namespace vboard {

namespace m4 {

void Machine::check_watch(std::uint32_t a, unsigned n, bool is_write) {
    for (const Watch& w : watches) {
        if (a + n <= w.addr || a >= w.addr + w.len) continue;
        const bool match = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == is_write;
        if (!match) continue;
        if (!watch_hit) watch_hit = WatchHit{std::max(a, w.addr), is_write, pc};
        watch_stop = true;
        poke();
        return;
    }
}

// A device access needs the run loop's attention right after the instruction only when it
// scheduled an event before the loop's current limit or changed what the NVIC would take; most
// accesses (a status register polled, a pin written) do neither.
Machine::DeviceWatch Machine::watch_devices() {
    if (clock == nullptr) return {};
    clock->set_now(cycle);
    return {clock->changes(), nvic != nullptr ? nvic->epoch() : 0};
}

bool Machine::devices_moved(const DeviceWatch& before) {
    if (clock == nullptr || nvic == nullptr) return true;
    if (nvic->epoch() != before.nvic_epoch) return true;
    return clock->changes() != before.schedule_changes && clock->next_event() < limit;
}

bool Machine::read_slow(std::uint32_t a, unsigned n, std::uint32_t& v) {
    if (watching) {
        check_watch(a, n, false);
        if (const std::uint8_t* p = bus.memory(a, n)) {  // memory: no device, no clock needed
            v = 0;
            for (unsigned i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
            return true;
        }
    }
    const DeviceWatch before = watch_devices();
    const AccessResult r = bus.read(a, n, v);
    if (devices_moved(before)) poke();
    if (r != AccessResult::Ok) {
        raise(FaultKind::BusFault, a, r == AccessResult::Gated ? "read of a clock-gated peripheral" : "read of an unmapped address");
        return false;
    }
    return true;
}

bool Machine::write_slow(std::uint32_t a, unsigned n, std::uint32_t v) {
    if (watching) {
        check_watch(a, n, true);
        if (Bus::in_sram(a, n)) {
            for (unsigned i = 0; i < n; ++i) sram[a - kSramBase + i] = static_cast<std::uint8_t>(v >> (8 * i));
            if (sram_code) invalidate_code(a, n);
            return true;
        }
    }
    const DeviceWatch before = watch_devices();
    const AccessResult r = bus.write(a, n, v);
    if ((a & 0xFFFFF000u) == 0xE000E000u) {
        // The system control space: enables, priorities, CCR, CPACR: look at everything.
        scb_dirty = true;
        poke();
    } else if (devices_moved(before)) {
        poke();
    }
    if (r != AccessResult::Ok) {
        const char* what = r == AccessResult::ReadOnly ? "store to flash"
                         : r == AccessResult::Gated  ? "write to a clock-gated peripheral"
                                                     : "write to an unmapped address";
        raise(FaultKind::BusFault, a, what);
        return false;
    }
    return true;
}

bool Machine::try_device_read(std::uint32_t a, unsigned n, std::uint32_t& v) {
    if (watching || bus.memory(a, n) != nullptr || (unalign_trap && (a & (n - 1)) != 0)) return false;
    const DeviceWatch before = watch_devices();
    if (bus.read(a, n, v) != AccessResult::Ok) return false;
    if (devices_moved(before)) poke();
    return true;
}

bool Machine::try_device_write(std::uint32_t a, unsigned n, std::uint32_t v) {
    if (watching || Bus::in_sram(a, n) || Bus::in_flash(a, n) || (unalign_trap && (a & (n - 1)) != 0)) return false;
    const DeviceWatch before = watch_devices();
    if (bus.write(a, n, v) != AccessResult::Ok) return false;
    if ((a & 0xFFFFF000u) == 0xE000E000u) {
        scb_dirty = true;  // as write_slow
        poke();
    } else if (devices_moved(before)) {
        poke();
    }
    return true;
}

void Machine::invalidate_code(std::uint32_t a, unsigned n) {
    // A 32-bit instruction starting 2 bytes before the store overlaps it too.
    const std::uint32_t first = (a - kSramBase) >= 2 ? (a - kSramBase - 2) >> 1 : 0;
    const std::uint32_t last = std::min<std::uint32_t>((a - kSramBase + n - 1) >> 1, kSramSize / 2 - 1);
    for (std::uint32_t i = first; i <= last; ++i) sram_ops[i].len = 0;
}

namespace {

// Placed in the cache at debugger breakpoint addresses.
void ex_debug_break(Machine& m, const Op&) {
    m.cycle -= 1;  // nothing executed: the run loop's charge is taken back
    m.debug_break = true;
    m.jump(m.pc);
    m.poke();
}

void ex_fetch_fault(Machine& m, const Op&) {
    m.raise(FaultKind::BusFault, m.pc, "instruction fetch from a non-executable address");
}

// Executors that neither store nor change anything outside the registers and flags: loops made
// only of these may be idle loops.
bool is_pure(Exec e) {
    static const Exec impure[] = {
        &ex_ldst<4, false, false, 0>, &ex_ldst<2, false, false, 0>, &ex_ldst<1, false, false, 0>,
        &ex_ldst<4, false, false, 1>, &ex_ldst<2, false, false, 1>, &ex_ldst<1, false, false, 1>,
        &ex_ldstd<false>, &ex_ldstm<false>, &ex_push, &ex_st_off<4>, &ex_st_off<2>, &ex_st_off<1>, &ex_strex<1>, &ex_strex<2>, &ex_strex<4>,
        &ex_ldrex<1>, &ex_ldrex<2>, &ex_ldrex<4>, &ex_clrex, &ex_bl, &ex_blx, &ex_bx,
        &ex_undefined, &ex_debug_break, &ex_fetch_fault, &ex_msr, &ex_cps, &ex_wfi, &ex_wfe,
        &ex_sev, &ex_svc, &ex_bkpt,
    };
    for (Exec x : impure)
        if (x == e) return false;
    return true;
}

bool is_pure(const Op& o) {
    return o.fx == 0 && o.len != 0 && is_pure(o.exec);
}

// Instructions after which a block ends: those that branch or may write the PC, IT (the
// instructions it governs are executed one by one), and those that stop or sleep. Ending a block
// early only costs speed; an instruction that branches or needs attention inside a block still
// ends it when it executes.
bool ends_block(const Op& o) {
    static const Exec enders[] = {
        &ex_it, &ex_b, &ex_b_back, &ex_b_self, &ex_bcond, &ex_bcond_back, &ex_bl, &ex_bx, &ex_blx,
        &ex_cbz, &ex_tb<true>, &ex_tb<false>, &ex_add_pc, &ex_mov_pc, &ex_debug_break,
        &ex_fetch_fault, &ex_undefined, &ex_svc, &ex_bkpt, &ex_wfi, &ex_wfe, &ex_msr, &ex_cps,
    };
    for (Exec x : enders)
        if (x == o.exec) return true;
    for (Exec x : kBcondOn)
        if (x == o.exec) return true;
    const bool multiple_load = o.exec == &ex_ldstm<true> || o.exec == &ex_pop;
    return o.d == 15 || (multiple_load && (o.imm & 0x8000) != 0);
}


}  // namespace
}  // namespace m4

using m4::Op;

namespace {
std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string describe_bus_fault(const BusFaultInfo& b) {
    const std::string what = b.write ? "write to " : "read of ";
    switch (b.result) {
    case AccessResult::Gated: return what + b.device + " at " + hex32(b.address) + " while its clock gate is off";
    case AccessResult::ReadOnly: return "write to read-only memory (flash) at " + hex32(b.address);
    default: return what + "unmapped address " + hex32(b.address);
    }
}
}  // namespace

M4Core::M4Core(Bus& bus, Scheduler& clock, ExceptionModel& exceptions)
    : bus_(bus), clock_(clock), exc_(exceptions), m_(bus),
      flash_ops_(kFlashSize / 2), sram_ops_(kSramSize / 2), flash_blocks_(kFlashSize / 2) {
    m_.clock = &clock_;
    m_.nvic = &exc_.nvic();
    m_.sram_ops = sram_ops_.data();
    undecodable_.exec = undecodable_.exec_it = &m4::ex_fetch_fault;
    undecodable_.len = 2;
    breakpoint_op_.exec = breakpoint_op_.exec_it = &m4::ex_debug_break;
    breakpoint_op_.len = 2;
    set_translation(true);
}

void M4Core::set_translation(bool on, std::size_t code_bytes) {
    clear_blocks();
    translator_.reset();
    if (on && m4::BlockTranslator::supported()) {
        try {
            translator_ = std::make_unique<m4::BlockTranslator>(m_, code_bytes);
        } catch (const std::exception&) {
            translator_.reset();  // no executable memory here: interpret
        }
    }
    counters_ = nullptr;
    use_counters();
}

bool M4Core::set_observer(ExecutionObserver* observer) {
    observer_ = observer;
    use_counters();
    return true;
}

void M4Core::use_counters() {
    const InstructionCounters* c = observer_ != nullptr && translator_ ? observer_->counters() : nullptr;
    if (c == counters_) return;
    counters_ = c;
    if (translator_) translator_->set_counters(c);
    if (c != nullptr) loop_shape_.assign(kFlashSize / 2, 0);
    else loop_shape_.clear();
    clear_blocks();  // translations count or not as they were made
}

void M4Core::reset() {
    // Only the part of the caches that was ever filled needs clearing.
    clear_blocks();
    if (decoded_lo_ <= decoded_hi_) {
        for (std::uint32_t a = decoded_lo_; a <= decoded_hi_ && a < kFlashSize; a += 2) flash_ops_[a >> 1] = Op{};
    }
    decoded_lo_ = 0xFFFFFFFF;
    decoded_hi_ = 0;
    if (m_.sram_code) std::fill(sram_ops_.begin(), sram_ops_.end(), Op{});
    bus_.guest_memory().unmark_code();
    for (std::uint32_t bp : breakpoints_) {  // re-plant after clearing
        if (bp < kFlashSize) flash_ops_[bp >> 1] = breakpoint_op_;
        else if (bp - kSramBase < kSramSize) sram_ops_[(bp - kSramBase) >> 1] = breakpoint_op_;
    }
    const Cycle now = std::max(m_.cycle, clock_.now());
    auto watches = std::move(m_.watches);  // the debugger's watchpoints outlive a reset
    m_.~Machine();
    new (&m_) m4::Machine(bus_);
    m_.watches = std::move(watches);
    m_.watching = !m_.watches.empty();
    last_watch_hit_.reset();
    m_.clock = &clock_;
    m_.nvic = &exc_.nvic();
    m_.sram_ops = sram_ops_.data();
    m_.cycle = now;
    std::uint32_t sp = 0, pc = 0;
    bus_.peek(0, &sp, 4);
    bus_.peek(4, &pc, 4);
    m_.r[13] = sp & ~3u;
    m_.pc = pc & ~1u;
    m_.tbit = (pc & 1) != 0;
    m_.r[14] = 0xFFFFFFFF;
    m_.poke();
    fault_.reset();
    raised_.reset();
    retired_ = 0;
    loop_head_ = 0xFFFFFFFF;
    refresh_scb();
    if (observer_) observer_->reset(m_.pc, m_.cycle);
}

void M4Core::refresh_scb() {
    m_.scb_dirty = false;
    std::uint32_t v = 0;
    // Plain register reads without side effects; absent registers keep their reset values.
    if (bus_.device_at(0xE000ED88) != nullptr && bus_.read(0xE000ED88, 4, v) == AccessResult::Ok) m_.cpacr = v;
    if (bus_.device_at(0xE000ED14) != nullptr && bus_.read(0xE000ED14, 4, v) == AccessResult::Ok) {
        const bool trap = (v & 0x8) != 0;
        // Translated loads and stores check alignment only when it traps.
        if (trap != m_.unalign_trap) clear_blocks();
        m_.unalign_trap = trap;
        m_.div0_trap = (v & 0x10) != 0;
    }
}

bool M4Core::is_breakpoint(std::uint32_t addr) const {
    return std::find(breakpoints_.begin(), breakpoints_.end(), addr) != breakpoints_.end();
}

void M4Core::code_changed(std::uint32_t addr, std::uint32_t len) {
    if (len == 0) return;
    // A 32-bit instruction that starts 2 bytes before the change overlaps it too.
    const std::uint64_t first = addr >= 2 ? addr - 2 : 0, end = static_cast<std::uint64_t>(addr) + len;
    for (std::uint64_t a = first & ~1ull; a < end; a += 2) {
        const auto a32 = static_cast<std::uint32_t>(a);
        if (is_breakpoint(a32)) continue;  // the breakpoint stays; its instruction is decoded when resumed
        if (a32 < kFlashSize) flash_ops_[a32 >> 1].len = 0;
        else if (a32 - kSramBase < kSramSize) sram_ops_[(a32 - kSramBase) >> 1].len = 0;
    }
    clear_blocks();
}

void M4Core::add_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    if (is_breakpoint(addr)) return;
    breakpoints_.push_back(addr);
    clear_blocks();
    if (addr < kFlashSize) flash_ops_[addr >> 1] = breakpoint_op_;
    else if (addr - kSramBase < kSramSize) sram_ops_[(addr - kSramBase) >> 1] = breakpoint_op_;
}

void M4Core::remove_breakpoint(std::uint32_t addr) {
    addr &= ~1u;
    const auto it = std::find(breakpoints_.begin(), breakpoints_.end(), addr);
    if (it == breakpoints_.end()) return;
    breakpoints_.erase(it);
    clear_blocks();
    if (addr < kFlashSize) flash_ops_[addr >> 1].len = 0;
    else if (addr - kSramBase < kSramSize) sram_ops_[(addr - kSramBase) >> 1].len = 0;
}

void M4Core::decode_at(std::uint32_t pc, Op& op) {
    if (pc < kFlashSize) {
        decoded_lo_ = std::min(decoded_lo_, pc);
        decoded_hi_ = std::max(decoded_hi_, pc);
    }
    std::uint32_t hw1 = 0, hw2 = 0;
    std::uint16_t h = 0;
    if (bus_.peek(pc, &h, 2)) hw1 = h;
    if (m4::is_32bit(hw1) && bus_.peek(pc + 2, &h, 2)) hw2 = h;
    m4::decode(pc, hw1, hw2, op);
    // Translated stores to decoded code in SRAM trap and take the executors' way, which drops
    // the decoded instructions they overwrite.
    if (pc - kSramBase < kSramSize) bus_.guest_memory().mark_code(pc, op.len);
}

Op& M4Core::fetch(std::uint32_t pc) {
    Op* op;
    if (pc < kFlashSize) {
        op = &flash_ops_[pc >> 1];
    } else if (pc - kSramBase < kSramSize) {
        op = &sram_ops_[(pc - kSramBase) >> 1];
        m_.sram_code = true;  // stores look for decoded code they overwrite from now on
    } else {
        if (is_breakpoint(pc)) return breakpoint_op_;
        return undecodable_;
    }
    if (op->len == 0) [[unlikely]] decode_at(pc, *op);
    return *op;
}

void M4Core::build_block(std::uint32_t pc, Block& b) {
    constexpr unsigned kMaxBlock = 16;  // longer blocks wait longer for room before an event
    static_assert(kMaxBlock <= m4::BlockTranslator::kMaxBlockInstrs);
    m4::BlockInstr instrs[kMaxBlock];
    unsigned count = 0, bound = 0;
    // Translated blocks take IT blocks in: `it` is the IT state the next instruction runs under.
    const bool translate = translator_ != nullptr;
    std::uint8_t it = 0;
    std::uint32_t a = pc;
    while (count < kMaxBlock && a < kFlashSize) {
        Op& o = flash_ops_[a >> 1];
        if (o.len == 0) decode_at(a, o);
        const bool is_it = o.exec == &m4::ex_it;
        if (is_it && it != 0) break;  // an IT inside an IT block: left to the single-step loop
        // Counting: an IT block stays inside one block, so that its first instruction counts to
        // the IT (the rest of a cut one would be stepped without it).
        if (is_it && counters_ != nullptr && count + 5 > kMaxBlock) break;
        // A backward branch is classified before it is translated: one that cannot close an idle
        // loop is then translated inline.
        if ((o.exec == &m4::ex_b_back || o.exec == &m4::ex_bcond_back) && o.z == 0 && o.imm <= a)
            classify_loop(o.imm, a, o);
        instrs[count++] = m4::BlockInstr{&o, a, it};
        std::uint16_t hw1 = 0;
        bus_.peek(a, &hw1, 2);
        bound += m4::cycle_bound(o, hw1);
        a += o.len;
        const std::uint8_t next = is_it ? static_cast<std::uint8_t>(o.imm) : m4::next_itstate(it);
        if (m4::ends_block(o) && !(translate && is_it)) {
            it = next;
            break;
        }
        it = next;
    }
    // Blocks are cleared over the decoded range: make sure it covers this one (its head may be a
    // breakpoint, planted without decoding).
    decoded_lo_ = std::min(decoded_lo_, pc);
    decoded_hi_ = std::max(decoded_hi_, pc);
    b.count = static_cast<std::uint16_t>(count);
    b.bound = static_cast<std::uint16_t>(bound);
    b.end = a;
    b.code = nullptr;
    if (!translate) return;
    b.code = translator_->translate(instrs, count, it, bound);
    if (b.code == nullptr) {
        // The code space is full: start it afresh (every other block is rebuilt when reached).
        const Block keep = b;
        clear_blocks();
        ++translation_refills_;
        b = keep;
        b.code = translator_->translate(instrs, count, it, bound);
    }
}

void M4Core::clear_blocks() {
    if (translator_) translator_->clear();
    if (decoded_lo_ > decoded_hi_) return;
    const std::uint32_t hi = std::min<std::uint32_t>(decoded_hi_, kFlashSize - 2);
    std::fill(flash_blocks_.begin() + (decoded_lo_ >> 1), flash_blocks_.begin() + (hi >> 1) + 1, Block{});
}

void M4Core::sync_clock() {
    clock_.set_now(m_.cycle);
    if (clock_.next_event() <= m_.cycle) {
        if (clock_.run_due() > 0) ++events_run_;
        m_.poke();
        // An event may have changed what a polling loop reads (a UART flag, a timer flag): the
        // iteration in flight read the old value, so it proves nothing about the next ones.
        loop_head_ = 0xFFFFFFFF;
    }
}

bool M4Core::take_exception_if_any() { return exc_.attention() && take_pending_exception(); }

bool M4Core::take_pending_exception() {
    const int n = exc_.exception_to_take(*this);
    if (n == 0) return false;
    const Cycle before = m_.cycle;
    const int c = exc_.enter(*this, n, m_.pc);
    if (c < 0) {
        // Stacking itself faulted: the model has escalated or reported it.
        if (const FaultReport* f = exc_.last_fault()) fault_ = *f;
        else fault_ = FaultReport{FaultKind::Lockup, m_.cycle, m_.pc, 0, "exception entry failed"};
        return false;
    }
    if (cycle_model_ == CycleModel::CortexM4) m_.cycle += static_cast<Cycle>(c);
    if (observer_) observer_->exception_entry(n, m_.pc, before, m_.cycle);
    loop_head_ = 0xFFFFFFFF;
    m_.wfi = false;
    m_.excl_open = false;
    return true;
}

std::optional<StopReason> M4Core::boundary(Cycle until) {
    m_.attention = false;
    if (m_.scb_dirty) refresh_scb();
    if (m_.debug_break) {
        m_.debug_break = false;
        if (m_.pc != resume_at_) {
            clock_.set_now(m_.cycle);  // the board reads the time of the stop at once
            return StopReason::Breakpoint;
        }
        // Resuming from this breakpoint: execute the real instruction once.
        resume_at_ = 0xFFFFFFFF;
        Op real{};
        decode_at(m_.pc, real);
        m_.r[15] = m_.pc + 4;
        m_.jumped = false;
        m_.cycle += 1;
        const bool pass = m_.itstate == 0 || m_.cond(m_.itstate >> 4);
        const bool in_it = m_.itstate != 0;
        const Cycle before = m_.cycle;
        if (pass) (in_it ? real.exec_it : real.exec)(m_, real);
        if (cycle_model_ == CycleModel::OnePerInstruction) m_.cycle = before;
        if (!m_.faulted()) {
            if (in_it) m_.itstate = m4::next_itstate(m_.itstate);
            const std::uint32_t at = m_.pc;
            m_.pc = m_.jumped ? m_.npc : m_.pc + real.len;
            ++retired_;
            if (observer_) observer_->instruction(at, m_.pc, pass, m_.cycle);
        }
        m_.jumped = false;
        m_.poke();
        return std::nullopt;
    }
    if (!m_.tbit && !m_.faulted()) m_.raise(FaultKind::InvalidState, m_.pc, "execution with the Thumb bit clear");
    if (m_.faulted()) {
        FaultReport rep{m_.fault.kind, m_.cycle, m_.pc, m_.fault.address, m_.fault.what};
        if (rep.kind == FaultKind::BusFault) {
            const BusFaultInfo& b = bus_.last_fault();
            if (b.address == rep.address && b.result != AccessResult::Ok) rep.detail = describe_bus_fault(b);
        }
        if (rep.kind == FaultKind::DefaultHandler)
            rep.detail += " (exception " + std::to_string(m_.ipsr) + ")";
        if (rep.kind != FaultKind::DefaultHandler) raised_ = rep;  // keep the cause, not the stop
        m_.fault = m4::PendingFault{};
        if (fault_handling_ == FaultHandling::Stop || rep.kind == FaultKind::DefaultHandler) {
            fault_ = rep;
            clock_.set_now(m_.cycle);
            return StopReason::Fault;
        }
        if (!exc_.raise_fault(*this, rep.kind)) {
            rep.kind = FaultKind::Lockup;
            rep.detail = "fault while in a fault handler: " + rep.detail;
            fault_ = rep;
            clock_.set_now(m_.cycle);
            return StopReason::Fault;
        }
    }
    if (m_.exc_return_pending) {
        m_.exc_return_pending = false;
        m_.pc = m_.exc_return_value;
        const int c = exc_.exit(*this, m_.exc_return_value);
        if (c < 0) {
            if (const FaultReport* f = exc_.last_fault()) fault_ = *f;
            else fault_ = FaultReport{FaultKind::InvalidState, m_.cycle, m_.pc, 0, "bad exception return"};
            clock_.set_now(m_.cycle);
            return StopReason::Fault;
        }
        if (cycle_model_ == CycleModel::CortexM4) m_.cycle += static_cast<Cycle>(c);
        if (observer_) observer_->exception_return(m_.pc, static_cast<int>(m_.ipsr), m_.cycle);
        m_.excl_open = false;
        loop_head_ = 0xFFFFFFFF;
    }
    if (m_.svc) {
        m_.svc = false;
        if (!exc_.raise_synchronous(*this, exc::SVCall)) {
            fault_ = FaultReport{FaultKind::Lockup, m_.cycle, m_.pc - 2, 0, "SVC at a priority where it cannot be taken"};
            clock_.set_now(m_.cycle);
            return StopReason::Fault;
        }
    }
    if (m_.bkpt) {
        m_.bkpt = false;
        clock_.set_now(m_.cycle);
        return StopReason::Breakpoint;
    }
    if (m_.watch_stop) {
        m_.watch_stop = false;
        last_watch_hit_ = m_.watch_hit;
        m_.watch_hit.reset();
        clock_.set_now(m_.cycle);
        return StopReason::Watchpoint;
    }
    sync_clock();
    take_exception_if_any();
    if (fault_) return StopReason::Fault;
    // Sleeping (WFI, WFE): jump to the next event until something can be taken. With PRIMASK
    // set a pending interrupt still wakes the core (it is taken later), also one that was
    // pending before the WFI: the core does not sleep at all then.
    if (m_.wfi && !m_.stop && m_.primask && exc_.attention()) m_.wfi = false;
    while (m_.wfi && !m_.stop) {
        const Cycle next = std::min(until, clock_.next_event());
        if (next > m_.cycle) {
            asleep_ += next - m_.cycle;
            m_.cycle = next;
        }
        sync_clock();
        // Once per event: whether anything is pending at all.
        if (exc_.attention()) {
            if (take_pending_exception()) break;
            if (m_.primask) {
                m_.wfi = false;
                break;
            }
        }
        if (m_.cycle >= until) {
            m_.limit = until;
            m_.poke();  // still asleep on the next run()
            return StopReason::Limit;
        }
    }
    if (fault_) return StopReason::Fault;
    if (m_.stop) {
        m_.stop = false;
        clock_.set_now(m_.cycle);
        return StopReason::Requested;
    }
    if (m_.cycle >= until) {
        clock_.set_now(m_.cycle);
        return StopReason::Limit;
    }
    if (m_.back_branch) {
        m_.back_branch = false;
        if (idle_skip_) try_skip_idle(until);
    }
    // Something poked during this boundary (an exception entry writes registers): look again
    // before the next instruction.
    m_.limit = m_.attention ? 0 : std::min(until, clock_.next_event());
    return std::nullopt;
}

StopReason M4Core::run(Cycle until) {
    if (fault_) return StopReason::Fault;
    m_.cycle = std::max(m_.cycle, clock_.now());
    m_.poke();
    if (is_breakpoint(m_.pc)) resume_at_ = m_.pc;
    if (observer_) [[unlikely]]
        return cycle_model_ == CycleModel::CortexM4 ? run_loop<false, true>(until) : run_loop<true, true>(until);
    return cycle_model_ == CycleModel::CortexM4 ? run_loop<false, false>(until) : run_loop<true, false>(until);
}

template <bool UNIT, bool OBSERVED>
StopReason M4Core::run_loop(Cycle until) {
    // The PC lives in a register here; m_.pc is written for the executors (fault reports, BL's
    // return address) and read back only after a boundary.
    std::uint32_t pc = m_.pc;
    for (;;) {
        // poke() zeroes the limit. Counting as the Unicorn core, stop and take exceptions only
        // where it can: after an IT block (a fault or a breakpoint still stops at once).
        if (m_.cycle >= m_.limit && (!UNIT || m_.itstate == 0 || m_.faulted() || m_.debug_break)) [[unlikely]] {
            m_.pc = pc;
            if (auto r = boundary(until)) {
                resume_at_ = 0xFFFFFFFF;
                return *r;
            }
            pc = m_.pc;
            continue;
        }
        if constexpr (!UNIT) {
            if (!OBSERVED || counters_ != nullptr) {
                pc = run_blocks(pc);
                if (m_.cycle >= m_.limit) continue;
            }
            // Otherwise the next block does not fit before the next event, or the code is not in
            // flash, or an IT block is open: one instruction at a time.
        }
        Op* op;
        if (pc < kFlashSize) [[likely]] {
            op = &flash_ops_[pc >> 1];
            if (op->len == 0) [[unlikely]] decode_at(pc, *op);
        } else {
            op = &fetch(pc);
        }
        m_.pc = pc;
        m_.r[15] = pc + 4;
        m_.cycle += 1;
        [[maybe_unused]] Cycle after = m_.cycle;
        [[maybe_unused]] bool counted = true;
        [[maybe_unused]] bool passed = true;
        [[maybe_unused]] const std::uint32_t at = pc;
        if (m_.itstate == 0) [[likely]] {
            op->exec(m_, *op);
            if (m_.attention && (m_.faulted() || m_.debug_break)) [[unlikely]] {
                m_.jumped = false;
                continue;
            }
        } else {
            if (m_.cond(m_.itstate >> 4)) {
                op->exec_it(m_, *op);
            } else if constexpr (OBSERVED) {
                passed = false;
                if constexpr (UNIT) {
                    after -= 1;
                    counted = false;
                }
            } else if constexpr (UNIT) {
                // As the Unicorn core counts: it never sees a condition-failed instruction in
                // an IT block.
                after -= 1;
                counted = false;
            }
            if (m_.attention && (m_.faulted() || m_.debug_break)) [[unlikely]] {
                m_.jumped = false;
                continue;
            }
            // The IT instruction itself leaves itstate as it set it; exception entry clears it.
            if (op->exec != &m4::ex_it)
                m_.itstate = m4::next_itstate(m_.itstate);
        }
        if constexpr (UNIT) m_.cycle = after;
        if (m_.jumped) {
            pc = m_.npc;
            m_.jumped = false;
        } else {
            pc += op->len;
        }
        if constexpr (UNIT) retired_ += counted ? 1 : 0;
        else ++retired_;
        if constexpr (OBSERVED) observer_->instruction(at, pc, passed, m_.cycle);
    }
}

// Executes whole blocks from `pc` for as long as each fits before the next event (m_.limit) and
// nothing needs attention; returns where execution goes on. An instruction that raises attention
// ends the run right after it (before it when it faulted or hit a debugger breakpoint: it did not
// complete); a branch ends its block and the run continues at its target.
std::uint32_t M4Core::run_blocks(std::uint32_t pc) {
    m4::Machine& m = m_;
    Op* const ops = flash_ops_.data();
    Block* const blocks = flash_blocks_.data();
    std::uint64_t retired = retired_;
    while (pc < kFlashSize && m.itstate == 0) {
        Block& b = blocks[pc >> 1];
        if (b.count == 0) [[unlikely]] build_block(pc, b);
        if (m.cycle + b.bound >= m.limit) break;
        if (b.code != nullptr) {
            // This block and the translated ones after it, up to the next event.
            const std::uint64_t done = translator_->run(m, b.code);
            if (m.attention) [[unlikely]] {
                // Left right after the instruction at m.pc, as the loop below leaves.
                const Op& o = ops[m.pc >> 1];
                if (counters_ != nullptr) count_exit(o);
                if (m.faulted() || m.debug_break) {
                    retired += done - 1;
                    pc = m.pc;
                } else {
                    retired += done;
                    pc = m.jumped ? m.npc : m.pc + o.len;
                    if (m.itstate != 0) m.itstate = m4::next_itstate(m.itstate);
                }
                m.jumped = false;
                retired_ = retired;
                return pc;
            }
            retired += done;
            pc = m.npc;
            if (translator_->unlinked()) {
                // The block left by a jump to its known successor: make that one (a full code
                // space drops the jump with everything else) and link the jump to it.
                Block& next = blocks[pc >> 1];
                if (next.count == 0) build_block(pc, next);
                translator_->link(next.code);
            }
            continue;
        }
        if (counters_ != nullptr) break;  // counted only where translated: step the rest
        const Op* o = ops + (pc >> 1);
        unsigned left = b.count;
        for (;;) {
            m.pc = pc;
            m.r[15] = pc + 4;
            m.cycle += 1;
            o->exec(m, *o);
            if (m.attention) [[unlikely]] {
                const unsigned done = b.count - left + 1;  // this one included
                if (m.faulted() || m.debug_break) {
                    retired += done - 1;
                } else {
                    retired += done;
                    pc = m.jumped ? m.npc : pc + o->len;
                }
                m.jumped = false;
                retired_ = retired;
                return pc;
            }
            if (--left == 0 || m.jumped) break;
            pc += o->len;
            o += o->len >> 1;
        }
        retired += b.count - left;
        if (m.jumped) {
            pc = m.npc;
            m.jumped = false;
        } else {
            pc += o->len;
        }
    }
    retired_ = retired;
    return pc;
}

// A translated block that counts left after the instruction at m_.pc: it counted that
// instruction before it ran, which it did not when it faulted or stopped at a debugger
// breakpoint; a branch that noted a loop head leaves there too, before its taken way counted.
void M4Core::count_exit(const Op& o) {
    if (m_.pc >= kFlashSize) return;
    if (m_.faulted() || m_.debug_break) counters_->hits[m_.pc >> 1] -= 1;
    else if (m_.jumped && m4::is_conditional_branch(o.exec)) counters_->taken[m_.pc >> 1] += 1;
}

std::optional<StopReason> M4Core::step() {
    const bool saved = idle_skip_;
    idle_skip_ = false;
    resume_at_ = m_.pc;
    const StopReason r = run(std::max(m_.cycle, clock_.now()) + 1);
    idle_skip_ = saved;
    return r;
}

// Idle-loop skipping. A short backward branch marks a loop head; a loop of at most 16
// instructions whose executors store nothing is a candidate. The core snapshots the registers
// and flags at the head; when an iteration ends with exactly the same state, every further
// iteration is the same until a scheduled event changes something (an interrupt, a device
// register, memory written by a handler). So the core adds whole iterations' cycles and
// instruction counts up to just before the next event (or the run's limit) and continues
// executing from there, so the event runs at the same boundary as when spinning.
//
// This relies on device registers changing only through scheduled events (or through the
// core's own accesses): a model whose register value drifts with time without an event would be
// polled too late. set_idle_skip(false) turns skipping off to cross-check such a model.
bool M4Core::try_skip_idle(Cycle until) {
    struct Snapshot {
        std::uint32_t r[15];
        std::uint32_t flags;
        std::uint8_t it;
    };
    static_assert(sizeof(std::uint32_t) == 4);
    const std::uint32_t head = m_.pc;
    const std::uint32_t branch = m_.back_branch_pc;
    Op& bop = fetch(branch);
    if (bop.z == 0) classify_loop(head, branch, bop);
    if (bop.z == 1) return false;
    std::uint8_t* shape = counters_ != nullptr && branch < kFlashSize ? &loop_shape_[branch >> 1] : nullptr;
    if (shape != nullptr && *shape == 0) {
        // Counting in translations: only a loop without a branch before its last instruction
        // is skipped, so that every turn adds one to each of its instructions.
        bool straight = true;
        for (std::uint32_t a = head; straight && a < branch;) {
            const Op& o = fetch(a);
            straight = !m4::ends_block(o) && o.exec != &m4::ex_it;
            a += o.len;
        }
        *shape = straight ? 2 : 1;
    }
    if (counters_ != nullptr && (shape == nullptr || *shape != 2)) return false;
    Snapshot now{};
    std::copy(m_.r, m_.r + 15, now.r);
    now.flags = m_.apsr();
    now.it = m_.itstate;
    if (loop_head_ != head) {
        loop_head_ = head;
        loop_snapshot_ok_ = true;
        std::copy(now.r, now.r + 15, loop_r_);
        loop_flags_ = now.flags;
        loop_mark_cycle_ = m_.cycle;
        loop_mark_retired_ = retired_;
        loop_mark_events_ = events_run_;
        loop_failures_ = 0;
        return false;
    }
    // The iteration proves nothing if an event ran during it: the device state it read may have
    // changed after the read (the same registers, but the next read would differ).
    const bool quiet = events_run_ == loop_mark_events_;
    const bool same = quiet && std::equal(now.r, now.r + 15, loop_r_) && now.flags == loop_flags_ && now.it == 0;
    const Cycle period = m_.cycle - loop_mark_cycle_;
    const std::uint64_t count = retired_ - loop_mark_retired_;
    std::copy(now.r, now.r + 15, loop_r_);
    loop_flags_ = now.flags;
    loop_mark_cycle_ = m_.cycle;
    loop_mark_retired_ = retired_;
    loop_mark_events_ = events_run_;
    if (!quiet) return false;  // not a failure of the loop: look again at the next pass
    // One pass over the loop body executes at most its instruction count; more means the path
    // left the loop (a handler, a call), so this is not one iteration.
    if (!same || period == 0 || count > bop.y) {
        if (++loop_failures_ > 8) bop.z = 1;  // a computing loop, not a polling one
        return false;
    }
    const Cycle limit = std::min(until, clock_.next_event());
    if (limit <= m_.cycle + period) return false;
    const Cycle k = (limit - m_.cycle - 1) / period;
    if (k == 0) return false;
    m_.cycle += k * period;
    retired_ += k * count;
    idle_skipped_ += k * period;
    if (counters_ != nullptr && branch < kFlashSize) {
        for (std::uint32_t a = head; a <= branch;) {
            const Op& o = fetch(a);
            counters_->hits[a >> 1] += k;
            a += o.len;
        }
        if (m4::is_conditional_branch(bop.exec)) counters_->taken[branch >> 1] += k;
    } else if (observer_) {
        observer_->repeated(static_cast<unsigned>(count), k, m_.cycle);
    }
    loop_mark_cycle_ = m_.cycle;
    loop_mark_retired_ = retired_;
    return true;
}

// Classifies the loop from `head` to the short backward branch `bop` at `branch` once: an idle
// candidate (z 2) when every instruction between them is pure, else not (z 1); y its length.
void M4Core::classify_loop(std::uint32_t head, std::uint32_t branch, Op& bop) {
    bool pure = branch - head <= 64;
    unsigned n = 1;
    for (std::uint32_t a = head; pure && a < branch; ++n) {
        Op& o = fetch(a);
        if (!m4::is_pure(o)) pure = false;
        a += o.len;
    }
    bop.z = pure ? 2 : 1;
    bop.y = static_cast<std::uint8_t>(n);
}

bool M4Core::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    if (len == 0) return false;
    m_.watches.push_back(m4::Machine::Watch{addr, len, kind});
    if (!m_.watching) clear_blocks();  // translated literal loads look for watchpoints from now on
    m_.watching = true;
    protect_watched();
    return true;
}

// Translated loads and stores reach a watched page of flash or SRAM only through a trap, which
// sends them to the executors, which look at the watchpoints.
void M4Core::protect_watched() {
    GuestMemory& g = bus_.guest_memory();
    g.unwatch();
    for (const m4::Machine::Watch& w : m_.watches) g.watch(w.addr, w.len, w.kind != WatchKind::Write);
}

void M4Core::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
    auto& w = m_.watches;
    w.erase(std::remove_if(w.begin(), w.end(),
                           [&](const m4::Machine::Watch& x) { return x.addr == addr && x.len == len && x.kind == kind; }),
            w.end());
    if (m_.watching && w.empty()) clear_blocks();  // the fast accesses again
    m_.watching = !w.empty();
    protect_watched();
}

std::uint32_t M4Core::reg(Reg r) const {
    const auto i = static_cast<unsigned>(r);
    if (i <= 12) return m_.r[i];
    switch (r) {
    case Reg::SP: return m_.r[13];
    case Reg::LR: return m_.r[14];
    case Reg::PC: return m_.pc;
    case Reg::XPSR: return m_.xpsr();
    case Reg::MSP: return m_.msp();
    case Reg::PSP: return m_.psp();
    case Reg::PRIMASK: return m_.primask;
    case Reg::BASEPRI: return m_.basepri;
    case Reg::FAULTMASK: return m_.faultmask;
    case Reg::CONTROL: return m_.control;
    default: return 0;
    }
}

void M4Core::set_reg(Reg r, std::uint32_t v) {
    const auto i = static_cast<unsigned>(r);
    m_.poke();
    if (i <= 12) {
        m_.r[i] = v;
        return;
    }
    switch (r) {
    case Reg::SP: m_.r[13] = v; break;
    case Reg::LR: m_.r[14] = v; break;
    case Reg::PC: m_.pc = v & ~1u; break;
    case Reg::XPSR: m_.set_xpsr(v); break;
    case Reg::MSP: m_.set_msp(v); break;
    case Reg::PSP: m_.set_psp(v); break;
    case Reg::PRIMASK: m_.primask = v & 1; break;
    case Reg::BASEPRI: m_.basepri = v & 0xFF; break;
    case Reg::FAULTMASK: m_.faultmask = v & 1; break;
    case Reg::CONTROL:
        m_.control = v & 7;
        m_.sync_sp();
        break;
    default: break;
    }
}

}  // namespace vboard
