/*
 * Turns the bytes of an executable into segments, symbols and mapping marks, writes the segments
 * to the board and answers questions about symbols. Reading a file just gathers its bytes; parsing
 * does the format checks and throws at the first one that fails, so a caller gets a complete image
 * or none. Loading and the lookups then work on that result without changing it. The lookup by
 * address depends on the order that parsing gives the symbols in its last steps, and the text form
 * of an address builds on that lookup.
 */
#include "cpu/elf_image.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/bus.hpp"
#include "cpu/demangle.hpp"

namespace vboard {

namespace {

constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEmArm = 40;
constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint8_t kSttObject = 1, kSttFunc = 2, kSttSection = 3, kSttFile = 4;
constexpr std::uint8_t kStbGlobal = 1, kStbWeak = 2;
constexpr std::size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
constexpr std::uint32_t kMaxSegment = 1u << 20;  // far above flash + SRAM: anything bigger is bogus

// Little-endian access to the file with a range test before the bytes are touched. It holds a view
// and a reference, not copies, so the file bytes and the origin string must outlive it.
class Reader {
public:
    Reader(std::span<const std::uint8_t> f, const std::string& origin) : f_(f), origin_(origin) {}
    [[noreturn]] void fail(const std::string& why) const { throw ElfError(origin_ + ": " + why); }
    void need(std::uint64_t off, std::uint64_t n, const char* what) const {
        // Written without off + n, which could wrap for huge values; the first test keeps the
        // subtraction from going below zero. With a 100-byte file, offset 96 and 8 bytes fail
        // because 8 > 4, while offset 100 with 0 bytes passes.
        if (off > f_.size() || n > f_.size() - off)
            fail(std::string(what) + " lies outside the file (offset " + std::to_string(off) + ", " +
                 std::to_string(n) + " bytes, file " + std::to_string(f_.size()) + " bytes)");
    }
    std::uint16_t u16(std::uint64_t off) const {
        need(off, 2, "field");
        return static_cast<std::uint16_t>(f_[off] | (f_[off + 1] << 8));
    }
    std::uint32_t u32(std::uint64_t off) const {
        need(off, 4, "field");
        // Bytes are widened to unsigned before the shift: as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit. The bytes 78 56 34 12 give 0x12345678.
        return static_cast<std::uint32_t>(f_[off]) | (static_cast<std::uint32_t>(f_[off + 1]) << 8) |
               (static_cast<std::uint32_t>(f_[off + 2]) << 16) | (static_cast<std::uint32_t>(f_[off + 3]) << 24);
    }
    std::span<const std::uint8_t> bytes(std::uint64_t off, std::uint64_t n, const char* what) const {
        need(off, n, what);
        return f_.subspan(off, n);
    }
    std::size_t size() const { return f_.size(); }

private:
    std::span<const std::uint8_t> f_;
    const std::string& origin_;
};

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// The whole range must lie in one of the two memories. The sum is done in 64 bits so that a large
// n cannot wrap round and seem to fit.
bool fits_memory(std::uint32_t addr, std::uint64_t n) {
    const auto inside = [&](std::uint32_t base, std::uint32_t size) {
        return addr >= base && static_cast<std::uint64_t>(addr) - base + n <= size;
    };
    return inside(kFlashBase, kFlashSize) || inside(kSramBase, kSramSize);
}

}  // namespace

ElfImage ElfImage::parse(std::span<const std::uint8_t> file, const std::string& origin) {
    Reader r(file, origin);
    // Must come first: the magic and the bytes at 4 and 5 are read straight from the span, without
    // the Reader's range test.
    if (file.size() < kEhdrSize)
        r.fail("not an ELF file: too short for an ELF header (" + std::to_string(file.size()) + " bytes)");
    // The literal is split so that the hex escape ends after 7F; joined, the E would be taken as
    // another hex digit.
    if (std::memcmp(file.data(), "\x7F" "ELF", 4) != 0) r.fail("not an ELF file");
    // The machine sits at the same place in 32- and 64-bit headers: a host program is told
    // apart as not ARM, before its class.
    if (file[5] != 1) r.fail("not a little-endian ELF file");
    if (r.u16(18) != kEmArm) r.fail("not an ARM image (machine " + std::to_string(r.u16(18)) + ")");
    if (file[4] != 1) r.fail("not a 32-bit ELF file");
    if (r.u16(16) != kEtExec) r.fail("not an executable (ELF type " + std::to_string(r.u16(16)) + ")");

    ElfImage img;
    img.origin_ = origin;
    img.entry_ = r.u32(24);
    const std::uint32_t phoff = r.u32(28), shoff = r.u32(32);
    const std::uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);

