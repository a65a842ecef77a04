#include "cpu/cores.hpp"

#include <stdexcept>

#include "cpu/m4_core.hpp"
#include "cpu/unicorn_cpu.hpp"

namespace vboard {

const std::vector<CoreKind>& core_kinds() {
    static const std::vector<CoreKind> kinds = {
        {"unicorn", "the Unicorn emulator, to cross-check a run"},
        {"m4", "our Cortex-M4 core (the default)"},
        {"m4-interpreter", "the same core without its translation to host code"},
    };
    return kinds;
}

std::vector<std::string> core_names() {
    std::vector<std::string> names;
    for (const CoreKind& k : core_kinds()) names.emplace_back(k.name);
    return names;
}

std::unique_ptr<Cpu> make_core(const std::string& name, Bus& bus, Scheduler& clock, ExceptionModel& exceptions) {
    if (name == "unicorn") return std::make_unique<UnicornCpu>(bus, clock, exceptions);
    if (name == "m4") return std::make_unique<M4Core>(bus, clock, exceptions);
    if (name == "m4-interpreter") {
        auto core = std::make_unique<M4Core>(bus, clock, exceptions);
        core->set_translation(false);
        return core;
    }
    std::string known;
    for (const CoreKind& k : core_kinds()) known += (known.empty() ? "" : ", ") + std::string(k.name);
    throw std::invalid_argument("unknown core \"" + name + "\" (known: " + known + ")");
}

}  // namespace vboard
