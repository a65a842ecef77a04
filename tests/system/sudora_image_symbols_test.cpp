// What the controller's image links in, read with the toolchain's nm: no floating-point routine
// of the run-time library (software double or single precision), since the controller counts in
// integers and the core has no double-precision unit.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board_images.hpp"
#include "../support/program_run.hpp"

namespace {

using vboard::testing::run_command;

std::vector<std::string> defined_symbols(const std::string& elf) {
    const std::string out = run_command(std::string(SUDORA_ARM_NM) + " --defined-only '" + elf + "'");
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string address, kind, name;
    while (lines >> address >> kind >> name) names.push_back(name);
    return names;
}

// The run-time library's floating-point entry points: the ARM EABI names (__aeabi_dadd,
// __aeabi_fmul, __aeabi_d2iz, ...) and the GCC ones behind them (__adddf3, __eqdf2, __floatsidf,
// __fixdfsi, __aeabi_i2d, ...).
const std::regex kFloatRoutine(R"(^__aeabi_(d|f|[iul]+2[df]|[df]2)|^__.*[sdt]f[0-9]$|^__(float|fix)[a-z]*[sdt]f|^__(extend|trunc)[sdt]f)");

TEST(SudoraImageSymbols, LinksNoFloatingPointRoutine) {
    const std::string elf = sudora_test::full_path::kSudora;
    const std::vector<std::string> names = defined_symbols(elf);
    ASSERT_GT(names.size(), 50u) << "nm read no symbols from " << elf;
    // The pattern finds these names, so an empty result means none is there.
    for (const char* known : {"__aeabi_dmul", "__muldf3", "__eqdf2", "__aeabi_i2d", "__floatsidf", "__aeabi_fadd", "__fixdfsi", "__aeabi_dcmplt"})
        ASSERT_TRUE(std::regex_search(known, kFloatRoutine)) << known;
    for (const char* other : {"__aeabi_uidiv", "__aeabi_idivmod", "__udivsi3", "memcpy", "atoi"})
        ASSERT_FALSE(std::regex_search(other, kFloatRoutine)) << other;
    std::vector<std::string> found;
    for (const std::string& n : names)
        if (std::regex_search(n, kFloatRoutine)) found.push_back(n);
    EXPECT_TRUE(found.empty()) << "first: " << found.front() << " (" << found.size() << " in all)";
}

}  // namespace
