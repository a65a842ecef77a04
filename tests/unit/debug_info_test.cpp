// Symbols and source lines read from a built test image's ELF file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>

#include "cpu/debug_info.hpp"

using vboard::debug::DebugInfo;

namespace {

const std::string kProbeElf = std::string(SUDORA_FIRMWARE_DIR) + "/tests/images/debug_probe/debug_probe.elf";

// Line number of the first line of `file` that contains `marker`, 0 if none.
int line_of(const std::string& file, const std::string& marker) {
    std::ifstream in(file);
    std::string l;
    for (int n = 1; std::getline(in, l); ++n)
        if (l.find(marker) != std::string::npos) return n;
    return 0;
}

TEST(DebugInfo, FunctionsAndLinesOfTheProbeImage) {
    std::string err;
    const auto info = DebugInfo::open(kProbeElf, &err);
    if (!info) GTEST_SKIP() << "test image not built: " << err;
    ASSERT_TRUE(info->has_lines());

    const auto start = info->symbol_address("probe_store_nowhere");
    ASSERT_TRUE(start);
    const auto* f = info->function_at(*start + 2);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, "probe_store_nowhere");
    EXPECT_EQ(info->describe(*start + 2), "probe_store_nowhere+0x2");
    EXPECT_EQ(info->describe(*start), "probe_store_nowhere");
    EXPECT_EQ(info->describe(0x1FFFF000), "0x1ffff000");

    // Every instruction of the function belongs to main.cpp; one of them is the marked store.
    bool found_store_line = false;
    std::string source;
    for (std::uint32_t a = f->start; a < f->start + f->size; a += 2) {
        const auto line = info->line_for(a);
        ASSERT_TRUE(line) << std::hex << a;
        EXPECT_NE(line->file.find("debug_probe/main.cpp"), std::string::npos) << line->file;
        source = line->file;
        if (line->line == line_of(line->file, "probe: faulting store")) found_store_line = true;
    }
    EXPECT_GT(line_of(source, "probe: faulting store"), 0);
    EXPECT_TRUE(found_store_line);

    // After its first instruction (push {r7, lr}) the chain's frame is 8 bytes with the return
    // address in the upper word.
    const auto chain = info->symbol_address("probe_fault_chain");
    ASSERT_TRUE(chain);
    const auto rules = info->frame_rules(*chain + 2);
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->cfa_reg, 13);
    EXPECT_EQ(rules->cfa_offset, 8);
    EXPECT_TRUE(rules->regs[14].saved);
    EXPECT_EQ(rules->regs[14].offset, -4);
    EXPECT_EQ(rules->return_address_reg, 14);
}

// One reader: the debug information of an image parsed from bytes in memory (no file to open
// again) has the image's symbols and the file's lines.
TEST(DebugInfo, ComesFromTheImageAlreadyRead) {
    std::ifstream in(kProbeElf, std::ios::binary);
    if (!in) GTEST_SKIP() << "test image not built: " << kProbeElf;
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const vboard::ElfImage image = vboard::ElfImage::parse(bytes, "probe in memory");
    const auto info = DebugInfo::from_image(image);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->has_lines());
    for (const char* name : {"probe_store_nowhere", "ProbeTick_Handler", "g_ticks", "pui32Stack"}) {
        ASSERT_NE(image.find(name), nullptr) << name;
        EXPECT_EQ(info->symbol_address(name), image.find(name)->address) << name;
    }
    EXPECT_TRUE(info->line_for(*info->symbol_address("probe_store_nowhere")));
    EXPECT_TRUE(info->frame_rules(*info->symbol_address("probe_fault_chain") + 2));
}

TEST(DebugInfo, BadFilesAreRefusedWithAReason) {
    std::string err;
    EXPECT_EQ(DebugInfo::open("/nonexistent/image.elf", &err), nullptr);
    EXPECT_NE(err.find("cannot open"), std::string::npos);
    // A host ELF (this test program's own loader path is one) is not an ARM image.
    EXPECT_EQ(DebugInfo::open("/proc/self/exe", &err), nullptr);
    EXPECT_NE(err.find("not an ARM"), std::string::npos);
    const std::string text = testing::TempDir() + "/not_an_elf.txt";
    std::ofstream(text) << "hello";
    EXPECT_EQ(DebugInfo::open(text, &err), nullptr);
    EXPECT_NE(err.find("not an ELF"), std::string::npos);
    std::filesystem::remove(text);
}

}  // namespace
