/*
 * Turns a core's name into a CPU object through one static table, whose entries pair a name and a
 * help text with a function that builds the core. The list of names, the help text and the lookup
 * walk that table in its order, so an entry added there reaches them without further change.
 */
#include "cpu/cores.hpp"

#include <stdexcept>
#include <string_view>

#include "cpu/m4_core.hpp"
#include "cpu/unicorn_cpu.hpp"

namespace vboard {

const std::vector<CoreKind>& core_kinds() {
    static const std::vector<CoreKind> kinds = {
        {"unicorn", "the Unicorn emulator, to cross-check a run",
         [](Bus& bus, Scheduler& clock, ExceptionModel& exceptions) -> std::unique_ptr<Cpu> {
             return std::make_unique<UnicornCpu>(bus, clock, exceptions);
         }},
        {"m4", "our Cortex-M4 core",
         [](Bus& bus, Scheduler& clock, ExceptionModel& exceptions) -> std::unique_ptr<Cpu> {
             return std::make_unique<M4Core>(bus, clock, exceptions);
         }},
        {"m4-interpreter", "the same core without its translation to host code",
         [](Bus& bus, Scheduler& clock, ExceptionModel& exceptions) -> std::unique_ptr<Cpu> {
             auto core = std::make_unique<M4Core>(bus, clock, exceptions);
             // Translation goes off before the core is handed out, so its first run() already
             // interprets.
             core->set_translation(false);
             return core;
         }},
    };
    return kinds;
}

std::vector<std::string> core_names() {
    std::vector<std::string> names;
    for (const CoreKind& k : core_kinds()) names.emplace_back(k.name);
    return names;
}

std::string describe_cores() {
    const std::vector<CoreKind>& kinds = core_kinds();
    std::string text;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // Three kinds give "a, b or c": i = 1 adds a comma, i = 2 is the last and adds " or ".
        if (i > 0) text += i + 1 == kinds.size() ? " or " : ", ";
        text += std::string(kinds[i].name) + " (" + kinds[i].description;
        // Compared through string_view, as two const char* would compare by address.
        if (std::string_view(kinds[i].name) == kDefaultCore) text += ", the default";
        text += ")";
    }
    return text;
}

std::unique_ptr<Cpu> make_core(const std::string& name, Bus& bus, Scheduler& clock, ExceptionModel& exceptions) {
    for (const CoreKind& k : core_kinds()) {
        if (name == k.name) return k.make(bus, clock, exceptions);
    }
    std::string known;
    for (const CoreKind& k : core_kinds()) known += (known.empty() ? "" : ", ") + std::string(k.name);
    throw std::invalid_argument("unknown core \"" + name + "\" (known: " + known + ")");
}

}  // namespace vboard
