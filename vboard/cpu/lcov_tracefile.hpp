// Writes a run's coverage as an lcov tracefile (the format of lcov's .info files, which lcov
// merges and genhtml reports), from the image's line table: every line that has instructions,
// with the executions of its most executed instruction; every function, with the executions of
// its first instruction (by its symbol's name, mangled as gcov names it: genhtml --demangle-cpp
// shows it demangled); for every conditional branch and IT instruction, its two ways
// (branch 0 taken or the IT's first instruction executed, branch 1 the other way), '-' when the
// instruction itself never ran.
//
// Only source files that exist on this machine outside /usr are written (the image's own code,
// not the C library's or the compiler's headers). Machine-code branches are numbered from
// kLcovBranchBlockBase on their line, so that merging with a host build's gcov branches on the
// same line adds them side by side instead of into each other.
#pragma once

#include <ostream>
#include <string>

#include "cpu/coverage_recorder.hpp"
#include "cpu/debug_info.hpp"

namespace vboard::debug {

inline constexpr unsigned kLcovBranchBlockBase = 100000;

// `test_name` goes on the TN: line (letters, digits and '_' are kept, the rest become '_').
void write_lcov(std::ostream& out, const CoverageRecorder& coverage, const DebugInfo& info,
                const std::string& test_name);

}  // namespace vboard::debug
