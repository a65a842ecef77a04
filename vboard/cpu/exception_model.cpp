/*
 * Moves a core between thread mode and exception handlers, using CoreAccess for registers, the bus
 * for the stack frame and the NVIC model for pending and active state. raise_fault,
 * raise_synchronous and set_pending only mark an exception as pending; exception_to_take picks one
 * later, and enter makes the switch. enter leaves a return value in LR, which exit decodes to find
 * the mode and stack to restore, unless another pending exception can take over the same frame.
 * Both give a cycle count, or -1 after storing a report that last_fault hands out until
 * clear_fault.
 */
#include "cpu/exception_model.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "armv7m/nvic.hpp"

namespace vboard {

namespace {
constexpr std::uint32_t kIpsrMask = 0x1FF;
constexpr std::uint32_t kAlignBit = 1u << 9;       // stacked xPSR: the frame was realigned
constexpr std::uint32_t kThumbBit = 1u << 24;
constexpr std::uint32_t kItBits = 0x0600FC00;      // EPSR IT/ICI fields
constexpr std::uint32_t kSpsel = 1u << 1;          // CONTROL: thread mode uses PSP
constexpr std::uint32_t kFpca = 1u << 2;           // CONTROL: floating-point context active
constexpr int kEntryCycles = 12;
constexpr int kReturnCycles = 10;
constexpr int kTailChainCycles = 6;

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}
}  // namespace

ExceptionModel::ExceptionModel(Nvic& nvic, Bus& bus, Scheduler& clock) : nvic_(nvic), bus_(bus), clock_(clock) {}


// Starts at the NVIC's running priority and lets each mask only lower the number, so the most
// restrictive one wins.
int ExceptionModel::execution_priority(const CoreAccess& core) const {
    int p = nvic_.running_priority();
    // Zero means BASEPRI masks nothing. Otherwise only its top three bits count: 0x45 acts as
    // 0x40.
    const std::uint32_t basepri = core.reg(Reg::BASEPRI) & 0xFF;
    if (basepri != 0) p = std::min(p, nvic_.group_of(static_cast<int>(basepri & 0xE0)));
    // Priority 0 holds back the configurable exceptions, while hard fault (-1) and NMI (-2) still
    // get through.
    if (core.reg(Reg::PRIMASK) & 1u) p = std::min(p, 0);
    // At -1 a hard fault is no longer strictly more urgent, but NMI still is.
    if (core.reg(Reg::FAULTMASK) & 1u) p = std::min(p, -1);
    return p;
}

int ExceptionModel::exception_to_take(const CoreAccess& core) const {
    const int n = nvic_.highest_pending();
    if (n == 0) return 0;
    return nvic_.group_priority(n) < execution_priority(core) ? n : 0;
}

void ExceptionModel::set_pending(int number) { nvic_.set_pending(number); }

// Keeps only the latest report. The -1 cannot be mistaken for a cycle count, so enter and exit
// return it directly.
int ExceptionModel::fail(FaultKind kind, std::uint32_t pc, std::uint32_t address, std::string detail) {
    fault_ = FaultReport{kind, clock_.now(), pc, address, std::move(detail)};
    has_fault_ = true;
    return -1;
}

// Callers test trace_ first, because calling an empty std::function throws. They also call after
// the NVIC update, so the depth is the one after the event. Fixed negative priorities pass
// unchanged; a raw 0x60 becomes 3.
void ExceptionModel::trace(ExceptionTrace::Kind kind, int number, std::uint32_t sp, int other) {
    const int raw = nvic_.priority(number);
    trace_(ExceptionTrace{kind, number, clock_.now(), sp, raw < 0 ? raw : raw >> 5, other, nvic_.active_count()});
}

const FaultReport* ExceptionModel::last_fault() const { return has_fault_ ? &fault_ : nullptr; }

// Entries are four bytes each, so exception 15 is read at VTOR + 60. The result means something
// only when ok is true.
std::uint32_t ExceptionModel::vector(int number, bool& ok) {
    std::uint32_t v = 0;
    ok = bus_.read(nvic_.vtor() + 4u * static_cast<std::uint32_t>(number), 4, v) == AccessResult::Ok;
    return v;
}