    if (phnum == 0) r.fail("no program headers");
    if (phentsize != kPhdrSize) r.fail("unexpected program header size " + std::to_string(phentsize));
    // Checks the table as a whole, so the header reads in the loop stay in range.
    r.need(phoff, std::uint64_t(phnum) * kPhdrSize, "program header table");
    for (std::uint16_t i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + std::uint64_t(i) * kPhdrSize;
        if (r.u32(ph) != kPtLoad) continue;
        const std::uint32_t off = r.u32(ph + 4), vaddr = r.u32(ph + 8), paddr = r.u32(ph + 12);
        const std::uint32_t filesz = r.u32(ph + 16), memsz = r.u32(ph + 20);
        const std::string what = "segment " + std::to_string(i);
        if (filesz > memsz) r.fail(what + " has a file size above its memory size");
        // The limit also bounds the copy of the file bytes below, since filesz is at most memsz
        // here.
        if (memsz > kMaxSegment) r.fail(what + " is " + std::to_string(memsz) + " bytes, larger than the chip's memory");
        // An empty segment is dropped before its addresses are tested, so they may hold anything.
        if (memsz == 0) continue;
        // The load address has to hold the file bytes alone, the run address the full memory size.
        // Data with 16 bytes in the file and 64 in memory needs 16 bytes of room where it loads
        // and 64 where it runs.
        if (filesz > 0 && !fits_memory(paddr, filesz))
            r.fail(what + " (" + std::to_string(filesz) + " bytes at " + hex(paddr) + ") lies outside flash and SRAM");
        if (!fits_memory(vaddr, memsz))
            r.fail(what + " (" + std::to_string(memsz) + " bytes at " + hex(vaddr) + ") lies outside flash and SRAM");
        ElfSegment seg;
        seg.load_address = paddr;
        seg.run_address = vaddr;
        seg.mem_size = memsz;
        const auto b = r.bytes(off, filesz, (what + " data").c_str());
        seg.bytes.assign(b.begin(), b.end());
        img.segments_.push_back(std::move(seg));
    }
    // Also reached when loadable headers exist but all have a memory size of 0.
    if (img.segments_.empty()) r.fail("no loadable segment");

    // Symbols are optional (a stripped image still runs); when present they must be sound.
    if (shnum != 0 && shoff != 0) {
        if (shentsize != kShdrSize) r.fail("unexpected section header size " + std::to_string(shentsize));
        r.need(shoff, std::uint64_t(shnum) * kShdrSize, "section header table");
        for (std::uint16_t i = 0; i < shnum; ++i) {
            const std::uint64_t sh = shoff + std::uint64_t(i) * kShdrSize;
            if (r.u32(sh + 4) != kShtSymtab) continue;
            const std::uint32_t sym_off = r.u32(sh + 16), sym_size = r.u32(sh + 20), link = r.u32(sh + 24);
            const std::uint32_t entsize = r.u32(sh + 36);
            if (entsize != kSymSize) r.fail("unexpected symbol size " + std::to_string(entsize));
            // With link below shnum, the string table's header lies inside the table checked
            // above.
            if (link >= shnum) r.fail("symbol table names a string table that does not exist");
            const std::uint64_t strsh = shoff + std::uint64_t(link) * kShdrSize;
            const auto strtab = r.bytes(r.u32(strsh + 16), r.u32(strsh + 20), "string table");
            r.need(sym_off, sym_size, "symbol table");
            // A last entry that is cut short is not read: a 40-byte table gives entries at 0 and
            // 16, and stops because 32 + 16 > 40. The same condition keeps the direct read of
            // file[s + 12] in range.
            for (std::uint64_t s = sym_off; s + kSymSize <= std::uint64_t(sym_off) + sym_size; s += kSymSize) {
                const std::uint32_t name_off = r.u32(s), value = r.u32(s + 4), size = r.u32(s + 8);
                const std::uint8_t info = file[s + 12];
                const std::uint16_t shndx = r.u16(s + 14);
                // One byte holds both: 0x12 is type 2 (function) with binding 1 (global).
                const std::uint8_t type = info & 0xF, bind = info >> 4;
                // Section index 0 marks a symbol that is used but not defined here, so its value
                // is no address.
                if (type == kSttSection || type == kSttFile || name_off == 0 || shndx == 0) continue;
                if (name_off >= strtab.size()) r.fail("symbol name outside the string table");
                const auto* begin = strtab.data() + name_off;
                // The search stops at the end of the string table, so a missing terminator is
                // noticed instead of being read past.
                const auto* end = static_cast<const std::uint8_t*>(std::memchr(begin, 0, strtab.size() - name_off));
                if (end == nullptr) r.fail("unterminated symbol name");
                ElfSymbol sym;
                sym.name.assign(reinterpret_cast<const char*>(begin), reinterpret_cast<const char*>(end));
                // A nonzero offset can still point at a terminator, which gives an empty name.
                if (sym.name.empty()) continue;
                // Names that start with a dollar sign stay out of symbols_. Only the second
                // character is tested, so "$d.3" counts like "$d".
                if (sym.name[0] == '$') {
                    // Mapping symbols ($t, $a code, $d data) say what kind of bytes follow.
                    if (sym.name.size() >= 2 && (sym.name[1] == 't' || sym.name[1] == 'a' || sym.name[1] == 'd'))
                        img.mapping_.push_back({value, sym.name[1] == 'd'});
                    continue;
                }
                sym.kind = type == kSttFunc ? ElfSymbol::Kind::Function
                           : type == kSttObject ? ElfSymbol::Kind::Object
                                                : ElfSymbol::Kind::Other;
                // Bit 0 of a function's value marks Thumb code: 0x101 becomes 0x100. Objects keep
                // the bit, as a byte variable may sit at an odd address.
                sym.address = sym.kind == ElfSymbol::Kind::Function ? (value & ~1u) : value;
                sym.size = size;
                sym.global = bind == kStbGlobal || bind == kStbWeak;
                img.symbols_.push_back(std::move(sym));
            }
        }
    }
    // containing stops at the first symbol above its address and needs this order. The stable sort
    // keeps symbols that share an address in file order, so lookups among them give repeatable
    // results.
    std::stable_sort(img.symbols_.begin(), img.symbols_.end(),
                     [](const ElfSymbol& a, const ElfSymbol& b) { return a.address < b.address; });
    std::sort(img.mapping_.begin(), img.mapping_.end());
    img.file_ = std::make_shared<const std::vector<std::uint8_t>>(file.begin(), file.end());
    return img;
}

