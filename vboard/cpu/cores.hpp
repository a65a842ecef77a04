// The CPU cores a board can run, by name: the one list that the board, the program's --core
// option and the tests' parameters take their names from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "core/clock.hpp"
#include "cpu/cpu.hpp"
#include "cpu/exception_model.hpp"

namespace vboard {

struct CoreKind {
    const char* name;
    const char* description;  // one line, for the program's help
};

// Every core: "unicorn" (the reference emulator), "m4" (our core, translating hot code to host
// code; the default) and "m4-interpreter" (the same core decoding every instruction, to
// cross-check a suspicious run).
const std::vector<CoreKind>& core_kinds();
std::vector<std::string> core_names();

// The core by name; throws std::invalid_argument for an unknown name (the message lists them).
std::unique_ptr<Cpu> make_core(const std::string& name, Bus& bus, Scheduler& clock, ExceptionModel& exceptions);

}  // namespace vboard
