// The nested vectored interrupt controller and the parts of the system control block the
// firmware and the exception model need (ICSR, VTOR, AIRCR, CCR, SHPR1-3, SHCSR, the fault status
// registers, CPACR, STIR), as one Device on the system control space 0xE000E000. Both belong to
// the Cortex-M4 (the ARMv7-M architecture), not to the chip's peripherals: the cores and the
// exception model use this class, while the chip models see only the interrupt lines of
// core/irq.hpp.
//
// State per exception number (1-154): enable (interrupts only), pending, active and priority.
// Only priority bits 7:5 exist. Interrupt lines are level-sensitive: a line held high keeps its
// interrupt pending whenever it is not active, so an interrupt whose flag is still set when its
// handler returns is taken again; a rising edge while active pends it for after the return.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "armv7m/exception_numbers.hpp"
#include "core/bus.hpp"
#include "core/irq.hpp"
#include "core/unmodelled_accesses.hpp"

namespace vboard {

class EventLog;

inline constexpr std::uint32_t kScsBase = 0xE000E000;
inline constexpr std::uint32_t kScsSize = 0x1000;
inline constexpr int kIrqCount = exc::Count - exc::FirstIrq;  // 139
inline constexpr int kThreadPriority = 256;                   // "no exception active"

class Nvic final : public Device, public IrqSink {
public:
    explicit Nvic(EventLog* log = nullptr) : log_(log), unmodelled_(kScsBase, log) { reset(); }

    void reset() override;

    // Device
    std::string name() const override { return "NVIC"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;

    // IrqSink
    void set_irq_level(int irq, bool level) override;
    bool irq_level(int irq) const { return valid_irq(irq) && level_.test(exc::FirstIrq + irq); }

    // --- what the exception model uses (numbers are exception numbers, 16 + irq) ---
    // Raw priority: -3 reset, -2 NMI, -1 hard fault, else the register byte (bits 7:5).
    int priority(int number) const;
    // Priority used for preemption (PRIGROUP applied); sub-priority for ordering equals.
    int group_priority(int number) const;
    int sub_priority(int number) const;
    int group_of(int raw_priority) const;  // PRIGROUP applied to a raw value (BASEPRI)

    bool pending(int number) const;
    void set_pending(int number);
    void clear_pending(int number);
    bool active(int number) const { return valid(number) && active_.test(number); }
    void activate(int number);
    void deactivate(int number);
    int active_count() const { return static_cast<int>(active_stack_.size()); }
    // Enabled: interrupts by their enable bit; MemManage/BusFault/UsageFault by SHCSR; the
    // other system exceptions always.
    bool enabled(int number) const;

    // The enabled pending exception that goes first (most urgent group priority, then
    // sub-priority, then lowest number), or 0.
    // Asked at every instruction boundary the core stops at: the answer is kept until something
    // it depends on changes.
    int highest_pending() const { return cache_epoch_ == epoch_ ? cache_highest_ : find_highest_pending(); }
    bool any_pending() const { return highest_pending() != 0; }
    // Most urgent group priority among the active exceptions, kThreadPriority if none.
    int running_priority() const;

    std::uint32_t vtor() const { return vtor_; }
    std::uint32_t ccr() const { return ccr_; }
    std::uint32_t cpacr() const { return cpacr_; }
    std::uint32_t shcsr() const { return shcsr_; }
    void or_cfsr(std::uint32_t bits) { cfsr_ |= bits; bump(); }
    void or_hfsr(std::uint32_t bits) { hfsr_ |= bits; bump(); }
    void set_fault_address(bool bus, std::uint32_t addr) { (bus ? bfar_ : mmfar_) = addr; }
    bool enabled_irq(int irq) const { return valid_irq(irq) && enable_.test(exc::FirstIrq + irq); }
    std::uint8_t irq_priority(int irq) const { return valid_irq(irq) ? prio_[exc::FirstIrq + irq] : 0; }

    // Changes whenever anything that could change the decision of what to take changes: cores
    // cache their "nothing to take" conclusion against it.
    std::uint64_t epoch() const { return epoch_; }

    // AIRCR.SYSRESETREQ was written (the board decides what a reset means); `f` is called at
    // the write, from inside the access, so it may only flag (e.g. ask the core to stop).
    bool reset_requested() const { return reset_requested_; }
    void clear_reset_request() { reset_requested_ = false; }
    void on_reset_request(std::function<void()> f) { on_reset_request_ = std::move(f); }

private:
    static bool valid(int n) { return n >= 1 && n < exc::Count; }
    static bool valid_irq(int irq) { return irq >= 0 && irq < kIrqCount; }
    int find_highest_pending() const;
    void bump() { ++epoch_; cache_epoch_ = ~0ull; }
    std::uint32_t read_word(std::uint32_t offset);
    void write_word(std::uint32_t offset, std::uint32_t value);
    std::uint8_t priority_byte(std::uint32_t offset) const;
    void set_priority_byte(std::uint32_t offset, std::uint8_t value);

    EventLog* log_;
    // One bit per exception number: the choice of the next exception looks only at those both
    // pending and enabled, a few words' worth of bits.
    struct ExceptionBits {
        std::array<std::uint64_t, (exc::Count + 63) / 64> w{};
        bool test(int n) const { return (w[static_cast<unsigned>(n) >> 6] >> (n & 63)) & 1u; }
        void set(int n, bool on) {
            const std::uint64_t bit = std::uint64_t{1} << (n & 63);
            std::uint64_t& word = w[static_cast<unsigned>(n) >> 6];
            word = on ? word | bit : word & ~bit;
        }
        void clear() { w.fill(0); }
    };
    ExceptionBits pend_;    // pended (set pending, an edge latched)
    ExceptionBits active_;
    ExceptionBits enable_;  // interrupts only (numbers from exc::FirstIrq on)
    ExceptionBits level_;   // interrupt lines held high
    // The system exceptions that are enabled (SHCSR decides for three of them).
    std::uint64_t system_enabled() const;
    std::array<std::uint8_t, exc::Count> prio_{};  // by exception number; bits 7:5 kept
    std::vector<int> active_stack_;                // activation order, innermost last
    std::uint32_t vtor_ = 0, aircr_prigroup_ = 0, scr_ = 0, ccr_ = 0x200, shcsr_ = 0;
    std::uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0, cpacr_ = 0;
    std::uint32_t systick_[4] = {};
    std::uint32_t fpccr_ = 0xC0000000, fpcar_ = 0, fpdscr_ = 0;
    bool reset_requested_ = false;
    std::function<void()> on_reset_request_;
    UnmodelledAccesses unmodelled_;
    std::uint64_t epoch_ = 0;
    mutable std::uint64_t cache_epoch_ = ~0ull;
    mutable int cache_highest_ = 0;
};

}  // namespace vboard
