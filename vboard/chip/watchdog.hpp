// Watchdog timer 0 (WDT0), on the system clock.
//
// Modelled: WDTLOAD, WDTVALUE, WDTCTL (INTEN, RESEN, INTTYPE), WDTICR, WDTRIS, WDTMIS, WDTTEST
// (STALL) and WDTLOCK. The counter runs down from WDTLOAD once INTEN is set (INTEN then stays
// set until a chip reset); writing WDTLOAD or WDTICR reloads it. At zero it reloads and:
//   - with the time-out flag clear: sets WDTRIS and raises interrupt 18 (the NMI instead when
//     INTTYPE is set is not modelled: the line is raised either way);
//   - with the flag still set and RESEN on: resets the chip (the board's reset callback, with
//     the reset cause WDT0);
//   - with the flag still set and RESEN off: nothing more (the flag stays).
// WDTLOCK: writing 0x1ACCE551 unlocks, any other value locks; it reads 1 while locked. While
// locked every write to the other registers is ignored (and noted once in the event log).
// STALL: while the debugger holds the core halted (set_core_halted) the counter stands still if
// WDTTEST.STALL is set, and runs on otherwise.
//
// Event-driven: the next time-out is one event on the board clock, which a feed does not move
// (the event looks at the deadline when it comes); WDTVALUE is computed from the clock when read.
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

class EventLog;

class Watchdog final : public Device {
public:
    using ClockGate = std::function<bool()>;
    static constexpr std::uint32_t kBase0 = 0x40000000;
    static constexpr std::uint32_t kWindow = 0x1000;
    static constexpr int kIrq = 18;  // shared by both watchdogs
    static constexpr std::uint32_t LOAD = 0x000, VALUE = 0x004, CTL = 0x008, ICR = 0x00C, RIS = 0x010,
                                   MIS = 0x014, TEST = 0x418, LOCK = 0xC00;
    // The registers' fields, as the data sheet names them.
    struct Ctl {
        // INTEN starts the counter and, once set, clears only by a reset; RESEN lets the second
        // time-out reset the chip; INTTYPE is kept (the interrupt is taken as a standard one).
        static constexpr RegisterField INTEN{0}, RESEN{1}, INTTYPE{2};
        static constexpr std::uint32_t kBits = field_bits({INTEN, RESEN, INTTYPE});
    };
    struct Ris {  // also WDTMIS
        static constexpr RegisterField WDTRIS{0};
    };
    struct Test {
        static constexpr RegisterField STALL{8};  // the counter stops while a debugger halts the core
        static constexpr std::uint32_t kBits = field_bits({STALL});
    };
    static constexpr std::uint32_t CTL_INTEN = Ctl::INTEN.mask(), CTL_RESEN = Ctl::RESEN.mask(),
                                   CTL_INTTYPE = Ctl::INTTYPE.mask();
    static constexpr std::uint32_t TEST_STALL = Test::STALL.mask();
    static constexpr std::uint32_t kUnlockKey = 0x1ACCE551;

    Watchdog(Scheduler& clock, IrqSink& irq, EventLog* log = nullptr, ClockGate gate = {});
    ~Watchdog() override { clock_.cancel(event_); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Register values of a chip reset: stopped, unlocked, WDTLOAD 0xFFFFFFFF.
    void reset() override;
    // Called when the second time-out resets the chip (from inside a scheduler event: it may
    // only flag, e.g. ask the core to stop).
    void on_chip_reset(std::function<void()> f) { on_chip_reset_ = std::move(f); }

    // The debugger halts (true) or resumes (false) the core.
    void set_core_halted(bool halted);

    std::string name() const override { return "WDT0"; }
    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    bool clocked() const override { return !gate_ || gate_(); }

    bool running() const { return Ctl::INTEN.in(ctl_); }
    bool locked() const { return locked_; }
    std::uint32_t value() const;
    std::uint64_t timeouts() const { return timeouts_; }

private:
    bool counting() const { return running() && !(halted_ && Test::STALL.in(test_)); }
    void reload();
    void freeze();
    Cycle deadline() const;
    void schedule();
    void timeout();
    void update_irq();

    Scheduler& clock_;
    IrqSink& irq_;
    EventLog* log_;
    ClockGate gate_;
    std::function<void()> on_chip_reset_;

    std::uint32_t load_ = 0xFFFFFFFF, ctl_ = 0, ris_ = 0, test_ = 0;
    bool locked_ = false;
    bool halted_ = false;
    bool locked_write_noted_ = false;
    // While counting: the counter held `anchor_value` at cycle `anchor`; else it holds it.
    Cycle anchor_ = 0;
    std::uint32_t anchor_value_ = 0xFFFFFFFF;
    Scheduler::EventId event_ = 0;
    Cycle event_at_ = 0;
    std::uint64_t timeouts_ = 0;
    bool line_ = false;
    UnmodelledAccesses unmodelled_;
};

}  // namespace vboard
