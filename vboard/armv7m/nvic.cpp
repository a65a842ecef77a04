#include "armv7m/nvic.hpp"

#include <algorithm>
#include <bit>

#include "core/event_log.hpp"

namespace vboard {

namespace {
constexpr std::uint32_t kIprFirst = 0x400;
constexpr std::uint32_t kIprEnd = kIprFirst + kIrqCount;  // one byte per interrupt
constexpr std::uint32_t kShprFirst = 0xD18;               // SHPR1 byte 0: exception 4
constexpr std::uint32_t kShprEnd = 0xD24;
constexpr std::uint32_t kPriorityBits = 0xE0;             // only bits 7:5 are implemented

bool in_bytes(std::uint32_t off, std::uint32_t first, std::uint32_t end) { return off >= first && off < end; }
}  // namespace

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
    ccr_ = 0x200;  // STKALIGN
    shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = cpacr_ = 0;
    for (auto& r : systick_) r = 0;
    systick_[3] = 0x40000000;  // CALIB: no reference clock
    fpccr_ = 0xC0000000;
    fpcar_ = fpdscr_ = 0;
    reset_requested_ = false;
    bump();
}

int Nvic::priority(int number) const {
    switch (number) {
        case exc::Reset: return -3;
        case exc::Nmi: return -2;
        case exc::HardFault: return -1;
        default: return valid(number) ? prio_[number] : kThreadPriority;
    }
}

int Nvic::group_of(int raw) const {
    if (raw < 0) return raw;
    const std::uint32_t sub_mask = (2u << aircr_prigroup_) - 1u;  // PRIGROUP 7: all sub-priority
    return static_cast<int>(static_cast<std::uint32_t>(raw) & ~sub_mask & 0xFFu);
}

int Nvic::group_priority(int number) const { return group_of(priority(number)); }

int Nvic::sub_priority(int number) const {
    const int raw = priority(number);
    if (raw < 0) return 0;
    return static_cast<int>(static_cast<std::uint32_t>(raw) & ((2u << aircr_prigroup_) - 1u));
}

bool Nvic::pending(int number) const {
    if (!valid(number)) return false;
    return pend_.test(number) || (level_.test(number) && !active_.test(number));
}

void Nvic::set_pending(int number) {
    if (!valid(number)) return;
    pend_.set(number, true);
    bump();
}

void Nvic::clear_pending(int number) {
    if (!valid(number)) return;
    pend_.set(number, false);
    bump();
}

void Nvic::activate(int number) {
    if (!valid(number)) return;
    pend_.set(number, false);
    if (!active_.test(number)) {
        active_.set(number, true);
        active_stack_.push_back(number);
    }
    bump();
}

void Nvic::deactivate(int number) {
    if (!valid(number)) return;
    active_.set(number, false);
    active_stack_.erase(std::remove(active_stack_.begin(), active_stack_.end(), number), active_stack_.end());
    bump();
}

bool Nvic::enabled(int number) const {
    if (number >= exc::FirstIrq) return valid(number) && enable_.test(number);
    return number > 0 && ((system_enabled() >> number) & 1u) != 0;
}

std::uint64_t Nvic::system_enabled() const {
    constexpr auto bit = [](int n) { return std::uint64_t{1} << n; };
    // Reset and the reserved numbers are never taken this way.
    std::uint64_t on = bit(exc::Nmi) | bit(exc::HardFault) | bit(exc::SVCall) | bit(exc::DebugMonitor) |
                       bit(exc::PendSV) | bit(exc::SysTick);
    if (shcsr_ & (1u << 16)) on |= bit(exc::MemManage);
    if (shcsr_ & (1u << 17)) on |= bit(exc::BusFault);
    if (shcsr_ & (1u << 18)) on |= bit(exc::UsageFault);
    return on;
}

int Nvic::find_highest_pending() const {
    int best = 0, best_group = 0, best_sub = 0;
    // In ascending order, so that the lowest number wins among equals.
    const auto consider = [&](int n) {
        const int g = group_priority(n), s = sub_priority(n);
        if (best == 0 || g < best_group || (g == best_group && s < best_sub)) {
            best = n;
            best_group = g;
            best_sub = s;
        }
    };
    static_assert(exc::FirstIrq < 64);  // the system exceptions are all in the first word
    for (std::size_t w = 0; w < pend_.w.size(); ++w) {
        std::uint64_t candidates = (pend_.w[w] | (level_.w[w] & ~active_.w[w])) & enable_.w[w];
        if (w == 0) candidates |= pend_.w[0] & system_enabled();
        for (; candidates != 0; candidates &= candidates - 1)
            consider(static_cast<int>(w * 64) + std::countr_zero(candidates));
    }
    cache_highest_ = best;
    cache_epoch_ = epoch_;
    return best;
}