// Stacks and reads the vector before touching any core register or NVIC state, so a failure leaves
// both as they were, though part of the frame may already be in memory.
int ExceptionModel::enter(CoreAccess& core, int number, std::uint32_t return_address) {
    const std::uint32_t xpsr = core.reg(Reg::XPSR);
    const std::uint32_t control = core.reg(Reg::CONTROL);
    const bool from_handler = (xpsr & kIpsrMask) != 0;
    // A handler is on the main stack whatever SPSEL says, so the bit counts only in thread mode.
    const bool on_psp = !from_handler && (control & kSpsel);
    if (control & kFpca)
        return fail(FaultKind::InvalidState, return_address, 0,
                    "exception entry with an active floating-point context (26-word frame) is not supported");

    const std::uint32_t sp = core.reg(on_psp ? Reg::PSP : Reg::MSP);
    const bool realign = (sp & 4u) != 0;
    // Subtracting 32 keeps bit 2, so clearing it moves the frame down four more bytes when needed.
    // SP 0x20001004 gives 0x20000FE0, and so does 0x20001000; only the stacked align bit tells
    // them apart on return.
    const std::uint32_t frame = (sp - 32u) & ~(realign ? 4u : 0u) & ~3u;
    // Lowest address first; exit relies on this same order.
    const std::uint32_t words[8] = {
        core.reg(Reg::R0), core.reg(Reg::R1), core.reg(Reg::R2), core.reg(Reg::R3), core.reg(Reg::R12),
        core.reg(Reg::LR), return_address & ~1u, (xpsr & ~kAlignBit) | (realign ? kAlignBit : 0u),
    };
    for (int i = 0; i < 8; ++i) {
        if (bus_.write(frame + 4u * i, 4, words[i]) != AccessResult::Ok)
            return fail(FaultKind::BusFault, return_address, frame + 4u * i,
                        "stacking for exception " + std::to_string(number) + " failed at " + hex(frame + 4u * i) +
                            " (stack pointer " + hex(sp) + ")");
    }
    bool ok = false;
    const std::uint32_t handler = vector(number, ok);
    if (!ok)
        return fail(FaultKind::BusFault, return_address, nvic_.vtor() + 4u * number,
                    "vector table entry " + std::to_string(number) + " is not readable");
    if ((handler & 1u) == 0)
        return fail(FaultKind::InvalidState, return_address, handler,
                    "vector table entry " + std::to_string(number) + " holds " + hex(handler) +
                        ", not a Thumb handler address");

    // From here on nothing can fail, and the state changes begin.
    core.set_reg(on_psp ? Reg::PSP : Reg::MSP, frame);
    if (on_psp) core.set_reg(Reg::CONTROL, control & ~kSpsel);  // handlers run on the main stack
    nvic_.activate(number);
    // Records what was interrupted: exit reads bit 3 as thread mode and bit 2 as process stack.
    const std::uint32_t exc_return = from_handler ? kExcReturnHandler : on_psp ? kExcReturnThreadPsp : kExcReturnThreadMsp;
    // The IT bits are cleared so that an interrupted IT block does not make the handler's first
    // instructions conditional. The stacked copy keeps them for the return.
    core.set_reg(Reg::XPSR, (xpsr & ~(kIpsrMask | kItBits | kAlignBit)) | kThumbBit | static_cast<std::uint32_t>(number));
    core.set_reg(Reg::LR, exc_return);
    core.set_reg(Reg::PC, handler & ~1u);
    if (trace_) trace(ExceptionTrace::Kind::Entry, number, frame, static_cast<int>(xpsr & kIpsrMask));
    return kEntryCycles;
}

