// A backtrace of the halted core: the frames of the calls that led to the current PC, found with
// the image's call-frame information, across exception entries (an EXC_RETURN value as a return
// address means the caller is the 8-word frame the core stacked when it took the exception).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cpu/core_access.hpp"
#include "cpu/debug_info.hpp"

namespace vboard::debug {

struct StackFrame {
    std::uint32_t pc = 0;
    std::uint32_t sp = 0;             // the frame's stack pointer on entry to it (its CFA)
    bool after_exception = false;     // this frame was interrupted by the exception of the frame above
    bool inlined = false;             // a function inlined at `pc`: the next frame holds its code
    std::string function;             // "name" or "name+0x1a", or the address; demangled
    std::optional<SourceLine> line;
    std::string text() const;         // one line: "#n pc function (file:line)" without the number
};

// Reads one aligned 32-bit word of target memory; false when nothing is there.
using WordReader = std::function<bool(std::uint32_t addr, std::uint32_t& value)>;

// Walks at most `max_frames` frames from the core's current registers. A PC where no function
// is (a call through a bad pointer) is a frame of its own, and its caller is the one in LR.
// Code inlined at a frame's PC gives a frame for each inlined call, innermost first. Stops where
// unwinding information ends, at a return address of 0 or outside the code, or when the stack
// pointer would not move up (a corrupt stack cannot make it loop).
std::vector<StackFrame> backtrace(const DebugInfo& info, const CoreAccess& core, const WordReader& read,
                                  std::size_t max_frames = 32);

}  // namespace vboard::debug