int Nvic::running_priority() const {
    int p = kThreadPriority;
    for (int n : active_stack_) p = std::min(p, group_priority(n));
    return p;
}

void Nvic::set_irq_level(int irq, bool level) {
    if (!valid_irq(irq) || level_.test(exc::FirstIrq + irq) == level) return;
    level_.set(exc::FirstIrq + irq, level);
    if (level) pend_.set(exc::FirstIrq + irq, true);  // an edge is latched even if the line drops
    bump();
}

std::uint8_t Nvic::priority_byte(std::uint32_t off) const {
    if (in_bytes(off, kIprFirst, kIprEnd)) return prio_[exc::FirstIrq + (off - kIprFirst)];
    if (in_bytes(off, kShprFirst, kShprEnd)) return prio_[4 + (off - kShprFirst)];
    return 0;
}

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

std::uint32_t Nvic::read(std::uint32_t offset, unsigned size) {
    if (in_bytes(offset, kIprFirst, 0x4F0) || in_bytes(offset, kShprFirst, kShprEnd)) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < size; ++i) v |= std::uint32_t(priority_byte(offset + i)) << (8 * i);
        return v;
    }
    const std::uint32_t word = read_word(offset & ~3u);
    const unsigned shift = 8 * (offset & 3u);
    return size >= 4 ? word : (word >> shift) & ((1u << (8 * size)) - 1u);
}

void Nvic::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (in_bytes(offset, kIprFirst, 0x4F0) || in_bytes(offset, kShprFirst, kShprEnd)) {
        for (unsigned i = 0; i < size; ++i) set_priority_byte(offset + i, std::uint8_t(value >> (8 * i)));
        return;
    }
    write_word(offset & ~3u, size >= 4 ? value : value << (8 * (offset & 3u)));
}

std::uint32_t Nvic::read_word(std::uint32_t off) {
    auto bank_bits = [&](std::uint32_t base, auto pred) {
        const int first = static_cast<int>((off - base) / 4) * 32;
        std::uint32_t v = 0;
        for (int b = 0; b < 32; ++b)
            if (first + b < kIrqCount && pred(first + b)) v |= 1u << b;
        return v;
    };
    if (off >= 0x100 && off < 0x120) return bank_bits(0x100, [&](int i) { return enable_.test(exc::FirstIrq + i); });
    if (off >= 0x180 && off < 0x1A0) return bank_bits(0x180, [&](int i) { return enable_.test(exc::FirstIrq + i); });
    if (off >= 0x200 && off < 0x220) return bank_bits(0x200, [&](int i) { return pending(exc::FirstIrq + i); });
    if (off >= 0x280 && off < 0x2A0) return bank_bits(0x280, [&](int i) { return pending(exc::FirstIrq + i); });
    if (off >= 0x300 && off < 0x320) return bank_bits(0x300, [&](int i) { return active_.test(exc::FirstIrq + i); });
    switch (off) {
        case 0x004: return (kIrqCount + 31) / 32 - 1;  // ICTR
        case 0x008: return 0;                           // ACTLR
        case 0x010: case 0x014: case 0x018: case 0x01C: return systick_[(off - 0x010) / 4];
        case 0xD00: return 0x410FC241;                  // CPUID: Cortex-M4 r0p1
        case 0xD04: {                                   // ICSR
            std::uint32_t v = 0;
            if (!active_stack_.empty()) v |= static_cast<std::uint32_t>(active_stack_.back()) & 0x1FF;
            if (active_stack_.size() <= 1) v |= 1u << 11;  // RETTOBASE
            v |= static_cast<std::uint32_t>(highest_pending() & 0x1FF) << 12;
            for (int i = 0; i < kIrqCount; ++i)
                if (pending(exc::FirstIrq + i)) { v |= 1u << 22; break; }
            if (pending(exc::SysTick)) v |= 1u << 26;
            if (pending(exc::PendSV)) v |= 1u << 28;
            if (pending(exc::Nmi)) v |= 1u << 31;
            return v;
        }
        case 0xD08: return vtor_;
        case 0xD0C: return 0xFA050000u | (aircr_prigroup_ << 8);
        case 0xD10: return scr_;
        case 0xD14: return ccr_;
        case 0xD24: {
            std::uint32_t v = shcsr_ & 0x70000u;
            if (active_.test(exc::MemManage)) v |= 1u << 0;
            if (active_.test(exc::BusFault)) v |= 1u << 1;
            if (active_.test(exc::UsageFault)) v |= 1u << 3;
            if (active_.test(exc::SVCall)) v |= 1u << 7;
            if (active_.test(exc::DebugMonitor)) v |= 1u << 8;
            if (active_.test(exc::PendSV)) v |= 1u << 10;
            if (active_.test(exc::SysTick)) v |= 1u << 11;
            if (pend_.test(exc::UsageFault)) v |= 1u << 12;
            if (pend_.test(exc::MemManage)) v |= 1u << 13;
            if (pend_.test(exc::BusFault)) v |= 1u << 14;
            if (pend_.test(exc::SVCall)) v |= 1u << 15;
            return v;
        }
        case 0xD28: return cfsr_;
        case 0xD2C: return hfsr_;
        case 0xD30: return 0;
        case 0xD34: return mmfar_;
        case 0xD38: return bfar_;
        case 0xD3C: return 0;
        case 0xD88: return cpacr_;
        case 0xF34: return fpccr_;
        case 0xF38: return fpcar_;
        case 0xF3C: return fpdscr_;
        default: break;
    }
    if (off >= 0xFD0) return 0;  // peripheral and component identification
    unmodelled_.note(name(), off, false);
    return 0;
}

