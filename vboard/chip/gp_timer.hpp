// General-purpose timer blocks: TIMER0-5 (16/32-bit) and WTIMER0-5 (32/64-bit).
//
// Modelled: GPTMCFG concatenated (0x0: 32-bit, or 64-bit on the wide blocks) or split (0x4:
// 16-bit halves with an 8-bit prescaler, or 32-bit halves with a 16-bit prescaler on the wide
// blocks); one-shot and periodic modes counting down (or up with TnCDIR); the time-out every
// (load + 1) * (prescale + 1) clocks, raw and masked time-out flags, clear through GPTMICR, the
// counter value in GPTMTnV/GPTMTnR. Capture, PWM, RTC and match interrupts are not modelled (their
// registers are kept).
//
// Event-driven: starting a half schedules its next time-out on the board clock; the counter value
// is computed from the clock when it is read, so nothing ticks.
//
// Starting a half (TnEN 0 -> 1) loads it from GPTMTnILR and begins a full period; writing TnEN
// 1 while it runs keeps it counting; one-shot mode clears TnEN at its time-out and leaves the
// counter holding the reloaded value. A write of GPTMTnILR while a half counts down reloads the
// counter at once unless GPTMTnMR.TnILD defers it to the next time-out. TnSTALL is kept and has
// no effect (there is no debugger halt to stall on).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "core/irq.hpp"
#include "core/register_field.hpp"
#include "core/unmodelled_accesses.hpp"

namespace vboard {

class GpTimer final : public Device {
public:
    using ClockGate = std::function<bool()>;
    enum class Width : std::uint8_t { Narrow, Wide };  // 16/32-bit or 32/64-bit block

    static constexpr std::uint32_t kWindow = 0x1000;
    static std::uint32_t base_of(Width w, int index);
    // Interrupt of timer A; timer B's is the next number.
    static int irq_a_of(Width w, int index);

    static constexpr std::uint32_t CFG = 0x000, TAMR = 0x004, TBMR = 0x008, CTL = 0x00C,
                                   SYNC = 0x010, IMR = 0x018, RIS = 0x01C, MIS = 0x020, ICR = 0x024,
                                   TAILR = 0x028, TBILR = 0x02C, TAMATCHR = 0x030, TBMATCHR = 0x034,
                                   TAPR = 0x038, TBPR = 0x03C, TAPMR = 0x040, TBPMR = 0x044,
                                   TAR = 0x048, TBR = 0x04C, TAV = 0x050, TBV = 0x054, PP = 0xFC0;

    // The registers' fields, as the data sheet names them; a write keeps the bits its
    // register's fields cover.
    struct Cfg {
        static constexpr RegisterField GPTMCFG{0, 3};
        static constexpr std::uint32_t kBits = field_bits({GPTMCFG});
        static constexpr std::uint32_t kSplit = 0x4;  // GPTMCFG from 0x4 on: the two halves apart
    };
    struct Mr {  // GPTMTAMR and GPTMTBMR
        static constexpr RegisterField TnMR{0, 2}, TnCMR{2}, TnAMS{3}, TnCDIR{4}, TnMIE{5}, TnWOT{6}, TnSNAPS{7},
            TnILD{8}, TnPWMIE{9}, TnMRSU{10}, TnPLO{11};
        static constexpr std::uint32_t kBits =
            field_bits({TnMR, TnCMR, TnAMS, TnCDIR, TnMIE, TnWOT, TnSNAPS, TnILD, TnPWMIE, TnMRSU, TnPLO});
        static constexpr std::uint32_t kOneShot = 0x1;  // TnMR
    };
    struct Ctl {
        static constexpr RegisterField TAEN{0}, TASTALL{1}, TAEVENT{2, 2}, RTCEN{4}, TAOTE{5}, TAPWML{6}, TBEN{8},
            TBSTALL{9}, TBEVENT{10, 2}, TBOTE{13}, TBPWML{14};
        static constexpr std::uint32_t kBits =
            field_bits({TAEN, TASTALL, TAEVENT, RTCEN, TAOTE, TAPWML, TBEN, TBSTALL, TBEVENT, TBOTE, TBPWML});
    };
    struct Int {  // GPTMIMR, GPTMRIS, GPTMMIS and GPTMICR
        static constexpr RegisterField TATO{0}, CAM{1}, CAE{2}, RTC{3}, TAM{4}, TBTO{8}, CBM{9}, CBE{10}, TBM{11},
            WUE{16};
        static constexpr std::uint32_t kBits = field_bits({TATO, CAM, CAE, RTC, TAM, TBTO, CBM, CBE, TBM, WUE});
        // What raises timer A's interrupt, and timer B's.
        static constexpr std::uint32_t kTimerA = field_bits({TATO, CAM, CAE, RTC, TAM});
        static constexpr std::uint32_t kTimerB = field_bits({TBTO, CBM, CBE, TBM});
    };
    struct Pr {  // GPTMTnPR and GPTMTnPMR: the prescaler, its upper byte only on the wide blocks
        static constexpr RegisterField TnPSR{0, 8}, TnPSRH{8, 8};
        static constexpr std::uint32_t kNarrowBits = field_bits({TnPSR});
        static constexpr std::uint32_t kWideBits = field_bits({TnPSR, TnPSRH});
    };
    // A half of a narrow block in the split configuration counts in 16 bits (its interval load,
    // GPTMTnILR, and its value).
    static constexpr RegisterField kNarrowHalf{0, 16};

