// The ARMv7-M exception numbers of the TM4C123GH6PM and the EXC_RETURN values: shared by the
// interrupt controller (armv7m/nvic.hpp), the exception model and the cores.
#pragma once

#include <cstdint>

namespace vboard {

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