void Nvic::write_word(std::uint32_t off, std::uint32_t v) {
    auto each_bit = [&](std::uint32_t base, auto action) {
        const int first = static_cast<int>((off - base) / 4) * 32;
        for (int b = 0; b < 32; ++b)
            if ((v >> b) & 1u && first + b < kIrqCount) action(first + b);
        bump();
    };
    // Enable and pending banks: a 1 acts, a 0 does nothing.
    if (off >= 0x100 && off < 0x120) return each_bit(0x100, [&](int i) { enable_.set(exc::FirstIrq + i, true); });
    if (off >= 0x180 && off < 0x1A0) return each_bit(0x180, [&](int i) { enable_.set(exc::FirstIrq + i, false); });
    if (off >= 0x200 && off < 0x220) return each_bit(0x200, [&](int i) { pend_.set(exc::FirstIrq + i, true); });
    if (off >= 0x280 && off < 0x2A0) return each_bit(0x280, [&](int i) { pend_.set(exc::FirstIrq + i, false); });
    if (off >= 0x300 && off < 0x320) return;  // IABR is read-only
    switch (off) {
        case 0x008: return;
        case 0x010:
            systick_[0] = v & 0x7u;
            if (v & 1u) unmodelled_.note(name(), off, true);  // the SysTick counter itself is not modelled
            return;
        case 0x014: systick_[1] = v & 0xFFFFFFu; return;
        case 0x018: systick_[2] = 0; return;
        case 0x01C: return;
        case 0xD04:
            if (v & (1u << 31)) pend_.set(exc::Nmi, true);
            if (v & (1u << 28)) pend_.set(exc::PendSV, true);
            if (v & (1u << 27)) pend_.set(exc::PendSV, false);
            if (v & (1u << 26)) pend_.set(exc::SysTick, true);
            if (v & (1u << 25)) pend_.set(exc::SysTick, false);
            bump();
            return;
        case 0xD08: vtor_ = v & 0xFFFFFC00u; return;
        case 0xD0C:
            if ((v >> 16) != 0x05FA) return;  // writes without the key are ignored
            aircr_prigroup_ = (v >> 8) & 7u;
            if (v & (1u << 2)) {
                reset_requested_ = true;
                if (on_reset_request_) on_reset_request_();
            }
            bump();
            return;
        case 0xD10: scr_ = v & 0x16u; return;
        case 0xD14: ccr_ = (v & 0x31Bu) | 0x200u; return;
        case 0xD24: shcsr_ = v & 0x70000u; bump(); return;
        case 0xD28: cfsr_ &= ~v; return;  // write 1 to clear
        case 0xD2C: hfsr_ &= ~v; return;
        case 0xD30: case 0xD3C: return;
        case 0xD34: mmfar_ = v; return;
        case 0xD38: bfar_ = v; return;
        case 0xD88: cpacr_ = v & 0x00F00000u; return;  // only CP10 and CP11 exist
        case 0xF00:                                     // STIR
            if ((v & 0x1FFu) < static_cast<std::uint32_t>(kIrqCount)) pend_.set(exc::FirstIrq + static_cast<int>(v & 0x1FFu), true);
            bump();
            return;
        case 0xF34: fpccr_ = (v & 0xC0000000u) | (fpccr_ & 0x3FFu); return;
        case 0xF38: fpcar_ = v & ~7u; return;
        case 0xF3C: fpdscr_ = v & 0x07C00000u; return;
        default: break;
    }
    unmodelled_.note(name(), off, true);
}


}  // namespace vboard
