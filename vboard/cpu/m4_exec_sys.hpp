// Executors of the system instructions: MRS, MSR, CPS, the hints (WFI, WFE, SEV), barriers,
// BKPT, SVC and the undefined-instruction trap. Anything that can change which exception may
// run sets `attention` so the run loop re-evaluates at the next boundary.
#pragma once

#include <cstdint>

#include "cpu/m4_machine.hpp"

namespace vboard::m4 {

inline bool privileged(const Machine& m) { return m.handler_mode() || (m.control & 1) == 0; }

// SYSm values of MRS and MSR.
inline std::uint32_t read_special(Machine& m, unsigned sysm) {
    switch (sysm) {
    case 0: case 2: return m.apsr();                         // APSR, EAPSR (EPSR reads as 0)
    case 1: case 3: return m.apsr() | (m.ipsr & 0x1FF);      // IAPSR, XPSR
    case 5: case 7: return m.ipsr & 0x1FF;                   // IPSR, IEPSR
    case 6: return 0;                                        // EPSR
    case 8: return privileged(m) ? m.msp() : 0;
    case 9: return privileged(m) ? m.psp() : 0;
    case 16: return m.primask & 1;
    case 17: case 18: return m.basepri & 0xFF;
    case 19: return m.faultmask & 1;
    case 20: return m.control & 7;
    default: return 0;
    }
}

// mask (x): bit1 writes N,Z,C,V,Q, bit0 writes GE (APSR forms only).
inline void write_special(Machine& m, unsigned sysm, unsigned mask, std::uint32_t v) {
    if (sysm <= 3) {
        m.set_apsr(v, (mask & 2) != 0, (mask & 1) != 0);
        return;
    }
    if (!privileged(m)) return;
    switch (sysm) {
    case 8: m.set_msp(v); break;
    case 9: m.set_psp(v); break;
    case 16: m.primask = v & 1; break;
    case 17: m.basepri = v & 0xFF; break;
    case 18:
        if ((v & 0xFF) != 0 && ((v & 0xFF) < m.basepri || m.basepri == 0)) m.basepri = v & 0xFF;
        break;
    case 19:
        // FAULTMASK can be set only below the priority of hard fault (not in NMI or hard fault).
        if ((v & 1) == 0 || (m.ipsr != 2 && m.ipsr != 3)) m.faultmask = v & 1;
        break;
    case 20: {
        std::uint32_t c = (m.control & ~5u) | (v & 5u);  // nPRIV, FPCA
        if (!m.handler_mode()) c = (c & ~2u) | (v & 2u);  // SPSEL only in thread mode
        m.control = c;
        m.sync_sp();
        break;
    }
    default: break;
    }
    m.poke();
}

inline void ex_mrs(Machine& m, const Op& o) { m.r[o.d] = read_special(m, o.imm); }
inline void ex_msr(Machine& m, const Op& o) { write_special(m, o.imm, o.x, m.r[o.n]); }

// CPS: x bit0 = disable, y bit0 = I (PRIMASK), bit1 = F (FAULTMASK).
inline void ex_cps(Machine& m, const Op& o) {
    if (!privileged(m)) return;
    if (o.y & 1) m.primask = o.x & 1;
    if ((o.y & 2) && (!(o.x & 1) || (m.ipsr != 2 && m.ipsr != 3))) m.faultmask = o.x & 1;
    m.poke();
}

inline void ex_wfi(Machine& m, const Op&) {
    m.wfi = true;
    m.poke();
}
inline void ex_wfe(Machine& m, const Op&) {
    if (m.event_reg) {
        m.event_reg = false;
        return;
    }
    m.wfi = true;
    m.poke();
}
inline void ex_sev(Machine& m, const Op&) { m.event_reg = true; }

inline void ex_bkpt(Machine& m, const Op&) {
    m.bkpt = true;
    m.jump(m.pc);
    m.poke();
}

inline void ex_svc(Machine& m, const Op&) {
    m.svc = true;
    m.poke();
}

inline void ex_undefined(Machine& m, const Op&) {
    m.raise(FaultKind::UndefinedInstruction, m.pc, "undefined instruction");
}

}  // namespace vboard::m4
