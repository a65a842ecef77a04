/*
 * Keeps the interrupt controller's state and the system control registers, and works out which
 * exception should be taken next. Pending, active, enabled and line-level bits are held in sets
 * indexed by exception number, so interrupt 0 is number 16. Devices drive set_irq_level(),
 * software goes through read() and write(), and an exception passes through activate() on entry
 * and deactivate() on return. find_highest_pending() stores its answer together with epoch_, so
 * code that changes anything the search depends on has to call bump() afterwards.
 */
#include "armv7m/nvic.hpp"

#include <algorithm>
#include <bit>

#include "core/event_log.hpp"

namespace vboard {

namespace {
constexpr std::uint32_t kIprFirst = Nvic::IPR;
constexpr std::uint32_t kIprEnd = kIprFirst + kIrqCount;  // one byte per interrupt
constexpr std::uint32_t kShprFirst = Nvic::SHPR1;         // SHPR1 byte 0: exception 4
constexpr std::uint32_t kShprEnd = Nvic::SHCSR;           // SHPR1-3, one byte per exception 4-15
constexpr RegisterField kPriority{5, 3};                  // only bits 7:5 are implemented
// The mask is 0xE0: a written 0x7F is kept as 0x60, which leaves eight levels from 0x00 to 0xE0 in
// steps of 0x20.
constexpr std::uint32_t kPriorityBits = kPriority.mask();

// The range is half open: `end` itself lies outside.
bool in_bytes(std::uint32_t off, std::uint32_t first, std::uint32_t end) { return off >= first && off < end; }
}  // namespace

// Returns the registers to their reset values and forgets pending and active exceptions. A line
// that is still high counts as pending again at once through level_, but is not taken until
// software enables its interrupt again.
void Nvic::reset() {
    pend_.clear();
    active_.clear();
    enable_.clear();
    prio_.fill(0);
    // level_ belongs to the sources: a line that is high stays high across a core reset.
    active_stack_.clear();
    vtor_ = 0;
    aircr_prigroup_ = 0;
    scr_ = 0;
    ccr_ = Ccr::STKALIGN.mask();
    shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = cpacr_ = 0;
    for (auto& r : systick_) r = 0;
    systick_[3] = SYST_CALIB_SKEW.mask();  // CALIB: no reference clock
    fpccr_ = Fpccr::kBits;                 // lazy stacking, enabled
    fpcar_ = fpdscr_ = 0;
    // Ends the request that a write to AIRCR raised.
    reset_requested_ = false;
    bump();
}

// A lower value is more urgent. The three fixed priorities are negative, so they rank ahead of any
// configurable one, which starts at 0.
int Nvic::priority(int number) const {
    switch (number) {
        case exc::Reset: return -3;
        case exc::Nmi: return -2;
        case exc::HardFault: return -1;
        default: return valid(number) ? prio_[number] : kThreadPriority;
    }
}

// Keeps the part of a priority that decides preemption. With PRIGROUP 5 the sub-priority mask is
// 0x3F, so 0x60 has group 0x40. Negative priorities are returned whole, since masking them would
// lose their order.
int Nvic::group_of(int raw) const {
    if (raw < 0) return raw;
    const std::uint32_t sub_mask = (2u << aircr_prigroup_) - 1u;  // PRIGROUP 7: all sub-priority
    return static_cast<int>(static_cast<std::uint32_t>(raw) & ~sub_mask & 0xFFu);
}

int Nvic::group_priority(int number) const { return group_of(priority(number)); }

// The part that group_of() drops: with PRIGROUP 5, 0x60 gives 0x20. It only orders exceptions
// within the same group. The fixed priorities have none and report 0.
int Nvic::sub_priority(int number) const {
    const int raw = priority(number);
    if (raw < 0) return 0;
    return static_cast<int>(static_cast<std::uint32_t>(raw) & ((2u << aircr_prigroup_) - 1u));
}

// A latched bit counts even while the handler is active, so the exception can run again. A high
// line counts only while the handler is not active, so it does not pend itself again during its
// own service.
bool Nvic::pending(int number) const {
    if (!valid(number)) return false;
    return pend_.test(number) || (level_.test(number) && !active_.test(number));
}

void Nvic::set_pending(int number) {
    if (!valid(number)) return;
    pend_.set(number, true);
    bump();
}

// Clears only the latch: an interrupt whose line is still high, and whose handler is not active,
// stays pending.
void Nvic::clear_pending(int number) {
    if (!valid(number)) return;
    pend_.set(number, false);
    bump();
}

// The latch is cleared on entry, so a new edge during the handler is kept for another run.
// active_stack_ holds each active number once, in order of entry, with the latest at the back.
void Nvic::activate(int number) {
    if (!valid(number)) return;
    pend_.set(number, false);
    if (!active_.test(number)) {
        active_.set(number, true);
        active_stack_.push_back(number);
    }
    bump();
}

// Removes the number wherever it stands in the stack, not only at the back, and leaves the others
// in order. If its line is still high, the interrupt is pending again from here on.
void Nvic::deactivate(int number) {
    if (!valid(number)) return;
    active_.set(number, false);
    active_stack_.erase(std::remove(active_stack_.begin(), active_stack_.end(), number), active_stack_.end());
    bump();
}

// Interrupts have their own enable bits, while numbers below 16 follow system_enabled(). The test
// for a positive number also keeps the shift valid.
bool Nvic::enabled(int number) const {
    if (number >= exc::FirstIrq) return valid(number) && enable_.test(number);
    return number > 0 && ((system_enabled() >> number) & 1u) != 0;
}

// Bit n stands for exception n, so the mask lines up with the first word of pend_. The three
// configurable faults appear only while their SHCSR enable bit is set.
std::uint64_t Nvic::system_enabled() const {
    constexpr auto bit = [](int n) { return std::uint64_t{1} << n; };
    // Reset and the reserved numbers are never taken this way.
    std::uint64_t on = bit(exc::Nmi) | bit(exc::HardFault) | bit(exc::SVCall) | bit(exc::DebugMonitor) |
                       bit(exc::PendSV) | bit(exc::SysTick);
    if (Shcsr::MEMFAULTENA.in(shcsr_)) on |= bit(exc::MemManage);
    if (Shcsr::BUSFAULTENA.in(shcsr_)) on |= bit(exc::BusFault);
    if (Shcsr::USGFAULTENA.in(shcsr_)) on |= bit(exc::UsageFault);
    return on;
}

// Returns the most urgent exception that is both pending and enabled, or 0 when there is none. It
// does not look at the running priority, so the result alone does not mean that the exception may
// preempt.
int Nvic::find_highest_pending() const {
    int best = 0, best_group = 0, best_sub = 0;
    // In ascending order, so that the lowest number wins among equals.
    const auto consider = [&](int n) {
        const int g = group_priority(n), s = sub_priority(n);
        // The comparisons are strict, so a later number with equal priority does not replace an
        // earlier one: of 20 and 30 at the same priority, 20 stays.
        if (best == 0 || g < best_group || (g == best_group && s < best_sub)) {
            best = n;
            best_group = g;
            best_sub = s;
        }
    };
    static_assert(exc::FirstIrq < 64);  // the system exceptions are all in the first word
    for (std::size_t w = 0; w < pend_.w.size(); ++w) {
        // The rule of pending(), applied to 64 numbers at once and limited to enabled interrupts.
        std::uint64_t candidates = (pend_.w[w] | (level_.w[w] & ~active_.w[w])) & enable_.w[w];
        // System exceptions have no bits in enable_ and no line level, so their latched bits are
        // added separately.
        if (w == 0) candidates |= pend_.w[0] & system_enabled();
        // Subtracting one and masking removes the lowest set bit: 0b10100 yields bit 2, then bit
        // 4, then ends.
        for (; candidates != 0; candidates &= candidates - 1)
            consider(static_cast<int>(w * 64) + std::countr_zero(candidates));
    }
    cache_highest_ = best;
    cache_epoch_ = epoch_;
    return best;
}

// Takes the minimum over all active exceptions, not just the latest, because software can rewrite
// priorities while handlers are active. With none active it is kThreadPriority.
int Nvic::running_priority() const {
    int p = kThreadPriority;
    for (int n : active_stack_) p = std::min(p, group_priority(n));
    return p;
}

void Nvic::set_irq_level(int irq, bool level) {
    // An unchanged level is ignored, so a line that is held high latches only once. The range
    // check comes first because the level test indexes by number.
    if (!valid_irq(irq) || level_.test(exc::FirstIrq + irq) == level) return;
    level_.set(exc::FirstIrq + irq, level);
    // Dropping the line does not clear this latch; activate() or a write that clears pending does.
    if (level) pend_.set(exc::FirstIrq + irq, true);  // an edge is latched even if the line drops
    bump();
}

std::uint8_t Nvic::priority_byte(std::uint32_t off) const {
    // The byte at IPR + 5 belongs to interrupt 5, which is exception 21.
    if (in_bytes(off, kIprFirst, kIprEnd)) return prio_[exc::FirstIrq + (off - kIprFirst)];
    // The byte at SHPR1 + 7 belongs to exception 11, SVCall.
    if (in_bytes(off, kShprFirst, kShprEnd)) return prio_[4 + (off - kShprFirst)];
    return 0;
}

// Masks on the way in, so reads return what is actually in effect. Bytes of reserved exceptions
// and offsets outside both ranges are ignored.
void Nvic::set_priority_byte(std::uint32_t off, std::uint8_t v) {
    if (in_bytes(off, kIprFirst, kIprEnd)) {
        prio_[exc::FirstIrq + (off - kIprFirst)] = v & kPriorityBits;
    } else if (in_bytes(off, kShprFirst, kShprEnd)) {
        const int n = 4 + static_cast<int>(off - kShprFirst);
        // Only MemManage, BusFault, UsageFault, SVCall, DebugMon, PendSV, SysTick have a byte.
        if (n <= 6 || n == 11 || n == 12 || n == 14 || n == 15) prio_[n] = v & kPriorityBits;
    }
    bump();
}

// Priority registers are put together byte by byte, lowest address in the lowest bits. Other
// registers are read as a whole word and the addressed part is cut out: two bytes at offset 2 are
// bits 31:16.
std::uint32_t Nvic::read(std::uint32_t offset, unsigned size) {
    if (in_bytes(offset, kIprFirst, IPR_WINDOW_END) || in_bytes(offset, kShprFirst, kShprEnd)) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) v |= std::uint32_t(priority_byte(offset + i)) << (8 * i);
        return v;
    }
    const std::uint32_t word = read_word(offset & ~3u);
    const unsigned shift = 8 * (offset & 3u);
    // The full-word case is kept apart because a shift by 32 would be undefined.
    return size >= 4 ? word : (word >> shift) & ((1u << (8 * size)) - 1u);
}

