// The one interface behind which a CPU core runs: Unicorn (the reference) or our own
// interpreter. The board drives the core in slices; the core advances the clock as it executes,
// runs due scheduler events at instruction boundaries (so a peripheral read sees the current
// cycle and an interrupt raised by an event is taken at the next boundary), and takes and returns
// exceptions through the shared ExceptionModel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "cpu/core_access.hpp"
#include "cpu/execution_observer.hpp"

namespace vboard {

enum class StopReason : std::uint8_t {
    Limit,       // the clock reached the requested cycle
    Requested,   // request_stop() was called (by a test, a part, the debugger)
    Breakpoint,  // a BKPT instruction or a debugger breakpoint address
    Fault,       // the core stopped on a fault it cannot continue from; see fault()
    Watchpoint,  // a data access matched a debugger watchpoint; see watch_hit()
};

// Debugger data watchpoints: which accesses to a watched range stop the core.
enum class WatchKind : std::uint8_t { Write, Read, Access };

struct WatchHit {
    std::uint32_t address = 0;  // the first byte of the access that matched
    bool write = false;
    std::uint32_t pc = 0;       // the instruction that made it
};

enum class FaultKind : std::uint8_t {
    None,
    UndefinedInstruction,
    InvalidState,     // e.g. a branch that clears the Thumb bit
    Unaligned,        // an unaligned access that the architecture faults
    BusFault,         // an unmapped or clock-gated peripheral, a store to flash
    DivideByZero,     // only when CCR.DIV_0_TRP is set
    HardFault,        // an escalated fault
    Lockup,           // a fault while in a fault handler (NMI or hard fault)
    DefaultHandler,   // the image stopped in one of the start-up module's spinning handlers
};

struct FaultReport {
    FaultKind kind = FaultKind::None;
    Cycle cycle = 0;
    std::uint32_t pc = 0;
    std::uint32_t address = 0;  // the data address for bus and alignment faults
    std::string detail;         // human-readable; symbolised by the board, not the core
};

// Return address the test API puts in LR when it calls a firmware function: an address in the
// chip's reserved space where no code lives. Callers set a breakpoint on it; a core must be able
// to stop there (a breakpoint is checked before the instruction is fetched).
inline constexpr std::uint32_t kCallReturnAddress = 0x1FFFFF00;

class Cpu : public CoreAccess {
public:
    virtual std::string name() const = 0;
    // Takes the initial SP and the reset vector from flash words 0 and 1; thread mode, MSP,
    // privileged, PRIMASK 0, no exception active.
    virtual void reset() = 0;
    // Executes until the clock reaches `until`, request_stop(), a breakpoint or a fatal fault.
    virtual StopReason run(Cycle until) = 0;
    // Safe to call from a scheduler event, a device access or a signal-free callback; the core
    // returns from run() at the next instruction boundary with StopReason::Requested.
    virtual void request_stop() = 0;
    virtual std::optional<FaultReport> fault() const = 0;
    virtual std::uint64_t instructions_retired() const = 0;
    // Cycles the core has slept (WFI, WFE) waiting for an interrupt, over its life: the clock ran
    // on without an instruction; the busy share is the rest of the cycles.
    virtual std::uint64_t cycles_asleep() const { return 0; }
    // Debugger breakpoints on instruction addresses (the core stops before executing them).
    virtual void add_breakpoint(std::uint32_t addr) = 0;
    virtual void remove_breakpoint(std::uint32_t addr) = 0;

    // Memory at [addr, addr + len) was changed from outside the core (the debugger writing code
    // or constants): a core that keeps decoded or translated code drops what it holds for it.
    virtual void code_changed(std::uint32_t addr, std::uint32_t len) { (void)addr, (void)len; }

    // Executes exactly one instruction (or takes one pending exception's entry, which leaves PC
    // at the handler's first instruction), ignoring a breakpoint on the current PC. Due events
    // run as in run(). nullopt: this core cannot single-step.
    virtual std::optional<StopReason> step() { return std::nullopt; }

    // Data watchpoints on [addr, addr + len): the core returns StopReason::Watchpoint from run()
    // once the instruction that made a matching access has completed (a core may run on to the
    // end of its current basic block; it says so in its notes). Checking costs nothing while no
    // watchpoint is set. False: this core has no data watchpoints.
    virtual bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
        (void)addr, (void)len, (void)kind;
        return false;
    }
    virtual void remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind) {
        (void)addr, (void)len, (void)kind;
    }
    // The access that ended the last run() with StopReason::Watchpoint.
    virtual std::optional<WatchHit> watch_hit() const { return std::nullopt; }

    // The lowest main stack pointer the core has seen since reset (after every instruction that
    // can lower it, or at least at every exception entry and stop), for the board's stack
    // overflow check. 0xFFFFFFFF: this core does not track it.
    virtual std::uint32_t lowest_stack_pointer() const { return 0xFFFFFFFF; }

    // Reports every instruction, exception entry and return to `observer` (nullptr: to none).
    // The core then runs one instruction at a time. False: this core cannot report them.
    virtual bool set_observer(ExecutionObserver* observer) { return observer == nullptr; }
};

}  // namespace vboard
