// Fault reports name the source line and the calls that led there, across an exception entry,
// read from the image's own debug information.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "board/board.hpp"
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
    vboard::Board board;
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

    // Innermost first: the store, its caller, the handler, then main where the tick came in.
    ASSERT_GE(f.backtrace.size(), 4u);
    const std::vector<std::string> expected = {"probe_store_nowhere", "probe_fault_chain", "ProbeTick_Handler", "main"};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(f.backtrace[i].find(" " + expected[i] + "+"), std::string::npos) << i << ": " << f.backtrace[i];
    EXPECT_EQ(f.backtrace[2].find("[interrupted]"), std::string::npos);
    EXPECT_NE(f.backtrace[3].find("[interrupted]"), std::string::npos) << f.backtrace[3];
    // The handler's caller line is the call into the chain.
    EXPECT_NE(f.backtrace[1].find("main.cpp:" + std::to_string(line_of(file, "probe_store_nowhere(value + 1)"))),
              std::string::npos) << f.backtrace[1];

    // The event carries the same.
    const auto events = board.events().of_type("fault");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields.at("source"), f.source);
    EXPECT_EQ(events[0].fields.at("backtrace").size(), f.backtrace.size());
}

}  // namespace
