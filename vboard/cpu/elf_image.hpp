// A 32-bit little-endian ARM ELF executable as the board loads it: its PT_LOAD segments and its
// symbol table. Parsing checks every offset and size against the file, so a truncated,
// non-ARM or otherwise malformed file gives an ElfError with a clear message, never a crash.
// The one reader of an image file: the debug information (cpu/debug_info) takes its symbols
// from here and reads the DWARF sections from the file's bytes kept here.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vboard {

class Bus;

class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ElfSymbol {
    enum class Kind : std::uint8_t { Function, Object, Other };
    std::string name;
    std::uint32_t address = 0;  // Thumb bit cleared for functions
    std::uint32_t size = 0;
    Kind kind = Kind::Other;
    bool global = false;
};

// An ARM mapping symbol: code ($t, $a) or data ($d, a literal pool) follows from `address`.
struct ElfMapping {
    std::uint32_t address = 0;
    bool data = false;
    auto operator<=>(const ElfMapping&) const = default;
};

struct ElfSegment {
    std::uint32_t load_address = 0;  // where the bytes go (the data image's place in flash)
    std::uint32_t run_address = 0;   // where the program expects them
    std::uint32_t mem_size = 0;
    std::vector<std::uint8_t> bytes;  // file contents (file size)
};

class ElfImage {
public:
    static ElfImage parse(std::span<const std::uint8_t> file, const std::string& origin = "ELF image");
    static ElfImage read_file(const std::string& path);

    std::uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }
    const std::vector<ElfSymbol>& symbols() const { return symbols_; }
    const std::vector<ElfMapping>& mapping_symbols() const { return mapping_; }  // by address
    // The whole file as read (for the DWARF reader); shared by copies of the image.
    std::span<const std::uint8_t> file_bytes() const {
        return file_ ? std::span<const std::uint8_t>(*file_) : std::span<const std::uint8_t>();
    }
    const std::string& origin() const { return origin_; }

    // Copies every segment's bytes to its load address and zeroes the rest of segments that run
    // where they load (bss). Throws ElfError when a segment lies outside flash and SRAM.
    void load_into(Bus& bus) const;

    // By exact name (functions, objects and linker symbols).
    const ElfSymbol* find(const std::string& name) const;
    // The function or object that contains `address` (size-based; for functions without a size,
    // the nearest function below), or nullptr.
    const ElfSymbol* containing(std::uint32_t address) const;
    // "main+0x1a" (C++ names demangled), or the hex address when no symbol contains it.
    std::string describe(std::uint32_t address) const;

private:
    std::uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSymbol> symbols_;
    std::vector<ElfMapping> mapping_;
    std::shared_ptr<const std::vector<std::uint8_t>> file_;
    std::string origin_;
};

}  // namespace vboard
