// ARMv7-M exception entry, return, tail-chaining and priority decisions, written once and shared
// by every core. The interrupt controller state (enable, pending, active, priority of every
// exception) lives in the NVIC model; this class decides and performs the transitions on a core
// through CoreAccess and the bus.
#pragma once

#include <cstdint>
#include <functional>

#include "armv7m/nvic.hpp"
#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/core_access.hpp"
#include "cpu/cpu.hpp"

namespace vboard {

struct ExceptionTrace {
    enum class Kind : std::uint8_t { Entry, Return, TailChain } kind;
    int number;          // exception number (16 + irq for interrupts)
    Cycle cycle;
    std::uint32_t sp;    // stack pointer after stacking (entry) or after unstacking (return)
    // Priority of `number`: 0-7 for the configurable ones (bits 7:5 of the priority register,
    // lower is more urgent), -1 hard fault, -2 NMI, -3 reset.
    int priority;
    // Entry: the exception it preempted (0: thread mode). Tail-chain: the exception that returned
    // and handed over to it. Return: the exception resumed (0: thread mode).
    int other;
    // Exceptions active after the event: 1 in a handler entered from thread mode, 0 after the
    // return to thread mode.
    int depth;
};

class ExceptionModel {
public:
    ExceptionModel(Nvic& nvic, Bus& bus, Scheduler& clock);

    // Cheap test a core makes at every instruction boundary: false means nothing can preempt.
    bool attention() const { return nvic_.any_pending(); }
    // The exception to take now at this boundary, or 0. Honours PRIMASK, BASEPRI, FAULTMASK and
    // the running priority: a pending exception is taken only if strictly more urgent; among
    // equals the lowest number goes first.
    int exception_to_take(const CoreAccess& core) const;
    // Entry: aligns SP to 8 (bit 9 of the stacked xPSR), pushes the 8-word frame, sets LR to
    // EXC_RETURN, IPSR, clears the IT bits, PC from the vector table. `return_address` is the
    // stacked PC. Returns the cycles the entry takes, or a negative value when stacking faulted
    // (the report then says why).
    int enter(CoreAccess& core, int number, std::uint32_t return_address);
    // Return through `exc_return` (a value branched to in handler mode). Tail-chains when a
    // pending exception may run at the new priority. Returns the cycles taken, negative on fault.
    int exit(CoreAccess& core, std::uint32_t exc_return);
    // A synchronous fault in the core: pends the right exception (escalating to hard fault, as
    // the configurable faults are never enabled by the firmware). Returns false on lockup (a fault
    // while NMI or hard fault is active).
    bool raise_fault(const CoreAccess& core, FaultKind kind);
    // SVC, PendSV set by software and the like.
    void set_pending(int number);
    // A synchronous exception raised by an instruction (SVC): pended when it can run now,
    // otherwise escalated to hard fault as the architecture does. False on lockup.
    bool raise_synchronous(const CoreAccess& core, int number);

    Nvic& nvic() { return nvic_; }
    const Nvic& nvic() const { return nvic_; }

    // The priority the core executes at (lower is more urgent; 256 means thread mode, none).
    int execution_priority(const CoreAccess& core) const;

    void on_trace(std::function<void(const ExceptionTrace&)> f) { trace_ = std::move(f); }
    const FaultReport* last_fault() const;
    void clear_fault() { has_fault_ = false; fault_ = FaultReport{}; }

private:
    int fail(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string detail);
    void trace(ExceptionTrace::Kind kind, int number, std::uint32_t sp, int other);
    std::uint32_t vector(int number, bool& ok);

    Nvic& nvic_;
    Bus& bus_;
    Scheduler& clock_;
    std::function<void(const ExceptionTrace&)> trace_;
    FaultReport fault_{};
    bool has_fault_ = false;
};

}  // namespace vboard
