/*
 * Loads functions, symbols, mapping symbols and line rows from an ELF image into tables once, then
 * answers questions about addresses from them. Inlined calls and frame rules are not tabulated:
 * they are asked of libdw on demand, through the handles kept in h_. Loading runs in a fixed
 * order, because the line rows are filtered with function_at(), which needs the functions sorted.
 * An image without debug sections still loads and simply answers less.
 */
#include "cpu/debug_info.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <libelf.h>

#include "cpu/demangle.hpp"

namespace vboard::debug {

namespace {

// A file name of the line table as a path that opens from anywhere: a relative name (a compiler
// run through a cache that rewrites paths writes one) is relative to the unit's build folder.
std::string source_path(const char* name, Dwarf_Die* cu) {
    if (name == nullptr) return "?";
    const std::filesystem::path path(name);
    if (path.is_absolute()) return name;
    Dwarf_Attribute attr;
    // A unit without a build folder yields a null attribute, which libdw passes through as a null
    // string, so the check below covers both cases.
    const char* dir = dwarf_formstring(dwarf_attr(cu, DW_AT_comp_dir, &attr));
    if (dir == nullptr) return name;
    // Folder "/w/build" and name "../src/a.c" give "/w/src/a.c", so one source reached by
    // different relative paths gets one spelling.
    return (std::filesystem::path(dir) / path).lexically_normal().string();
}

}  // namespace

struct DebugInfo::Handles {
    // libdw reads the DWARF sections from the image's bytes through libelf, which may convert
    // them in place: its own copy.
    std::vector<char> bytes;
    Elf* elf = nullptr;
    Dwarf* dwarf = nullptr;
    Dwarf_CFI* cfi = nullptr;  // owned by `dwarf` when it comes from there, else by us
    bool own_cfi = false;
    // Releases users before what they use: the CFI, then the Dwarf, then the Elf. `bytes`, which
    // the Elf reads, is a member and so outlives this body.
    ~Handles() {
        if (own_cfi && cfi != nullptr) dwarf_cfi_end(cfi);
        if (dwarf != nullptr) dwarf_end(dwarf);
        if (elf != nullptr) elf_end(elf);
    }
};

// Defined here because destroying the handles needs the complete Handles type.
DebugInfo::~DebugInfo() = default;

std::unique_ptr<DebugInfo> DebugInfo::open(const std::string& path, std::string* error) {
    try {
        return from_image(ElfImage::read_file(path));
    } catch (const ElfError& e) {
        // Only an ElfError becomes a null result; other exceptions pass to the caller.
        if (error != nullptr) *error = e.what();
        return nullptr;
    }
}

std::unique_ptr<DebugInfo> DebugInfo::from_image(const ElfImage& image) {
    std::unique_ptr<DebugInfo> d(new DebugInfo());
    d->h_ = std::make_unique<Handles>();

    // Symbols: the image's own table.
    for (const ElfSymbol& sym : image.symbols()) {
        // A function keeps both names, demangled for display and raw; symbols_ holds raw names
        // only, so symbol_address() must be asked for the mangled one.
        if (sym.kind == ElfSymbol::Kind::Function) d->functions_.push_back({demangled(sym.name), sym.address, sym.size, sym.name});
        d->symbols_.emplace_back(sym.name, sym.address);
    }
    // function_at() does a binary search by start address, and the line table below already calls
    // it.
    std::sort(d->functions_.begin(), d->functions_.end(),
              [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.start < b.start; });
    for (const ElfMapping& m : image.mapping_symbols()) d->mapping_.emplace_back(m.address, m.data);

    const auto bytes = image.file_bytes();
    // The handles stay null here, which inlined_calls() and frame_rules() check before they use
    // them.
    if (bytes.empty()) return d;  // an image made in memory: symbols only
    d->h_->bytes.assign(bytes.begin(), bytes.end());
    // libelf requires this call before it will open anything.
    elf_version(EV_CURRENT);
    d->h_->elf = elf_memory(d->h_->bytes.data(), d->h_->bytes.size());
    if (d->h_->elf == nullptr) return d;

    // Line table of every compilation unit.
    d->h_->dwarf = dwarf_begin_elf(d->h_->elf, DWARF_C_READ, nullptr);
    if (d->h_->dwarf != nullptr) {
        std::map<std::string, std::uint32_t> file_index;
        Dwarf_Off off = 0, next = 0;
        std::size_t header = 0;
        // `off` is where the unit's header begins and off + header is its top DIE; the loop ends
        // on any nonzero result, be it the end of the units or an error.
        while (dwarf_nextcu(d->h_->dwarf, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
            Dwarf_Die cu;
            if (dwarf_offdie(d->h_->dwarf, off + header, &cu) != nullptr) {
                Dwarf_Lines* lines = nullptr;
                std::size_t count = 0;
                if (dwarf_getsrclines(&cu, &lines, &count) == 0) {
                    // Rows come a sequence at a time, one per section of code, which begins with
                    // a function. The sequences of the sections that the linker dropped stay, at
                    // their offsets from address 0 (over the vector table): no function begins
                    // where they do.
                    auto live = [&d](std::uint32_t start) {
                        // A start in the middle of a function is rejected too. Without any
                        // function symbols there is nothing to judge by, and every sequence is
                        // kept.
                        const FunctionSymbol* f = d->function_at(start);
                        return d->functions_.empty() || (f != nullptr && f->start == start);
                    };
                    std::vector<LineRow> sequence;
                    for (std::size_t i = 0; i < count; ++i) {
                        Dwarf_Line* l = dwarf_onesrcline(lines, i);
                        Dwarf_Addr a = 0;
                        int lineno = 0;
                        bool end = false;
                        if (l == nullptr || dwarf_lineaddr(l, &a) != 0) continue;
                        dwarf_lineno(l, &lineno);
                        dwarf_lineendsequence(l, &end);
                        const std::string file = source_path(dwarf_linesrc(l, nullptr, nullptr), &cu);
                        // The index is shared by all units, so a header used by many is stored
                        // once and rows can be compared by file number.
                        auto [it, fresh] = file_index.emplace(file, static_cast<std::uint32_t>(d->files_.size()));
                        if (fresh) d->files_.push_back(file);
                        sequence.push_back({static_cast<std::uint32_t>(a), it->second, lineno, end});
                        // Rows wait until their end marker arrives, since a sequence is kept or
                        // dropped as a whole; rows after the last marker are never added.
                        if (!end) continue;
                        if (live(sequence.front().addr))
                            d->lines_.insert(d->lines_.end(), sequence.begin(), sequence.end());
                        sequence.clear();
                    }
                }
            }
            off = next;
        }
        // Sequences are sorted within themselves; sort them all by address, end markers before
        // a row that starts at the same address.
        std::stable_sort(d->lines_.begin(), d->lines_.end(), [](const LineRow& a, const LineRow& b) {
            // true sorts before false, which puts the end marker first. The sort must be stable:
            // rows at one address keep their order in the table, and line_for() takes the last of
            // them.
            return a.addr != b.addr ? a.addr < b.addr : a.end_sequence > b.end_sequence;
        });
        Dwarf_CFI* cfi = dwarf_getcfi(d->h_->dwarf);
        if (cfi != nullptr) d->h_->cfi = cfi;
    }
    // Without a .debug_frame section the rules come from .eh_frame. That CFI does not belong to
    // the Dwarf, so own_cfi has the destructor end it.
    if (d->h_->cfi == nullptr) {
        d->h_->cfi = dwarf_getcfi_elf(d->h_->elf);
        d->h_->own_cfi = d->h_->cfi != nullptr;
    }
    return d;
}

std::optional<SourceLine> DebugInfo::line_for(std::uint32_t addr) const {
    addr &= ~1u;
    // The last row at or before addr; it counts unless it ends its sequence.
    auto it = std::upper_bound(lines_.begin(), lines_.end(), addr,
                               [](std::uint32_t a, const LineRow& r) { return a < r.addr; });
    // The address lies before the first row, or there are no rows at all.
    if (it == lines_.begin()) return std::nullopt;
    --it;
    // Several rows can share the address (a sequence's end then the next start): take the last
    // that is not an end marker.
    if (it->end_sequence) return std::nullopt;
    if (it->line <= 0) return std::nullopt;
    return SourceLine{files_[it->file], it->line};
}

// A row covers the code up to the next row's address. Rows at 0x100, 0x104, 0x104 and an end
// marker at 0x108 give 0x100-0x104 and 0x104-0x108: the first row at 0x104 is empty and is
// skipped.
std::vector<LineRange> DebugInfo::line_ranges() const {
    std::vector<LineRange> out;
    for (std::size_t i = 0; i + 1 < lines_.size(); ++i) {
        const LineRow& r = lines_[i];
        if (r.end_sequence || r.line <= 0 || lines_[i + 1].addr <= r.addr) continue;
        out.push_back({r.addr, lines_[i + 1].addr, r.file, r.line});
    }
    return out;
}

// Takes the file of the function's last usable row as its home, then the lowest line that file has
// within the function. Rows a.c:20, b.h:5 and a.c:24 give a.c:20; the row from b.h does not count.
std::optional<SourceLine> DebugInfo::function_home(const FunctionSymbol& f) const {
    // A symbol of size 0 still gets one halfword, so the range is not empty.
    const std::uint32_t end = f.start + std::max<std::uint32_t>(f.size, 2);
    auto first = std::upper_bound(lines_.begin(), lines_.end(), f.start,
                                  [](std::uint32_t a, const LineRow& r) { return a < r.addr; });
    // The row that covers the start may begin before it. With the start at 0x104 and rows at 0x100
    // and 0x108, the first counts because its successor lies beyond 0x104; a row that ends by
    // 0x104 is filtered out below.
    if (first != lines_.begin()) --first;
    const LineRow* last = nullptr;
    for (auto it = first; it != lines_.end() && it->addr < end; ++it)
        if (!it->end_sequence && it->line > 0 && (it + 1 == lines_.end() || (it + 1)->addr > f.start)) last = &*it;
    if (last == nullptr) return std::nullopt;
    int line = last->line;
    for (auto it = first; it != lines_.end() && it->addr < end; ++it)
        if (!it->end_sequence && it->line > 0 && it->file == last->file && (it + 1 == lines_.end() || (it + 1)->addr > f.start))
            line = std::min(line, it->line);
    return SourceLine{files_[last->file], line};
}

bool DebugInfo::is_data(std::uint32_t addr) const {
    // Pairing with true, the larger flag, makes a mapping symbol exactly at addr count as at or
    // before it, whichever kind it is. The search relies on mapping_ being in address order.
    auto it = std::upper_bound(mapping_.begin(), mapping_.end(), std::pair{addr, true});
    if (it == mapping_.begin()) return false;
    return std::prev(it)->second;
}

std::vector<InlinedCall> DebugInfo::inlined_calls(std::uint32_t addr) const {
    std::vector<InlinedCall> calls;
    if (h_->dwarf == nullptr) return calls;
    addr &= ~1u;
    Dwarf_Die cu;
    if (dwarf_addrdie(h_->dwarf, addr, &cu) == nullptr) return calls;
    Dwarf_Die* scopes = nullptr;
    const int n = dwarf_getscopes(&cu, addr, &scopes);
    // libdw allocates the scope array with malloc and leaves it to the caller; this frees it on
    // every way out. With no match or an error, n is 0 or -1 and the loop does not run.
    const std::unique_ptr<Dwarf_Die, decltype(&std::free)> own(scopes, &std::free);
    Dwarf_Files* files = nullptr;
    std::size_t file_count = 0;
    // Without the file table the calls are still listed, only without their call sites.
    if (dwarf_getsrcfiles(&cu, &files, &file_count) != 0) files = nullptr;
    for (int i = 0; i < n; ++i) {
        Dwarf_Die* s = &scopes[i];
        if (dwarf_tag(s) != DW_TAG_inlined_subroutine) continue;
        Dwarf_Attribute attr;
        const char* name = nullptr;
        // An inlined instance usually has no name of its own, so the lookup follows its origin to
        // the function it was made from. The linkage name goes first, as demangling it gives the
        // full signature.
        if (dwarf_attr_integrate(s, DW_AT_linkage_name, &attr) != nullptr) name = dwarf_formstring(&attr);
        if (name == nullptr && dwarf_attr_integrate(s, DW_AT_name, &attr) != nullptr) name = dwarf_formstring(&attr);
        InlinedCall call{name != nullptr ? demangled(name) : std::string("?"), std::nullopt};
        Dwarf_Word file = 0, line = 0;
        if (files != nullptr && dwarf_formudata(dwarf_attr(s, DW_AT_call_file, &attr), &file) == 0 &&
            dwarf_formudata(dwarf_attr(s, DW_AT_call_line, &attr), &line) == 0 && line > 0) {
            if (const char* src = dwarf_filesrc(files, file, nullptr, nullptr))
                call.call_site = SourceLine{source_path(src, &cu), static_cast<int>(line)};
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

// A function covers [start, start + size): with start 0x100 and size 0x20, 0x11F is inside and
// 0x120 is not. One of size 0 matches its start alone. Null tells backtrace() that there is no
// code of the image at that PC. The pointer refers into functions_ and lives as long as this
// object.
const FunctionSymbol* DebugInfo::function_at(std::uint32_t addr) const {
    addr &= ~1u;
    auto it = std::upper_bound(functions_.begin(), functions_.end(), addr,
                               [](std::uint32_t a, const FunctionSymbol& f) { return a < f.start; });
    while (it != functions_.begin()) {
        --it;
        if (addr >= it->start && (addr - it->start < it->size || (it->size == 0 && addr == it->start))) return &*it;
        if (it->start + std::max<std::uint32_t>(it->size, 1) <= addr) break;
    }
    return nullptr;
}

std::string DebugInfo::describe(std::uint32_t addr) const {
    char buf[32];
    if (const FunctionSymbol* f = function_at(addr)) {
        // Bit 0 is dropped as function_at() does: 0x801B in a function at 0x8000 gives "+0x1a".
        const std::uint32_t off = (addr & ~1u) - f->start;
        if (off == 0) return f->name;
        std::snprintf(buf, sizeof buf, "+0x%x", off);
        return f->name + buf;
    }
    std::snprintf(buf, sizeof buf, "0x%08x", addr);
    return buf;
}

// Where several symbols share a name, the first in the image's table wins.
std::optional<std::uint32_t> DebugInfo::symbol_address(const std::string& name) const {
    for (const auto& [n, a] : symbols_)
        if (n == name) return a;
    return std::nullopt;
}

namespace {

// The expressions libdw hands back for CFA and register rules, reduced to the forms GCC emits
// for this target: register + offset for the CFA, CFA + offset for a saved register.
std::optional<std::pair<int, std::int64_t>> reg_plus_offset(const Dwarf_Op* ops, std::size_t n) {
    // The opcode itself carries the register: DW_OP_breg13 with operand 16 is SP + 16. DW_OP_bregx
    // has the register as its first operand and the offset as its second.
    if (n == 1 && ops[0].atom >= DW_OP_breg0 && ops[0].atom <= DW_OP_breg31)
        return std::pair{int(ops[0].atom - DW_OP_breg0), static_cast<std::int64_t>(ops[0].number)};
    if (n == 1 && ops[0].atom == DW_OP_bregx)
        return std::pair{int(ops[0].number), static_cast<std::int64_t>(ops[0].number2)};
    return std::nullopt;
}

std::optional<std::int64_t> cfa_plus_offset(const Dwarf_Op* ops, std::size_t n) {
    if (n == 0 || ops[0].atom != DW_OP_call_frame_cfa) return std::nullopt;
    std::int64_t off = 0;
    std::size_t i = 1;
    if (i < n && ops[i].atom == DW_OP_plus_uconst) {
        // The operand is an unsigned 64-bit number, so an offset of -4 arrives wrapped and the
        // cast restores it.
        off = static_cast<std::int64_t>(ops[i].number);
        ++i;
    } else if (i + 1 < n && (ops[i].atom == DW_OP_consts || ops[i].atom == DW_OP_constu) && ops[i + 1].atom == DW_OP_plus) {
        off = static_cast<std::int64_t>(ops[i].number);
        i += 2;
    }
    if (i != n) return std::nullopt;  // a value rule or something more: not supported
    return off;
}

}  // namespace

// Says how to find the caller's registers from those at addr. With SP 0x20001000 and a CFA of SP +
// 16, the CFA is 0x20001010, and a register saved at offset -4 is read from 0x2000100C. No result
// means no usable CFA rule, and backtrace() then goes on only from an exact PC.
std::optional<FrameRules> DebugInfo::frame_rules(std::uint32_t addr) const {
    if (h_->cfi == nullptr) return std::nullopt;
    Dwarf_Frame* frame = nullptr;
    if (dwarf_cfi_addrframe(h_->cfi, addr & ~1u, &frame) != 0 || frame == nullptr) return std::nullopt;
    FrameRules r;
    Dwarf_Op* ops = nullptr;
    std::size_t n = 0;
    bool ok = dwarf_frame_cfa(frame, &ops, &n) == 0;
    const auto cfa = ok ? reg_plus_offset(ops, n) : std::nullopt;
    // backtrace() uses the number as an index into its 16 core registers.
    if (!cfa || cfa->first > 15) ok = false;
    if (ok) {
        r.cfa_reg = cfa->first;
        r.cfa_offset = static_cast<std::int32_t>(cfa->second);
        Dwarf_Addr start = 0, end = 0;
        bool signal = false;
        const int ra = dwarf_frame_info(frame, &start, &end, &signal);
        if (ra >= 0 && ra < 16) r.return_address_reg = ra;
        for (int reg = 0; reg < 16 && ok; ++reg) {
            // `rops` may point into this buffer, so it is read before the next register reuses it.
            Dwarf_Op mem[3];
            Dwarf_Op* rops = nullptr;
            std::size_t rn = 0;
            if (dwarf_frame_register(frame, reg, mem, &rops, &rn) != 0) continue;
            if (rn == 0) continue;  // same value or undefined: the register is not saved
            const auto off = cfa_plus_offset(rops, rn);
            // A rule of another form leaves the register marked as not saved, and backtrace()
            // carries the callee's value over.
            if (!off) continue;
            r.regs[reg] = {true, static_cast<std::int32_t>(*off)};
        }
    }
    // The frame is ours to free, and the expressions may point into it, so their values are copied
    // into `r` first and the loop has no early return.
    std::free(frame);
    if (!ok) return std::nullopt;
    return r;
}

}  // namespace vboard::debug