// A narrow write to a priority register changes only the bytes it addresses. Elsewhere the value
// is shifted to its place in the word, so writing byte 0x01 at ISER + 1 becomes 0x100 and enables
// interrupt 8.
void Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (in_bytes(offset, kIprFirst, IPR_WINDOW_END) || in_bytes(offset, kShprFirst, kShprEnd)) {
        for (unsigned i = 0; i < size; ++i) set_priority_byte(offset + i, std::uint8_t(value >> (8 * i)));
        return;
    }
    write_word(offset & ~3u, size >= 4 ? value : value << (8 * (offset & 3u)));
}

std::uint32_t Nvic::read_word(std::uint32_t off) {
    // Collects one bit per interrupt for the addressed word of a bank. At base + 4 `first` is 32,
    // so bit 3 describes interrupt 35; bits past the last interrupt read as 0.
    auto bank_bits = [&](std::uint32_t base, auto pred) {
        const int first = static_cast<int>((off - base) / 4) * 32;
        std::uint32_t v = 0;
        for (int b = 0; b < 32; ++b)
            if (first + b < kIrqCount && pred(first + b)) v |= 1u << b;
        return v;
    };
    if (off >= ISER && off < ISER + kBankSize) return bank_bits(ISER, [&](int i) { return enable_.test(exc::FirstIrq + i); });
    if (off >= ICER && off < ICER + kBankSize) return bank_bits(ICER, [&](int i) { return enable_.test(exc::FirstIrq + i); });
    // Both pending banks report pending(), so a high line shows here even with its latch clear.
    if (off >= ISPR && off < ISPR + kBankSize) return bank_bits(ISPR, [&](int i) { return pending(exc::FirstIrq + i); });
    if (off >= ICPR && off < ICPR + kBankSize) return bank_bits(ICPR, [&](int i) { return pending(exc::FirstIrq + i); });
    if (off >= IABR && off < IABR + kBankSize) return bank_bits(IABR, [&](int i) { return active_.test(exc::FirstIrq + i); });
    switch (off) {
        // The number of 32-interrupt groups, less one: 139 interrupts would need five groups and
        // read as 4.
        case ICTR: return (kIrqCount + 31) / 32 - 1;
        case ACTLR: return 0;
        case SYST_CSR: case SYST_RVR: case SYST_CVR: case SYST_CALIB: return systick_[(off - SYST_CSR) / 4];
        case CPUID: return 0x410FC241;  // Cortex-M4 r0p1
        case ICSR: {
            std::uint32_t v = 0;
            // The latest exception still active; the field stays 0 when none is.
            if (!active_stack_.empty()) v |= Icsr::VECTACTIVE.value(static_cast<std::uint32_t>(active_stack_.back()));
            if (active_stack_.size() <= 1) v |= Icsr::RETTOBASE.mask();
            // An exception number, nine bits wide like VECTACTIVE, placed at VECTPENDING.
            v |= static_cast<std::uint32_t>(highest_pending() & Icsr::VECTACTIVE.mask()) << Icsr::VECTPENDING.lsb;
            // Counts interrupts whether enabled or not, while VECTPENDING above names only an
            // enabled exception.
            for (int i = 0; i < kIrqCount; ++i)
                if (pending(exc::FirstIrq + i)) { v |= Icsr::ISRPENDING.mask(); break; }
            if (pending(exc::SysTick)) v |= Icsr::PENDSTSET.mask();
            if (pending(exc::PendSV)) v |= Icsr::PENDSVSET.mask();
            if (pending(exc::Nmi)) v |= Icsr::NMIPENDSET.mask();
            return v;
        }
        case VTOR: return vtor_;
        // Reads carry a different key from the one writes need, so software must replace it before
        // writing the value back.
        case AIRCR: return Aircr::VECTKEY.value(Aircr::kReadKey) | (aircr_prigroup_ << Aircr::PRIGROUP.lsb);
        case SCR: return scr_;
        case CCR: return ccr_;
        case SHCSR: {
            // The active and pended bits are taken from active_ and pend_ at each read, so they
            // follow activate() and deactivate() directly.
            std::uint32_t v = shcsr_ & Shcsr::kBits;
            if (active_.test(exc::MemManage)) v |= Shcsr::MEMFAULTACT.mask();
            if (active_.test(exc::BusFault)) v |= Shcsr::BUSFAULTACT.mask();
            if (active_.test(exc::UsageFault)) v |= Shcsr::USGFAULTACT.mask();
            if (active_.test(exc::SVCall)) v |= Shcsr::SVCALLACT.mask();
            if (active_.test(exc::DebugMonitor)) v |= Shcsr::MONITORACT.mask();
            if (active_.test(exc::PendSV)) v |= Shcsr::PENDSVACT.mask();
            if (active_.test(exc::SysTick)) v |= Shcsr::SYSTICKACT.mask();
            if (pend_.test(exc::UsageFault)) v |= Shcsr::USGFAULTPENDED.mask();
            if (pend_.test(exc::MemManage)) v |= Shcsr::MEMFAULTPENDED.mask();
            if (pend_.test(exc::BusFault)) v |= Shcsr::BUSFAULTPENDED.mask();
            if (pend_.test(exc::SVCall)) v |= Shcsr::SVCALLPENDED.mask();
            return v;
        }
        case CFSR: return cfsr_;
        case HFSR: return hfsr_;
        case DFSR: return 0;
        case MMFAR: return mmfar_;
        case BFAR: return bfar_;
        case AFSR: return 0;
        case CPACR: return cpacr_;
        case FPCCR: return fpccr_;
        case FPCAR: return fpcar_;
        case FPDSCR: return fpdscr_;
        default: break;
    }
    if (off >= PERIPHERAL_ID) return 0;  // peripheral and component identification
    unmodelled_.note(name(), off, false);
    return 0;
}