// The exception being finished comes from IPSR; exc_return only says where to go back to.
int ExceptionModel::exit(CoreAccess& core, std::uint32_t exc_return) {
    const std::uint32_t xpsr = core.reg(Reg::XPSR);
    const int number = static_cast<int>(xpsr & kIpsrMask);
    if (number == 0)
        return fail(FaultKind::InvalidState, exc_return, 0, "exception return " + hex(exc_return) + " in thread mode");
    if (exc_return != kExcReturnHandler && exc_return != kExcReturnThreadMsp && exc_return != kExcReturnThreadPsp)
        return fail(FaultKind::InvalidState, exc_return, 0, "unsupported exception return value " + hex(exc_return));
    if (!nvic_.active(number))
        return fail(FaultKind::InvalidState, exc_return, 0,
                    "return from exception " + std::to_string(number) + ", which is not active");

    // Must come before the checks and the tail-chain test: the active count then covers only the
    // other exceptions, and the finished one no longer holds back a pending one of equal priority.
    nvic_.deactivate(number);
    const bool to_thread = (exc_return & 8u) != 0;
    if (to_thread && nvic_.active_count() != 0)
        return fail(FaultKind::InvalidState, exc_return, 0,
                    "return to thread mode from exception " + std::to_string(number) + " while " +
                        std::to_string(nvic_.active_count()) + " other exception(s) are active");
    if (!to_thread && nvic_.active_count() == 0)
        return fail(FaultKind::InvalidState, exc_return, 0,
                    "return to handler mode from exception " + std::to_string(number) + " with none left active");

    // Tail-chain: a pending exception that may run at the priority we would return to is taken
    // straight away, without unstacking and stacking the same frame again.
    const int next = nvic_.highest_pending();
    if (next != 0) {
        // Priority after the return: what stays active plus the masks (they are not changed by
        // the return).
        const int after = execution_priority(core);
        if (nvic_.group_priority(next) < after) {
            bool ok = false;
            const std::uint32_t handler = vector(next, ok);
            if (!ok || (handler & 1u) == 0)
                return fail(FaultKind::InvalidState, exc_return, handler,
                            "vector table entry " + std::to_string(next) + " holds " + hex(handler) +
                                ", not a Thumb handler address");
            nvic_.activate(next);
            core.set_reg(Reg::XPSR, (xpsr & ~(kIpsrMask | kItBits)) | kThumbBit | static_cast<std::uint32_t>(next));
            // The old frame is still on the stack, so the chained handler gets the same return
            // value and will unstack it for the context first interrupted.
            core.set_reg(Reg::LR, exc_return);
            core.set_reg(Reg::PC, handler & ~1u);
            if (trace_) trace(ExceptionTrace::Kind::TailChain, next, core.reg(Reg::SP), number);
            return kTailChainCycles;
        }
    }

    const bool use_psp = (exc_return & 4u) != 0;
    // The handler must have brought its stack pointer back to where enter left it, or these words
    // are not the frame.
    const std::uint32_t frame = core.reg(use_psp ? Reg::PSP : Reg::MSP);
    std::uint32_t w[8];
    for (int i = 0; i < 8; ++i) {
        if (bus_.read(frame + 4u * i, 4, w[i]) != AccessResult::Ok)
            return fail(FaultKind::BusFault, exc_return, frame + 4u * i,
                        "unstacking from exception " + std::to_string(number) + " failed at " + hex(frame + 4u * i));
    }
    const std::uint32_t stacked_xpsr = w[7];
    const bool stacked_handler = (stacked_xpsr & kIpsrMask) != 0;
    // The stacked IPSR and the return value must agree: zero for thread mode, nonzero for handler
    // mode.
    if (stacked_handler == to_thread)
        return fail(FaultKind::InvalidState, exc_return, w[6],
                    "stacked xPSR " + hex(stacked_xpsr) + " does not match the return value " + hex(exc_return));
    // Undoes the alignment done on entry: frame 0x20000FE0 gives 0x20001000, or 0x20001004 with
    // the align bit set.
    const std::uint32_t sp = (frame + 32u) | ((stacked_xpsr & kAlignBit) ? 4u : 0u);

    core.set_reg(Reg::R0, w[0]);
    core.set_reg(Reg::R1, w[1]);
    core.set_reg(Reg::R2, w[2]);
    core.set_reg(Reg::R3, w[3]);
    core.set_reg(Reg::R12, w[4]);
    core.set_reg(Reg::LR, w[5]);
    core.set_reg(use_psp ? Reg::PSP : Reg::MSP, sp);
    // The mode follows IPSR; the stack selection follows the return value in thread mode.
    core.set_reg(Reg::XPSR, stacked_xpsr & ~kAlignBit);
    // enter cleared SPSEL for the handler, so a thread on the process stack needs it set again. A
    // return to handler mode leaves CONTROL alone.
    if (to_thread) {
        const std::uint32_t control = core.reg(Reg::CONTROL);
        core.set_reg(Reg::CONTROL, use_psp ? (control | kSpsel) : (control & ~kSpsel));
    }
    core.set_reg(Reg::PC, w[6] & ~1u);
    if (trace_) trace(ExceptionTrace::Kind::Return, number, sp, static_cast<int>(stacked_xpsr & kIpsrMask));
    return kReturnCycles;
}

// Changes no core register; the chosen exception is left pending for the core to take.
bool ExceptionModel::raise_fault(const CoreAccess& core, FaultKind kind) {
    int number = exc::HardFault;
    switch (kind) {
        case FaultKind::UndefinedInstruction:
        case FaultKind::InvalidState:
        case FaultKind::Unaligned:
        case FaultKind::DivideByZero: number = exc::UsageFault; break;
        case FaultKind::BusFault: number = exc::BusFault; break;
        default: number = exc::HardFault; break;
    }
    const int current = execution_priority(core);
    // A fault at NMI or hard-fault priority (or with FAULTMASK set) cannot be handled: lockup.
    if (current <= -1) return false;
    // With PRIMASK set in thread mode, current is 0 and no configurable fault is strictly below
    // it, so a bus fault becomes a hard fault. Kinds mapped straight to hard fault skip this and
    // do not set FORCED.
    if (number != exc::HardFault && (!nvic_.enabled(number) || nvic_.group_priority(number) >= current)) {
        nvic_.or_hfsr(1u << 30);  // FORCED: escalated to hard fault
        number = exc::HardFault;
    }
    nvic_.set_pending(number);
    return true;
}

// The instruction cannot wait for its exception, so one that is disabled or not urgent enough to
// run now escalates. An SVC under PRIMASK, for example, ends as a hard fault.
bool ExceptionModel::raise_synchronous(const CoreAccess& core, int number) {
    const int current = execution_priority(core);
    if (nvic_.enabled(number) && nvic_.group_priority(number) < current) {
        nvic_.set_pending(number);
        return true;
    }
    if (current <= -1) return false;
    nvic_.or_hfsr(1u << 30);
    nvic_.set_pending(exc::HardFault);
    return true;
}

}  // namespace vboard
