// Fault reports name the source line and the calls that led there, across an exception entry,
// read from the image's own debug information.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "board/stack_watch.hpp"
#include "board/sudora_board.hpp"
#include "cpu/debug_info.hpp"
#include "debug/debug_tools.hpp"
#include "board_images.hpp"

namespace {

using sudora_test::full_path::kProbe;

int line_of(const std::string& file, const std::string& marker) {
    std::ifstream in(file);
    std::string l;
    for (int n = 1; std::getline(in, l); ++n)
        if (l.find(marker) != std::string::npos) return n;
    return 0;
}

TEST(FaultReport, NamesSourceLineAndBacktraceThroughTheInterrupt) {
    if (!std::filesystem::exists(kProbe)) GTEST_SKIP() << "test image not built: " << kProbe;
    vboard::SudoraBoard board;
    board.load_elf(kProbe);
    EXPECT_EQ(board.run_for_seconds(0.01), vboard::StopReason::Fault);
    ASSERT_TRUE(board.fault());
    const auto& f = *board.fault();
    EXPECT_EQ(f.report.kind, vboard::FaultKind::BusFault);

    // file:line of the faulting store, and that line is the marked one.
    const auto colon = f.source.rfind(':');
    ASSERT_NE(colon, std::string::npos) << f.source;
    const std::string file = f.source.substr(0, colon);
    EXPECT_NE(file.find("debug_probe/main.cpp"), std::string::npos);
    EXPECT_EQ(std::stoi(f.source.substr(colon + 1)), line_of(file, "probe: faulting store"));
    EXPECT_NE(f.summary().find(f.source), std::string::npos);

    // Innermost first: the store, its two callers (a C++ one, demangled), the handler, then
    // main where the tick came in, inside the register write inlined there.
    ASSERT_GE(f.backtrace.size(), 6u);
    const std::vector<std::string> expected = {"probe_store_nowhere+",        "probe::relay(unsigned long)+",
                                               "probe_fault_chain+",          "ProbeTick_Handler+",
                                               "tm4c::reg_write(unsigned long, unsigned long) (", "main+"};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(f.backtrace[i].find(" " + expected[i]), std::string::npos) << i << ": " << f.backtrace[i];
    EXPECT_EQ(f.backtrace[3].find("[interrupted]"), std::string::npos);
    EXPECT_NE(f.backtrace[4].find("[inlined] [interrupted]"), std::string::npos) << f.backtrace[4];
    EXPECT_NE(f.backtrace[4].find("tm4c123gh6pm_regs.hpp:"), std::string::npos) << f.backtrace[4];
    EXPECT_EQ(f.backtrace[5].find("[inlined]"), std::string::npos) << f.backtrace[5];
    EXPECT_NE(f.backtrace[5].find("[interrupted]"), std::string::npos) << f.backtrace[5];
    // Each caller's line is its call: main's is the register write it inlined.
    const std::pair<std::size_t, const char*> calls[] = {
        {1, "probe_store_nowhere(value);"}, {2, "probe::relay(value + 1)"}, {3, "probe_fault_chain(t)"},
        {5, "tm4c::reg_write(tm4c::nvic_pend(0)"}};
    for (const auto& [i, marker] : calls)
        EXPECT_NE(f.backtrace[i].find("main.cpp:" + std::to_string(line_of(file, marker)) + ")"), std::string::npos)
            << i << ": " << f.backtrace[i];

    // The event carries the same, with names as the source spells them.
    const auto events = board.events().of_type("fault");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields.at("source"), f.source);
    EXPECT_EQ(events[0].fields.at("backtrace").size(), f.backtrace.size());
    EXPECT_EQ(events[0].fields.dump().find("_Z"), std::string::npos) << events[0].fields.dump();
    EXPECT_NE(events[0].fields.dump().find("probe::relay(unsigned long)"), std::string::npos);
}

// A jump to where no code is (a call through a bad pointer): the first frame is the bad PC,
// with no source line, and the walk goes on from the caller that LR names.
TEST(FaultReport, ABadPcHasItsCallerFromLr) {
    if (!std::filesystem::exists(kProbe)) GTEST_SKIP() << "test image not built: " << kProbe;
    vboard::SudoraBoard board;
    board.load_elf(kProbe);
    ASSERT_TRUE(board.run_to("probe_fault_chain", vboard::cycles_from_seconds(0.01)));
    // As if the handler had called through a pointer to 0x30000000.
    board.cpu().set_reg(vboard::Reg::PC, 0x30000000);
    EXPECT_EQ(board.run_for(1000), vboard::StopReason::Fault);
    ASSERT_TRUE(board.fault());
    const auto& f = *board.fault();
    EXPECT_TRUE(f.source.empty()) << f.source;
    ASSERT_GE(f.backtrace.size(), 3u) << f.report_text();
    EXPECT_EQ(f.backtrace[0].rfind("0x30000000 0x30000000", 0), 0u) << f.backtrace[0];
    EXPECT_EQ(f.backtrace[0].find('('), std::string::npos) << "no source line: " << f.backtrace[0];
    EXPECT_NE(f.backtrace[1].find(" ProbeTick_Handler+"), std::string::npos) << f.report_text();
    EXPECT_NE(f.report_text().find(" main+"), std::string::npos) << f.report_text();
}

// Where the line table has nothing (the vector table, the sequences of the functions the
// linker dropped, left at address 0), no source line is made up.
TEST(FaultReport, NoSourceLineWhereTheLineTableHasNone) {
    const std::string image = sudora_test::full_path::kSudora;
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "image not built: " << image;
    const auto info = vboard::debug::DebugInfo::open(image);
    ASSERT_TRUE(info);
    for (std::uint32_t a = 0; a < 620; a += 2) EXPECT_FALSE(info->line_for(a)) << a << ": " << info->line_for(a)->text();
    // The code that was kept keeps its lines, all through: every function of ours (one with a
    // line at its start; the C library's have none).
    int ours = 0;
    for (const auto& f : info->functions()) {
        if (f.size == 0 || !info->line_for(f.start)) continue;
        ++ours;
        for (std::uint32_t a = f.start; a < f.start + f.size; a += 2)
            EXPECT_TRUE(info->line_for(a)) << f.name << "+" << a - f.start;
    }
    EXPECT_GT(ours, 20);
}

// The stack overflows (main recurses through its lower end): the end-of-run report says so and
// how far, instead of a high-water mark within the stack.
TEST(FaultReport, AStackOverflowIsWhatTheStackReportSays) {
    if (!std::filesystem::exists(kProbe)) GTEST_SKIP() << "test image not built: " << kProbe;
    vboard::SudoraBoard board;
    board.load_elf(kProbe);
    ASSERT_TRUE(board.run_to("main"));
    board.write_u32("g_fault_at_tick", 0);
    board.write_u32("g_overflow_depth", 30);
    board.run_for_seconds(0.01);
    ASSERT_TRUE(board.stack().overflowed());
    const std::string line = vboard::debug::report_stack(board);
    EXPECT_NE(line.find("stack overflow: the stack went"), std::string::npos) << line;
    EXPECT_EQ(line.find("high-water"), std::string::npos) << line;
    const auto stack = board.events().of_type("stack");
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack[0].fields.at("overflowed"), true);
    EXPECT_GT(stack[0].fields.at("high_water_bytes").get<int>(), 512);
    const auto overflow = board.events().of_type("stack_overflow");
    ASSERT_EQ(overflow.size(), 1u);
    EXPECT_EQ(stack[0].fields.at("high_water_bytes").get<std::uint32_t>(), 512 + overflow[0].fields.at("below_by").get<std::uint32_t>());
}

}  // namespace
