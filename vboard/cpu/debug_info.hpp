// What an image's ELF file says for debugging: functions by address (the symbol table that
// ElfImage read), source file and line by address (the DWARF line table), inline scopes, and
// call-frame information (.debug_frame) for unwinding. The DWARF is read with Debian's elfutils
// (libdw) from the bytes of the file that ElfImage read. Every query is const and cheap;
// everything that can be precomputed is, at open().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/elf_image.hpp"

namespace vboard::debug {

struct SourceLine {
    std::string file;  // as the compiler recorded it (usually an absolute path)
    int line = 0;
    std::string text() const { return file + ":" + std::to_string(line); }
};

// A run of instructions [begin, end) that the line table gives to one source line.
struct LineRange {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint32_t file = 0;  // index into DebugInfo::files()
    int line = 0;
};

struct FunctionSymbol {
    std::string name;         // demangled: as the source spells it
    std::uint32_t start = 0;  // Thumb bit cleared
    std::uint32_t size = 0;
    std::string symbol;       // as the symbol table spells it (mangled), what gcov names it too
};

// One inlined call that an address lies in: the function inlined there, and where it was
// called from (in the next inlined call out, or in the function that holds the code).
struct InlinedCall {
    std::string function;  // demangled
    std::optional<SourceLine> call_site;
};

// Where a caller's registers are, as the call-frame information gives it at one address:
// CFA = value of `cfa_reg` + `cfa_offset`, and each saved register at CFA + its offset.
struct FrameRules {
    int cfa_reg = 13;
    std::int32_t cfa_offset = 0;
    // Registers r0-r15: saved at CFA + offset when `saved` is set; otherwise unchanged.
    struct Saved {
        bool saved = false;
        std::int32_t offset = 0;
    };
    Saved regs[16];
    int return_address_reg = 14;
};

class DebugInfo {
public:
    // Reads an ELF file (through ElfImage). nullptr with `error` set to ElfImage's reason when
    // it is missing or malformed; an image without debug sections opens fine and answers only
    // symbol queries.
    static std::unique_ptr<DebugInfo> open(const std::string& path, std::string* error = nullptr);
    // The debug information of an image already read: its symbols, and the DWARF sections of the
    // file bytes it keeps.
    static std::unique_ptr<DebugInfo> from_image(const ElfImage& image);
    ~DebugInfo();
    DebugInfo(const DebugInfo&) = delete;
    DebugInfo& operator=(const DebugInfo&) = delete;

    // The source line of an address; nullopt where the line table has none (the vector table,
    // data, or the sequences of functions the linker dropped, which it leaves at address 0).
    std::optional<SourceLine> line_for(std::uint32_t addr) const;
    // The inlined calls that `addr` lies in, innermost first; empty outside any.
    std::vector<InlinedCall> inlined_calls(std::uint32_t addr) const;
    const FunctionSymbol* function_at(std::uint32_t addr) const;
    // "name+0x12" or "0x000012ab" when no function covers the address.
    std::string describe(std::uint32_t addr) const;
    // Address of a function or object symbol.
    std::optional<std::uint32_t> symbol_address(const std::string& name) const;
    std::optional<FrameRules> frame_rules(std::uint32_t addr) const;
    bool has_lines() const { return !lines_.empty(); }

    // Every address range of the line table with its line, by address (empty ranges left out).
    std::vector<LineRange> line_ranges() const;
    const std::vector<std::string>& files() const { return files_; }
    const std::vector<FunctionSymbol>& functions() const { return functions_; }
    // Whether the bytes at `addr` are data inside code (a literal pool), by the ARM mapping
    // symbols ($d starts data, $t and $a code).
    bool is_data(std::uint32_t addr) const;
    // Where a function is in the source: the file of its last instruction (its own closing
    // code; the first may be inlined from a header), at its first line there.
    std::optional<SourceLine> function_home(const FunctionSymbol& f) const;

private:
    DebugInfo() = default;
    struct LineRow {
        std::uint32_t addr;
        std::uint32_t file;  // index into files_
        int line;
        bool end_sequence;
    };
    struct Handles;
    std::unique_ptr<Handles> h_;
    std::vector<LineRow> lines_;  // sorted by address
    std::vector<std::string> files_;
    std::vector<FunctionSymbol> functions_;  // sorted by start
    std::vector<std::pair<std::string, std::uint32_t>> symbols_;  // every named symbol
    std::vector<std::pair<std::uint32_t, bool>> mapping_;  // address, data follows; by address
};

}  // namespace vboard::debug