    static constexpr std::uint32_t CTL_TAEN = Ctl::TAEN.mask(), CTL_TASTALL = Ctl::TASTALL.mask(),
                                   CTL_TBEN = Ctl::TBEN.mask();
    static constexpr std::uint32_t INT_TATO = Int::TATO.mask(), INT_TBTO = Int::TBTO.mask();

    GpTimer(Width width, int index, Scheduler& clock, IrqSink& irq, ClockGate gate = {}, EventLog* log = nullptr);
    ~GpTimer() override {
        clock_.cancel(a_.event);
        clock_.cancel(b_.event);
    }
    // Back to the register values of a chip reset, both halves stopped.
    void reset() override;
    GpTimer(const GpTimer&) = delete;
    GpTimer& operator=(const GpTimer&) = delete;

    std::string name() const override;
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool clocked() const override { return !gate_ || gate_(); }

    Width width() const { return width_; }
    int index() const { return index_; }
    int irq_a() const { return irq_a_; }
    bool counting_a() const { return a_.counting; }
    bool counting_b() const { return b_.counting; }
    // Clocks from one time-out of timer A (or B) to the next with the present set-up.
    Cycle period_a() const { return period(a_); }
    Cycle period_b() const { return period(b_); }
    std::uint64_t timeouts_a() const { return a_.timeouts; }
    std::uint64_t timeouts_b() const { return b_.timeouts; }

private:
    struct Half {
        bool is_b = false;
        std::uint32_t mr = 0;
        std::uint32_t ilr = 0xFFFFFFFF;
        std::uint32_t pr = 0;
        std::uint32_t matchr = 0xFFFFFFFF;
        std::uint32_t pmr = 0;
        bool counting = false;
        Cycle anchor = 0;                  // clock at which the counter held anchor_value
        std::uint64_t anchor_value = 0;    // counter value at anchor (counting) or held value
        Scheduler::EventId event = 0;
        std::uint64_t timeouts = 0;
    };

    bool split() const { return Cfg::GPTMCFG.get(cfg_) >= Cfg::kSplit; }
    bool counts_up(const Half& h) const { return Mr::TnCDIR.in(h.mr); }
    bool one_shot(const Half& h) const { return Mr::TnMR.get(h.mr) == Mr::kOneShot; }
    std::uint64_t load(const Half& h) const;
    std::uint64_t prescale(const Half& h) const;  // clocks per count
    Cycle period(const Half& h) const;
    std::uint64_t value(const Half& h) const;
    void start(Half& h);
    void stop(Half& h);
    void schedule(Half& h);
    void timeout(Half& h, Cycle at);
    void reload_now(Half& h);
    void update_irq();

    Width width_;
    int index_;
    int irq_a_;
    Scheduler& clock_;
    IrqSink& irq_sink_;
    ClockGate gate_;

    std::uint32_t cfg_ = 0, ctl_ = 0, imr_ = 0, ris_ = 0, sync_ = 0;
    Half a_, b_;
    bool line_a_ = false, line_b_ = false;
    UnmodelledAccesses unmodelled_;
};

}  // namespace vboard
