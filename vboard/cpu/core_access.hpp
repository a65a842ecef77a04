// Register access that every CPU core offers, so that the shared exception model, the test API
// and the debugger work the same on each core.
#pragma once

#include <cstdint>

namespace vboard {

enum class Reg : std::uint8_t {
    R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
    SP,  // the active stack pointer (MSP or PSP by mode and CONTROL.SPSEL)
    LR,
    PC,
    XPSR,  // APSR, IPSR and EPSR (with the IT bits) combined
    MSP,
    PSP,
    PRIMASK,
    BASEPRI,
    FAULTMASK,
    CONTROL,
    Count
};

class CoreAccess {
public:
    virtual ~CoreAccess() = default;
    virtual std::uint32_t reg(Reg r) const = 0;
    virtual void set_reg(Reg r, std::uint32_t value) = 0;
};

// EXC_RETURN values (basic frame; the 0xFFFFFFEx forms add the floating-point frame).
inline constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
inline constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
inline constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;
inline constexpr bool is_exc_return(std::uint32_t v) { return (v & 0xFFFFFF00u) == 0xFFFFFF00u; }

// Exception numbers of the processor.
namespace exc {
inline constexpr int Reset = 1, Nmi = 2, HardFault = 3, MemManage = 4, BusFault = 5, UsageFault = 6,
                     SVCall = 11, DebugMonitor = 12, PendSV = 14, SysTick = 15, FirstIrq = 16;
inline constexpr int Count = 16 + 139;  // the TM4C123GH6PM's 155 vector table entries
}  // namespace exc

}  // namespace vboard
