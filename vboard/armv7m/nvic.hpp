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
#include "core/register_field.hpp"
#include "core/unmodelled_accesses.hpp"

namespace vboard {

class EventLog;

inline constexpr std::uint32_t kScsBase = 0xE000E000;
inline constexpr std::uint32_t kScsSize = 0x1000;
inline constexpr int kIrqCount = exc::Count - exc::FirstIrq;  // 139
inline constexpr int kThreadPriority = 256;                   // "no exception active"

class Nvic final : public Device, public IrqSink {
public:
    // Register offsets in the system control space. The interrupt banks are 32 interrupts a
    // word, IPR one byte per interrupt; the others are one word each.
    static constexpr std::uint32_t ICTR = 0x004, ACTLR = 0x008, SYST_CSR = 0x010, SYST_RVR = 0x014,
                                   SYST_CVR = 0x018, SYST_CALIB = 0x01C, ISER = 0x100, ICER = 0x180,
                                   ISPR = 0x200, ICPR = 0x280, IABR = 0x300, kBankSize = 0x20, IPR = 0x400,
                                   IPR_WINDOW_END = 0x4F0, CPUID = 0xD00, ICSR = 0xD04, VTOR = 0xD08,
                                   AIRCR = 0xD0C, SCR = 0xD10, CCR = 0xD14, SHPR1 = 0xD18, SHCSR = 0xD24,
                                   CFSR = 0xD28, HFSR = 0xD2C, DFSR = 0xD30, MMFAR = 0xD34, BFAR = 0xD38,
                                   AFSR = 0xD3C, CPACR = 0xD88, STIR = 0xF00, FPCCR = 0xF34, FPCAR = 0xF38,
                                   FPDSCR = 0xF3C, PERIPHERAL_ID = 0xFD0;  // identification from here on

    // The registers' fields, as the architecture names them; a write keeps the bits its
    // register's fields cover.
    struct SystCsr {
        static constexpr RegisterField ENABLE{0}, TICKINT{1}, CLKSOURCE{2};
        static constexpr std::uint32_t kBits = field_bits({ENABLE, TICKINT, CLKSOURCE});
    };
    static constexpr RegisterField SYST_RVR_RELOAD{0, 24}, SYST_CALIB_NOREF{31}, SYST_CALIB_SKEW{30};
    struct Icsr {
        static constexpr RegisterField VECTACTIVE{0, 9}, RETTOBASE{11}, VECTPENDING{12, 9}, ISRPENDING{22},
            PENDSTCLR{25}, PENDSTSET{26}, PENDSVCLR{27}, PENDSVSET{28}, NMIPENDSET{31};
    };
    static constexpr RegisterField VTOR_TBLOFF{10, 22};
    struct Aircr {
        static constexpr RegisterField SYSRESETREQ{2}, PRIGROUP{8, 3}, VECTKEY{16, 16};
        static constexpr std::uint32_t kWriteKey = 0x05FA, kReadKey = 0xFA05;
    };
    struct Scr {
        static constexpr RegisterField SLEEPONEXIT{1}, SLEEPDEEP{2}, SEVONPEND{4};
        static constexpr std::uint32_t kBits = field_bits({SLEEPONEXIT, SLEEPDEEP, SEVONPEND});
    };
    struct Ccr {
        static constexpr RegisterField NONBASETHRDENA{0}, USERSETMPEND{1}, UNALIGN_TRP{3}, DIV_0_TRP{4},
            BFHFNMIGN{8}, STKALIGN{9};
        // STKALIGN reads 1 whatever is written.
        static constexpr std::uint32_t kBits = field_bits({NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN});
    };
    struct Shcsr {
        static constexpr RegisterField MEMFAULTACT{0}, BUSFAULTACT{1}, USGFAULTACT{3}, SVCALLACT{7}, MONITORACT{8},
            PENDSVACT{10}, SYSTICKACT{11}, USGFAULTPENDED{12}, MEMFAULTPENDED{13}, BUSFAULTPENDED{14},
            SVCALLPENDED{15}, MEMFAULTENA{16}, BUSFAULTENA{17}, USGFAULTENA{18};
        // Of a write, only the enables are kept: the active and pended bits follow the exceptions.
        static constexpr std::uint32_t kBits = field_bits({MEMFAULTENA, BUSFAULTENA, USGFAULTENA});
    };
    struct Cpacr {  // only the floating-point unit's coprocessors exist
        static constexpr RegisterField CP10{20, 2}, CP11{22, 2};
        static constexpr std::uint32_t kBits = field_bits({CP10, CP11});
    };
    static constexpr RegisterField STIR_INTID{0, 9};
    struct Fpccr {
        static constexpr RegisterField STATUS{0, 10}, LSPEN{30}, ASPEN{31};  // STATUS: LSPACT to MONRDY
        static constexpr std::uint32_t kBits = field_bits({LSPEN, ASPEN});  // the status bits are the core's
    };
    static constexpr RegisterField FPCAR_ADDRESS{3, 29};
    struct Fpdscr {
        static constexpr RegisterField RMODE{22, 2}, FZ{24}, DN{25}, AHP{26};
        static constexpr std::uint32_t kBits = field_bits({RMODE, FZ, DN, AHP});
    };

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
    std::uint32_t vtor_ = 0, aircr_prigroup_ = 0, scr_ = 0, ccr_ = Ccr::STKALIGN.mask(), shcsr_ = 0;
    std::uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0, cpacr_ = 0;
    std::uint32_t systick_[4] = {};
    std::uint32_t fpccr_ = Fpccr::kBits, fpcar_ = 0, fpdscr_ = 0;
    bool reset_requested_ = false;
    std::function<void()> on_reset_request_;
    UnmodelledAccesses unmodelled_;
    std::uint64_t epoch_ = 0;
    mutable std::uint64_t cache_epoch_ = ~0ull;
    mutable int cache_highest_ = 0;
};

}  // namespace vboard