void Nvic::write_word(std::uint32_t off, std::uint32_t v) {
    // The write counterpart of bank_bits(): runs `action` for each set bit that names an existing
    // interrupt, then calls bump() once for the whole word.
    auto each_bit = [&](std::uint32_t base, auto action) {
        const int first = static_cast<int>((off - base) / 4) * 32;
        for (int b = 0; b < 32; ++b)
            if ((v >> b) & 1u && first + b < kIrqCount) action(first + b);
        bump();
    };
    // Enable and pending banks: a 1 acts, a 0 does nothing.
    if (off >= ISER && off < ISER + kBankSize) return each_bit(ISER, [&](int i) { enable_.set(exc::FirstIrq + i, true); });
    if (off >= ICER && off < ICER + kBankSize) return each_bit(ICER, [&](int i) { enable_.set(exc::FirstIrq + i, false); });
    if (off >= ISPR && off < ISPR + kBankSize) return each_bit(ISPR, [&](int i) { pend_.set(exc::FirstIrq + i, true); });
    // Only the latch goes, as in clear_pending().
    if (off >= ICPR && off < ICPR + kBankSize) return each_bit(ICPR, [&](int i) { pend_.set(exc::FirstIrq + i, false); });
    if (off >= IABR && off < IABR + kBankSize) return;  // IABR is read-only
    switch (off) {
        case ACTLR: return;
        case SYST_CSR:
            systick_[0] = v & SystCsr::kBits;
            if (SystCsr::ENABLE.in(v)) unmodelled_.note(name(), off, true);  // the SysTick counter itself is not modelled
            return;
        case SYST_RVR: systick_[1] = v & SYST_RVR_RELOAD.mask(); return;
        // Any write zeroes the current value, whatever was written.
        case SYST_CVR: systick_[2] = 0; return;
        case SYST_CALIB: return;
        case ICSR:
            // When a set bit and its clear bit are both written, the clear comes second and wins.
            if (Icsr::NMIPENDSET.in(v)) pend_.set(exc::Nmi, true);
            if (Icsr::PENDSVSET.in(v)) pend_.set(exc::PendSV, true);
            if (Icsr::PENDSVCLR.in(v)) pend_.set(exc::PendSV, false);
            if (Icsr::PENDSTSET.in(v)) pend_.set(exc::SysTick, true);
            if (Icsr::PENDSTCLR.in(v)) pend_.set(exc::SysTick, false);
            bump();
            return;
        case VTOR: vtor_ = v & VTOR_TBLOFF.mask(); return;
        case AIRCR:
            if (Aircr::VECTKEY.get(v) != Aircr::kWriteKey) return;  // writes without the key are ignored
            aircr_prigroup_ = Aircr::PRIGROUP.get(v);
            if (Aircr::SYSRESETREQ.in(v)) {
                // Set before the callback runs, so the callback already sees the request and the
                // new PRIGROUP. It stays set until reset().
                reset_requested_ = true;
                if (on_reset_request_) on_reset_request_();
            }
            bump();
            return;
        case SCR: scr_ = v & Scr::kBits; return;
        // STKALIGN is forced on, so software cannot turn it off.
        case CCR: ccr_ = (v & Ccr::kBits) | Ccr::STKALIGN.mask(); return;
        // The fault enables feed system_enabled(), hence the bump().
        case SHCSR: shcsr_ = v & Shcsr::kBits; bump(); return;
        // With 0x0300 stored, writing 0x0100 leaves 0x0200.
        case CFSR: cfsr_ &= ~v; return;  // write 1 to clear
        case HFSR: hfsr_ &= ~v; return;
        case DFSR: case AFSR: return;
        case MMFAR: mmfar_ = v; return;
        case BFAR: bfar_ = v; return;
        case CPACR: cpacr_ = v & Cpacr::kBits; return;
        case STIR:
            // Pends an interrupt by its number; a number past the last interrupt is ignored.
            if (STIR_INTID.get(v) < static_cast<std::uint32_t>(kIrqCount)) pend_.set(exc::FirstIrq + static_cast<int>(STIR_INTID.get(v)), true);
            bump();
            return;
        // Status bits that are already set survive the write.
        case FPCCR: fpccr_ = (v & Fpccr::kBits) | (fpccr_ & Fpccr::STATUS.mask()); return;
        case FPCAR: fpcar_ = v & FPCAR_ADDRESS.mask(); return;
        case FPDSCR: fpdscr_ = v & Fpdscr::kBits; return;
        default: break;
    }
    // Reached also by writes to registers that can only be read here, such as CPUID and ICTR; the
    // write is noted and has no other effect.
    unmodelled_.note(name(), off, true);
}


}  // namespace vboard
