// The ELF loader: a small image built here byte by byte, its segments and symbols, and a table
// of malformed variants that must each give an ElfError naming the problem. Every truncation
// and every single-byte corruption of the image must end in a result or an ElfError, never in
// anything else.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/bus.hpp"
#include "cpu/elf_image.hpp"

namespace {

using namespace vboard;

// Layout: header, two program headers, 16 bytes of code at 0, an 8-byte data image loaded at
// 0x10 for 0x20000000 (16 bytes in memory), string table, symbol table, three section headers.
class TinyElf {
public:
    // With a 52-byte header and two 32-byte program headers the offsets come to 52, 116, 132 and
    // 140.
    static constexpr std::size_t kPh = 52, kText = kPh + 64, kData = kText + 16, kStr = kData + 8;
    // Symbols name their strings by offset: main is at 1, g_var at 6, __data_load__ at 12 and $t
    // at 26. Changing a string shifts those after it, and the sym() calls must follow.
    static constexpr char kStrings[] = "\0main\0g_var\0__data_load__\0$t\0";
    static constexpr std::size_t kStrSize = sizeof kStrings;  // includes the final NUL
    // Rounds up to a multiple of four: the strings end at 140 + 30 = 170, so the symbols start at
    // 172.
    static constexpr std::size_t kSym = (kStr + kStrSize + 3) & ~std::size_t(3);
    // Four named symbols and entry 0, which ELF reserves as the null symbol.
    static constexpr std::size_t kSymCount = 5;
    static constexpr std::size_t kSh = kSym + 16 * kSymCount;

    // The zero fill supplies every field not written below, the null symbol and section header 0
    // among them. The image is 252 + 120 = 372 bytes long.
    TinyElf() : b(kSh + 3 * 40, 0) {
        // After the magic come 1 for 32-bit, 1 for little-endian and 1 for the ELF version.
        const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
        std::memcpy(b.data(), ident, sizeof ident);
        u16(16, 2);   // executable
        u16(18, 40);  // ARM
        u32(20, 1);
        // Address 8 with the Thumb bit set, the same value as the symbol main.
        u32(24, 0x9);  // entry
        u32(28, kPh);
        u32(32, kSh);
        u16(40, 52);
        u16(42, 32);
        u16(44, 2);
        u16(46, 40);
        u16(48, 3);
        u16(50, 0);
        phdr(0, kText, 0x0, 0x0, 16, 16);
        // Eight bytes in the file but 16 in memory, so the second half is zero-initialised data.
        // The load address 0x10 follows directly on the code.
        phdr(1, kData, 0x20000000, 0x10, 8, 16);
        for (int i = 0; i < 16; ++i) b[kText + i] = static_cast<std::uint8_t>(0xA0 + i);
        for (int i = 0; i < 8; ++i) b[kData + i] = static_cast<std::uint8_t>(0x50 + i);
        std::memcpy(&b[kStr], kStrings, kStrSize);
        // The info byte holds the binding in its high half and the type in its low half: 0x12 is a
        // global function, 0x11 a global object.
        sym(1, 1, 0x9, 4, 0x12, 1);          // main: global function, Thumb bit set
        sym(2, 6, 0x20000000, 4, 0x11, 2);   // g_var: global object
        sym(3, 12, 0x10, 0, 0x10, 0xFFF1);   // __data_load__: absolute, no type
        sym(4, 26, 0x0, 0, 0x00, 1);         // $t: mapping symbol, ignored
        // The link value 2 is the index of the section that holds the symbol names.
        shdr(1, 2, kSym, 16 * kSymCount, 2, 16);  // .symtab, strings in section 2
        shdr(2, 3, kStr, kStrSize, 0, 0);         // .strtab
    }

