// The CPU cores a board can run, by name: the one list that the board, the program's --core
// option (its check and its help) and the tests' parameters take their names from. A new core
// is one entry in core_kinds().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/cpu.hpp"
#include "cpu/exception_model.hpp"

namespace vboard {

// The core a board runs unless told otherwise: our own.
inline constexpr const char* kDefaultCore = "m4";

struct CoreKind {
    const char* name;
    const char* description;  // a few words, for the program's help
    std::unique_ptr<Cpu> (*make)(Bus& bus, Scheduler& clock, ExceptionModel& exceptions);
};

// Every core: "unicorn" (the reference emulator), "m4" (our core, translating hot code to host
// code; the default) and "m4-interpreter" (the same core decoding every instruction, to
// cross-check a suspicious run).
const std::vector<CoreKind>& core_kinds();
std::vector<std::string> core_names();

// The cores for a help text, in the list's order, the default marked:
// "unicorn (the Unicorn emulator, ...), m4 (our Cortex-M4 core, the default) or m4-interpreter (...)".
std::string describe_cores();

// The core by name; throws std::invalid_argument for an unknown name (the message lists them).
std::unique_ptr<Cpu> make_core(const std::string& name, Bus& bus, Scheduler& clock, ExceptionModel& exceptions);

}  // namespace vboard
