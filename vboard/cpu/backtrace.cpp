#include "cpu/backtrace.hpp"

#include <array>
#include <cstdio>

namespace vboard::debug {

std::string StackFrame::text() const {
    char pc_text[16];
    std::snprintf(pc_text, sizeof pc_text, "0x%08x", pc);
    std::string s = std::string(pc_text) + " " + function;
    if (line) s += " (" + line->text() + ")";
    if (inlined) s += " [inlined]";
    if (after_exception) s += " [interrupted]";
    return s;
}

namespace {

constexpr std::uint32_t kSp = 13, kLr = 14, kPc = 15;

// The frames at one PC: one per inlined call there, innermost first, then the function that
// holds the code. `lookup` is the address whose source is wanted (before a return address).
void add_frames(std::vector<StackFrame>& out, const DebugInfo& info, std::uint32_t pc, std::uint32_t sp,
                bool after_exception, std::uint32_t lookup) {
    StackFrame f;
    f.pc = pc & ~1u;
    f.sp = sp;
    f.after_exception = after_exception;
    f.line = info.line_for(lookup);
    for (auto& call : info.inlined_calls(lookup)) {
        StackFrame in = f;
        in.inlined = true;
        in.function = std::move(call.function);
        out.push_back(std::move(in));
        f.line = std::move(call.call_site);  // the caller's line is where it made the call
    }
    f.function = info.describe(lookup);
    out.push_back(std::move(f));
}

}  // namespace

std::vector<StackFrame> backtrace(const DebugInfo& info, const CoreAccess& core, const WordReader& read,
                                  std::size_t max_frames) {
    std::array<std::uint32_t, 16> r{};
    for (int i = 0; i <= 12; ++i) r[i] = core.reg(static_cast<Reg>(static_cast<int>(Reg::R0) + i));
    r[kSp] = core.reg(Reg::SP);
    r[kLr] = core.reg(Reg::LR);
    r[kPc] = core.reg(Reg::PC) & ~1u;
    const std::uint32_t psp = core.reg(Reg::PSP);

    std::vector<StackFrame> frames;
    // The first frame and any frame resumed after an exception are at an exact PC; every other
    // PC is a return address, and the call that made it lies just before it.
    bool exact = true;
    bool after_exception = false;
    bool top = true;
    while (frames.size() < max_frames) {
        const std::uint32_t pc = r[kPc];
        const std::uint32_t lookup = exact ? pc : pc - 2;
        add_frames(frames, info, pc, r[kSp], after_exception, lookup);
        std::uint32_t cfa = r[kSp];
        std::uint32_t ret = r[kLr];
        std::array<std::uint32_t, 16> caller = r;
        if (info.function_at(lookup) == nullptr) {
            // No code of the image at the PC: only the first frame can be walked past, as if the
            // call had just been made there (a call through a bad pointer leaves its caller in
            // LR and the stack as it was).
            if (!top) break;
        } else if (const auto rules = info.frame_rules(lookup)) {
            cfa = r[rules->cfa_reg] + static_cast<std::uint32_t>(rules->cfa_offset);
            for (int reg = 0; reg < 16; ++reg) {
                if (!rules->regs[reg].saved) continue;
                std::uint32_t v = 0;
                if (!read(cfa + static_cast<std::uint32_t>(rules->regs[reg].offset), v)) return frames;
                caller[reg] = v;
            }
            ret = caller[rules->return_address_reg];
        } else if (!exact) {
            break;  // without frame information only a leaf at the top can be walked past
        }
        top = false;
        caller[kSp] = cfa;

        if (is_exc_return(ret)) {
            // The caller is what the exception interrupted: its registers are in the frame the
            // core pushed on the stack that EXC_RETURN names.
            std::uint32_t frame = (ret & 0x4u) ? psp : cfa;
            std::uint32_t stacked[8];
            for (int i = 0; i < 8; ++i)
                if (!read(frame + 4u * i, stacked[i])) return frames;
            caller[0] = stacked[0];
            caller[1] = stacked[1];
            caller[2] = stacked[2];
            caller[3] = stacked[3];
            caller[12] = stacked[4];
            caller[kLr] = stacked[5];
            caller[kPc] = stacked[6] & ~1u;
            const bool fp_frame = (ret & 0x10u) == 0;  // 0xFFFFFFEx: the extended frame with s0-s15
            std::uint32_t size = fp_frame ? 0x68 : 0x20;
            if (stacked[7] & (1u << 9)) size += 4;  // the core aligned the stack by one word
            caller[kSp] = frame + size;
            exact = true;
            after_exception = true;
        } else {
            if (ret == 0 || ret == 0xFFFFFFFFu) break;
            caller[kPc] = ret & ~1u;
            exact = false;
            after_exception = false;
        }
        // A frame lower on the stack than its callee's means the stack is not what we think.
        if (caller[kSp] < r[kSp] || (caller[kSp] == r[kSp] && caller[kPc] == r[kPc])) break;
        r = caller;
    }
    return frames;
}

}  // namespace vboard::debug