    // Bytes are placed by shifting, so the image is little-endian on any host. The offset is not
    // checked against the buffer; callers keep it inside.
    void u16(std::size_t off, std::uint16_t v) {
        b[off] = std::uint8_t(v);
        b[off + 1] = std::uint8_t(v >> 8);
    }
    void u32(std::size_t off, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[off + i] = std::uint8_t(v >> (8 * i));
    }
    // Writes a loadable segment (type 1). Flags and alignment stay 0.
    void phdr(int i, std::uint32_t off, std::uint32_t vaddr, std::uint32_t paddr, std::uint32_t filesz,
              std::uint32_t memsz) {
        const std::size_t p = kPh + 32 * i;
        u32(p, 1);
        u32(p + 4, off);
        u32(p + 8, vaddr);
        u32(p + 12, paddr);
        u32(p + 16, filesz);
        u32(p + 20, memsz);
    }
    void sym(int i, std::uint32_t name, std::uint32_t value, std::uint32_t size, std::uint8_t info,
             std::uint16_t shndx) {
        const std::size_t s = kSym + 16 * i;
        u32(s, name);
        u32(s + 4, value);
        u32(s + 8, size);
        b[s + 12] = info;
        u16(s + 14, shndx);
    }
    // Leaves the section's name, flags and address at 0.
    void shdr(int i, std::uint32_t type, std::uint32_t off, std::uint32_t size, std::uint32_t link,
              std::uint32_t entsize) {
        const std::size_t s = kSh + 40 * i;
        u32(s + 4, type);
        u32(s + 16, off);
        u32(s + 20, size);
        u32(s + 24, link);
        u32(s + 36, entsize);
    }

