// C++ symbol names as the source spells them ("tm4c::reg_write(unsigned long, unsigned long)"
// for "_ZN4tm4c9reg_writeEmm"), for reports meant to be read. Lookups by name keep the ELF's
// own (mangled) names.
#pragma once

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string>

namespace vboard {

inline std::string demangled(const std::string& name) {
    if (name.size() < 2 || name[0] != '_' || name[1] != 'Z') return name;  // C names, linker symbols
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && text ? std::string(text.get()) : name;
}

}  // namespace vboard
