// Hardware faults the board can be told to show, so that the controller's self-tests can be
// seen to find them. Built in code, or parsed from a text form, items separated by ';':
//
//   flash-bit=WHERE:BIT[@T]        flip bit BIT (0-7) of the flash byte at WHERE (from load on,
//                                  or at T)
//   ram-stuck=WHERE:BIT:LEVEL[@T]  bit BIT (0-7) of the SRAM byte at WHERE held at LEVEL (0 or 1)
//                                  from power-on (or from T) on
//   reg-stuck=RN:BIT:LEVEL[/FN]    bit BIT (0-31) of core register RN (r0-r12, lr) held at LEVEL
//                                  while the core executes function FN (default
//                                  selftest_cpu_registers)
//   clock=P%[@T]                   the system clock runs P percent fast (P > 0) or slow (P < 0)
//                                  against the 32.768 kHz crystal of the hibernation module
//   hang=FN[@T]                    the first entry to function FN (at or after T) never returns:
//                                  the core spins there for ever, interrupts still taken
//
// WHERE is an address (0x... or decimal) or a symbol with an optional +offset. T is in seconds
// ("12.5", "12.5s") or milliseconds ("1500ms"). Example: --fault 'ram-stuck=0x20001000:3:1'.
//
// What the injection can and cannot do:
//   - A stuck SRAM bit holds after every store the core makes to its word (the board watches the
//     word); stores by exception stacking and by the debugger are not held.
//   - A stuck register bit is held after each instruction while the core is inside FN (the board
//     steps the core there); outside FN the register is not affected, so the run stays usable.
//   - A hang leaves the stacked state as it is: a hung handler keeps lower and equal priorities
//     off for ever, a hung main loop step leaves the interrupts running.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace vboard {

enum class InjectedFaultKind : std::uint8_t { FlashBit, RamStuck, RegisterStuck, Clock, Hang };

struct InjectedFault {
    InjectedFaultKind kind = InjectedFaultKind::FlashBit;
    Cycle at = 0;             // from this cycle on; 0: from power-on
    std::string where;        // address text, symbol[+offset] or function name
    int bit = 0;
    int level = 0;            // the stuck level
    int reg = 0;              // RegisterStuck: 0-12, 14 for lr
    std::int64_t ppm = 0;     // Clock: parts per million fast (> 0) or slow (< 0)
};

struct InjectedFaultPlan {
    std::vector<InjectedFault> faults;
    bool empty() const { return faults.empty(); }
    void merge(const InjectedFaultPlan& other) { faults.insert(faults.end(), other.faults.begin(), other.faults.end()); }
};

struct InjectedFaultParseResult {
    std::optional<InjectedFaultPlan> plan;
    std::string error;
};

// Parses the text form above. Never throws; bad input gives a message naming the item.
InjectedFaultParseResult parse_injected_faults(std::string_view text);

// One line that says what a fault does, for the event log and the debugger.
std::string describe(const InjectedFault& f);

}  // namespace vboard