    // Public so that the malformed cases can resize the image or change single bytes.
    std::vector<std::uint8_t> b;
};

TEST(ElfImage, SegmentsAndSymbolsOfAGoodImage) {
    const TinyElf elf;
    const ElfImage img = ElfImage::parse(elf.b, "tiny");
    EXPECT_EQ(img.entry(), 0x9u);
    ASSERT_EQ(img.segments().size(), 2u);
    EXPECT_EQ(img.segments()[1].load_address, 0x10u);
    EXPECT_EQ(img.segments()[1].run_address, 0x20000000u);

    const ElfSymbol* main = img.find("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->address, 0x8u) << "the Thumb bit is not part of the address";
    EXPECT_EQ(main->kind, ElfSymbol::Kind::Function);
    const ElfSymbol* var = img.find("g_var");
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(var->kind, ElfSymbol::Kind::Object);
    EXPECT_EQ(var->size, 4u);
    ASSERT_NE(img.find("__data_load__"), nullptr);
    EXPECT_EQ(img.find("$t"), nullptr);

    EXPECT_EQ(img.describe(0x8), "main");
    EXPECT_EQ(img.describe(0xA), "main+0x2");
    EXPECT_EQ(img.describe(0x20000002), "g_var+0x2");
    // g_var covers 0x20000000 to 0x20000003. This address is one past its end, so it is shown as a
    // plain number.
    EXPECT_EQ(img.describe(0x20000004), "0x20000004");

    Bus bus;
    img.load_into(bus);
    std::uint8_t code[16], data[8];
    ASSERT_TRUE(bus.peek(0, code, 16));
    ASSERT_TRUE(bus.peek(0x10, data, 8));
    EXPECT_EQ(code[0], 0xA0);
    EXPECT_EQ(code[15], 0xAF);
    EXPECT_EQ(data[0], 0x50) << "the data image goes to its load address in flash";
    EXPECT_EQ(data[7], 0x57);
    // Starts as something other than 0, so that the 0 expected below must have come from the bus.
    std::uint8_t ram = 0xEE;
    ASSERT_TRUE(bus.peek(0x20000000, &ram, 1));
    EXPECT_EQ(ram, 0) << "the reset handler copies the data, not the loader";
}

TEST(ElfImage, MalformedImagesAreRejectedWithTheReason) {
    // Each case spoils one thing in a good image. The program header offset 0xFFFFFFF0 checks for
    // overflow: with the 64 bytes of headers added it wraps to 0x30 in 32 bits, which would seem
    // to lie inside the file. The unterminated name has to overwrite two bytes, because the string
    // table ends in an explicit NUL and the literal's own.
    const struct {
        const char* name;
        std::function<void(TinyElf&)> spoil;
        const char* message;
    } cases[] = {
        {"too_short", [](TinyElf& e) { e.b.resize(40); }, "too short"},
        {"bad_magic", [](TinyElf& e) { e.b[1] = 'X'; }, "not an ELF"},
        {"elf64", [](TinyElf& e) { e.b[4] = 2; }, "32-bit"},
        {"big_endian", [](TinyElf& e) { e.b[5] = 2; }, "little-endian"},
        {"relocatable", [](TinyElf& e) { e.u16(16, 1); }, "not an executable"},
        {"x86", [](TinyElf& e) { e.u16(18, 3); }, "not an ARM image"},
        {"no_program_headers", [](TinyElf& e) { e.u16(44, 0); }, "no program headers"},
        {"program_headers_outside", [](TinyElf& e) { e.u32(28, 0xFFFFFFF0); }, "program header table lies outside"},
        {"segment_data_outside", [](TinyElf& e) { e.u32(TinyElf::kPh + 4, 0x7FFFFFFF); }, "segment 0 data lies outside"},
        {"file_size_above_memory_size", [](TinyElf& e) { e.u32(TinyElf::kPh + 16, 32); }, "file size above"},
        {"oversized_segment", [](TinyElf& e) { e.u32(TinyElf::kPh + 32 + 20, 0x40000000); }, "larger than"},
        {"segment_outside_memory", [](TinyElf& e) { e.u32(TinyElf::kPh + 12, 0x60000000); e.u32(TinyElf::kPh + 8, 0x60000000); },
         "outside flash and SRAM"},
        {"segment_runs_past_flash", [](TinyElf& e) { e.u32(TinyElf::kPh + 12, 0x3FFF8); e.u32(TinyElf::kPh + 8, 0x3FFF8); },
         "outside flash and SRAM"},
        {"section_headers_outside", [](TinyElf& e) { e.u16(48, 200); }, "section header table lies outside"},
        {"string_table_missing", [](TinyElf& e) { e.u32(TinyElf::kSh + 40 + 24, 9); }, "string table that does not exist"},
        {"symbol_name_outside", [](TinyElf& e) { e.u32(TinyElf::kSym + 16, 5000); }, "symbol name outside"},
        {"unterminated_name", [](TinyElf& e) { e.b[TinyElf::kStr + TinyElf::kStrSize - 1] = 'x'; e.b[TinyElf::kStr + TinyElf::kStrSize - 2] = 'x'; },
         "unterminated"},
        {"symbol_table_outside", [](TinyElf& e) { e.u32(TinyElf::kSh + 40 + 20, 0x100000); }, "symbol table lies outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new image for every case, so that no damage carries over to the next.
        TinyElf e;
        c.spoil(e);
        try {
            ElfImage::parse(e.b, "spoilt.elf");
            // Reached only when parse() returned normally, which is the failure here.
            ADD_FAILURE() << "accepted";
        } catch (const ElfError& err) {
            EXPECT_NE(std::string(err.what()).find(c.message), std::string::npos) << err.what();
            // rfind with position 0 matches only at the very start, so the file name must be the
            // message's prefix.
            EXPECT_EQ(std::string(err.what()).rfind("spoilt.elf: ", 0), 0u) << "names the file";
        }
    }
}

TEST(ElfImage, EveryTruncationIsAnElfError) {
    const TinyElf full;
    // The section header table ends exactly at the last byte, 252 + 120 = 372, so even a cut of
    // one byte leaves it partly outside.
    for (std::size_t n = 0; n < full.b.size(); ++n) {
        std::vector<std::uint8_t> cut(full.b.begin(), full.b.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(ElfImage::parse(cut), ElfError) << "cut at " << n;
    }
}

TEST(ElfImage, EveryCorruptedByteGivesAnImageOrAnElfError) {
    const TinyElf full;
    int rejected = 0;
    for (std::size_t i = 0; i < full.b.size(); ++i) {
        // Zero, all bits set and only the top bit set. Where the byte already had the value the
        // image is still good and must simply parse.
        for (std::uint8_t v : {std::uint8_t(0x00), std::uint8_t(0xFF), std::uint8_t(0x80)}) {
            std::vector<std::uint8_t> bad = full.b;
            bad[i] = v;
            try {
                const ElfImage img = ElfImage::parse(bad);
                Bus bus;
                img.load_into(bus);  // whatever parses must also load
                for (const auto& s : img.symbols()) (void)img.describe(s.address);
            } catch (const ElfError&) {
                // Only ElfError is caught; any other exception escapes and fails the test.
                ++rejected;
            }
        }
    }
    // Guards against a parser that accepts everything, which the loop alone would let through.
    EXPECT_GT(rejected, 0);
}

TEST(ElfImage, AMissingFileIsAnElfError) {
    EXPECT_THROW(ElfImage::read_file("/nonexistent/image.elf"), ElfError);
}

}  // namespace
