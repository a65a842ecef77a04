// Register access that every CPU core offers, so that the shared exception model, the test API
// and the debugger work the same on each core.
#pragma once

#include <cstdint>

#include "armv7m/exception_numbers.hpp"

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

}  // namespace vboard