ElfImage ElfImage::read_file(const std::string& path) {
    std::error_code ec;
    // With the error code passed in, a missing path does not throw here; it counts as no directory
    // and the open below reports it.
    if (std::filesystem::is_directory(path, ec)) throw ElfError(path + ": is a directory, not an ELF image");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ElfError(path + ": cannot open");
    // The extra parentheses round the first argument keep this from being read as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ElfError(path + ": read error");
    return parse(bytes, path);
}

// Writes in program header order, so where segments overlap the later one wins. A throw leaves the
// segments before it already written.
void ElfImage::load_into(Bus& bus) const {
    for (const auto& seg : segments_) {
        if (!seg.bytes.empty() && !bus.poke(seg.load_address, seg.bytes.data(), seg.bytes.size()))
            throw ElfError("segment at " + hex(seg.load_address) + " does not fit the board's memory");
        // Zero what the file does not hold where the segment runs from its load address.
        if (seg.mem_size > seg.bytes.size() && seg.load_address == seg.run_address) {
            // For 0x10 file bytes and 0x40 memory bytes at 0x20000000, this writes 0x30 zeros from
            // 0x20000010. A segment with different load and run addresses gets nothing written to
            // its run address here.
            std::vector<std::uint8_t> zeros(seg.mem_size - seg.bytes.size(), 0);
            bus.poke(seg.run_address + static_cast<std::uint32_t>(seg.bytes.size()), zeros.data(), zeros.size());
        }
    }
}

const ElfSymbol* ElfImage::find(const std::string& name) const {
    const ElfSymbol* best = nullptr;
    for (const auto& s : symbols_) {
        if (s.name != name) continue;
        // Names can repeat, for example local functions of different source files. The first match
        // stands until a later one is global where it is local, or typed where it is Other;
        // between equals the lowest address stays. The result points into symbols_, so it must not
        // outlive the image.
        if (best == nullptr || (s.global && !best->global) || (s.kind != ElfSymbol::Kind::Other && best->kind == ElfSymbol::Kind::Other))
            best = &s;
    }
    return best;
}

const ElfSymbol* ElfImage::containing(std::uint32_t address) const {
    const ElfSymbol* sized = nullptr;
    const ElfSymbol* nearest_fn = nullptr;
    for (const auto& s : symbols_) {
        if (s.address > address) break;
        if (s.kind == ElfSymbol::Kind::Other) continue;
        // The end is exclusive: 0x100 with size 0x20 covers 0x11F but not 0x120. A later match
        // replaces an earlier one, so of nested ranges the one that starts last wins.
        if (s.size != 0 && address < s.address + s.size) sized = &s;
        if (s.kind == ElfSymbol::Kind::Function) nearest_fn = &s;
    }
    if (sized != nullptr) return sized;
    // The fallback applies only if the nearest function itself has no size; past the end of a
    // sized one the address belongs to nothing. The SRAM limit stops the last such function from
    // claiming every data address.
    if (nearest_fn != nullptr && nearest_fn->size == 0 && address < kSramBase) return nearest_fn;
    return nullptr;
}

std::string ElfImage::describe(std::uint32_t address) const {
    // The same form as the backtraces' (and gdb's): lower-case hex.
    char b[24];
    const ElfSymbol* s = containing(address);
    if (s == nullptr) {
        std::snprintf(b, sizeof b, "0x%08x", address);
        return b;
    }
    // The exact start gets the bare name, without "+0x0"; 0x11A in a main at 0x100 becomes
    // "main+0x1a".
    if (address == s->address) return demangled(s->name);
    std::snprintf(b, sizeof b, "+0x%x", address - s->address);
    return demangled(s->name) + b;
}

}  // namespace vboard
