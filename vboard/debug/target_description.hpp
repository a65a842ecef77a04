// The register set the GDB server presents: the M-profile core registers in GDB's numbering,
// then the stack pointers and the special registers, and the XML target description that tells
// gdb-multiarch so (served through qXfer:features:read:target.xml).
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "cpu/core_access.hpp"

namespace vboard::gdb {

// GDB register number n is kRegisterOrder[n]; the g packet sends them in this order.
inline constexpr std::array<Reg, 23> kRegisterOrder = {
    Reg::R0,  Reg::R1,  Reg::R2,  Reg::R3,      Reg::R4,     Reg::R5,        Reg::R6,     Reg::R7,
    Reg::R8,  Reg::R9,  Reg::R10, Reg::R11,     Reg::R12,    Reg::SP,        Reg::LR,     Reg::PC,
    Reg::XPSR, Reg::MSP, Reg::PSP, Reg::PRIMASK, Reg::BASEPRI, Reg::FAULTMASK, Reg::CONTROL,
};

inline std::optional<Reg> register_for_number(std::size_t n) {
    if (n >= kRegisterOrder.size()) return std::nullopt;
    return kRegisterOrder[n];
}

std::string_view target_xml();

}  // namespace vboard::gdb
