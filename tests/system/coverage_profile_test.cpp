// Coverage and cycle profiles of the cov_probe image, whose hand-written functions take known
// branches in known ways and spend a known number of cycles (tests/images/cov_probe/probe.S):
// the recorders against that code, and the files they write read by lcov, genhtml,
// callgrind_annotate and the flame-graph writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/sudora_board.hpp"
#include "board_images.hpp"
#include "cpu/coverage_recorder.hpp"
#include "debug/cycle_profiler.hpp"
#include "cpu/debug_info.hpp"
#include "cpu/lcov_tracefile.hpp"
#include "parts/operator_terminal.hpp"

// A named namespace: this file shares unity batches with others that have helpers of these names.
namespace coverage_profile_test {

using namespace vboard;
using sudora_test::full_path::kCovProbe;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the probe to its idle loop: every probe has run once.
void run_probe(SudoraBoard& board) {
    ASSERT_TRUE(board.run_until([&] { return board.read_u32("g_probe_done") == 1; }, 100000));
    board.run_for(5000);  // and some of the idle loop
    ASSERT_FALSE(board.fault()) << board.fault()->summary();
    EXPECT_EQ(board.read_u32("g_branch_results", 0), 1u);
    EXPECT_EQ(board.read_u32("g_branch_results", 4), 2u);
    EXPECT_EQ(board.read_u32("g_branch_results", 8), 1u);
    EXPECT_EQ(board.read_u32("g_branch_results", 12), 2u);
}

// Line of probe.S whose comment holds `marker`.
int probe_line(const std::string& marker) {
    std::ifstream in(std::string(SUDORA_SOURCE_DIR) + "/tests/images/cov_probe/probe.S");
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
        if (line.find("@ probe: " + marker) != std::string::npos) return n;
    return 0;
}

// One source file's records of a tracefile: DA counts by line, BRDA counts ("-" or a number)
// by line.
struct FileRecords {
    std::map<int, std::string> lines;
    std::map<int, std::vector<std::string>> branches;
};

std::map<std::string, FileRecords> parse_lcov(const std::string& text) {
    std::map<std::string, FileRecords> out;
    std::istringstream in(text);
    std::string line, file;
    while (std::getline(in, line)) {
        if (line.rfind("SF:", 0) == 0) file = std::filesystem::path(line.substr(3)).filename().string();
        auto fields = [&](std::size_t from) {
            std::vector<std::string> f;
            std::stringstream ss(line.substr(from));
            for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
            return f;
        };
        if (line.rfind("DA:", 0) == 0) {
            const auto f = fields(3);
            out[file].lines[std::stoi(f[0])] = f[1];
        } else if (line.rfind("BRDA:", 0) == 0) {
            const auto f = fields(5);
            out[file].branches[std::stoi(f[0])].push_back(f[3]);
        }
    }
    return out;
}

std::string lcov_of_probe_run() {
    SudoraBoard board;
    board.load_elf(kCovProbe);
    debug::CoverageRecorder coverage(board.bus().flash());
    EXPECT_TRUE(board.add_observer(coverage));
    run_probe(board);
    std::ostringstream out;
    debug::write_lcov(out, coverage, *board.debug_info(), "cov_probe");
    board.remove_observer(coverage);
    return out.str();
}

TEST(Coverage, EachBranchOfTheProbeIsTakenAndNotTakenAsItsCodeDoes) {
    const auto files = parse_lcov(lcov_of_probe_run());
    ASSERT_TRUE(files.count("probe.S")) << "no record for probe.S";
    const FileRecords& probe = files.at("probe.S");
    // branch_probe(5) then branch_probe(3): the loop exit is taken once per call and falls
    // through 5 + 3 times; the two checks after the loop fall through once per call; the IT's
    // first instruction runs for 5 and is skipped for 3; so is the IT of it_late(5) and
    // it_late(4), the sixteenth instruction of its run; never_called's branch never runs.
    struct Case {
        const char* marker;
        std::string taken, not_taken;
    } cases[] = {
        {"loop exit", "2", "8"},
        {"never above 100", "0", "2"},
        {"never zero", "0", "2"},
        {"five or not", "1", "1"},
        {"late IT", "1", "1"},
        {"never reached", "-", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        const int line = probe_line(c.marker);
        ASSERT_GT(line, 0);
        ASSERT_TRUE(probe.branches.count(line));
        EXPECT_EQ(probe.branches.at(line), (std::vector<std::string>{c.taken, c.not_taken}));
    }
    // The loop's compare runs 5 + 1 and 3 + 1 times; never_called's lines never.
    EXPECT_EQ(probe.lines.at(probe_line("loop exit") - 1), "10");
    EXPECT_EQ(probe.lines.at(probe_line("never reached") - 1), "0");
    // The idle loop of main is counted too, though the core jumps over most of its turns.
    ASSERT_TRUE(files.count("main.cpp"));
    EXPECT_FALSE(files.at("main.cpp").lines.empty());
}

int run_command(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::filesystem::path scratch_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / ("sudora_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(Coverage, TwoRunsOfTheProgramMergeWithLcovAndGenhtmlReportsThem) {
    const auto dir = scratch_dir("coverage");
    const std::string program = SUDORA_VBOARD_PROGRAM;
    for (const char* name : {"a.info", "b.info"}) {
        ASSERT_EQ(run_command(program + " " + kCovProbe + " --for 0.01 --coverage " + (dir / name).string() +
                              " 2>/dev/null"),
                  0);
    }
    const std::string merged = (dir / "merged.info").string();
    ASSERT_EQ(run_command("lcov --quiet --rc lcov_branch_coverage=1 -a " + (dir / "a.info").string() + " -a " +
                          (dir / "b.info").string() + " -o " + merged),
              0);
    const auto files = parse_lcov(slurp(merged));
    ASSERT_TRUE(files.count("probe.S"));
    const int exit_line = probe_line("loop exit");
    EXPECT_EQ(files.at("probe.S").lines.at(exit_line - 1), "20");
    EXPECT_EQ(files.at("probe.S").branches.at(exit_line), (std::vector<std::string>{"4", "16"}));
    ASSERT_EQ(run_command("genhtml --quiet --branch-coverage -o " + (dir / "html").string() + " " + merged +
                          " > /dev/null"),
              0);
    // genhtml's index lists directories; each directory's page its files.
    bool found = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "html"))
        found = found || e.path().filename() == "probe.S.gcov.html";
    EXPECT_TRUE(found) << "genhtml wrote no page for probe.S";
    std::filesystem::remove_all(dir);
}

TEST(Coverage, WhatTheProgramCannotRecordOrWriteIsRefusedBeforeTheRun) {
    const auto dir = scratch_dir("refused");
    const std::string out = (dir / "out").string();
    struct Case {
        const char* name;
        std::string options, says;
    } cases[] = {
        {"coverage on unicorn", "--core unicorn --coverage " + out, "the unicorn core cannot record coverage"},
        {"profile on unicorn", "--core unicorn --profile " + out, "the unicorn core cannot profile"},
        {"coverage file", "--coverage " + (dir / "none" / "x.info").string(), "cannot write"},
        {"profile file", "--profile " + (dir / "none" / "x.cg").string(), "cannot write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = (dir / "stderr.txt").string();
        EXPECT_EQ(run_command(std::string(SUDORA_VBOARD_PROGRAM) + " " + kCovProbe + " --for 1 " + c.options +
                              " 2> " + err),
                  2);
        const std::string text = slurp(err);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("simulated"), std::string::npos) << "the run went ahead: " << text;
    }
    std::filesystem::remove_all(dir);
}

TEST(Profile, CyclesSplitBetweenCallerCalleeAndHandlerAsTheProbeCountsThem) {
    SudoraBoard board;
    board.load_elf(kCovProbe);
    debug::CycleProfiler profile(*board.debug_info(), board.bus().flash());
    ASSERT_TRUE(board.add_observer(profile));
    run_probe(board);
    EXPECT_EQ(profile.total(), board.now());
    std::map<std::string, debug::FunctionCycles> by_name;
    for (const auto& f : profile.functions()) by_name[f.name] = f;
    // probe.S: prof_inner 302 cycles a call; prof_outer 16 of its own, called once; the
    // handler 32 and its entry and return 22, none of it counted in prof_outer, which it
    // interrupted.
    struct Case {
        const char* name;
        std::uint64_t self, inclusive, calls;
    } cases[] = {
        {"prof_inner", 604, 604, 2},
        {"prof_outer", 16, 620, 1},
        {"Probe_Handler", 54, 54, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(by_name.count(c.name));
        EXPECT_EQ(by_name[c.name].self, c.self);
        EXPECT_EQ(by_name[c.name].inclusive, c.inclusive);
        EXPECT_EQ(by_name[c.name].calls, c.calls);
    }
    std::ostringstream folded;
    profile.write_folded(folded);
    EXPECT_NE(folded.str().find("ResetISR;main;prof_outer;prof_inner 604\n"), std::string::npos) << folded.str();
    EXPECT_NE(folded.str().find("\nProbe_Handler 54\n"), std::string::npos) << folded.str();
    board.remove_observer(profile);
}

TEST(Profile, CallgrindAnnotateReadsTheProgramsProfileAndTheFlameGraphIsDrawnFromItsStacks) {
    const auto dir = scratch_dir("profile");
    const std::string out = (dir / "callgrind.out.probe").string();
    ASSERT_EQ(run_command(std::string(SUDORA_VBOARD_PROGRAM) + " " + kCovProbe + " --for 0.01 --profile " + out +
                          " 2>/dev/null"),
              0);
    const std::string report = (dir / "annotate.txt").string();
    ASSERT_EQ(run_command("callgrind_annotate --inclusive=yes --threshold=100 " + out + " > " + report + " 2>&1"), 0);
    const std::string text = slurp(report);
    // The run's total: 0.01 s is 160,000 cycles, and the run ends at the first instruction
    // boundary there.
    const auto totals = text.find(" (100.0%)  PROGRAM TOTALS");
    ASSERT_NE(totals, std::string::npos) << text;
    const std::string total = text.substr(text.rfind('\n', totals) + 1, totals - text.rfind('\n', totals) - 1);
    EXPECT_EQ(total.rfind("160,0", 0), 0u) << total;
    // Inclusive, prof_outer has its callees' 604.
    auto row = [&](const std::string& fn) {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l.find(":" + fn) != std::string::npos && l.find("(") != std::string::npos)
                return l.substr(l.find_first_not_of(' '));
        return std::string();
    };
    EXPECT_EQ(row("prof_outer").rfind("620 ", 0), 0u) << text;
    EXPECT_EQ(row("prof_inner").rfind("604 ", 0), 0u) << text;

    const std::string svg = (dir / "probe.svg").string();
    ASSERT_EQ(run_command("python3 " + std::string(SUDORA_SOURCE_DIR) + "/scripts/flamegraph.py " + out +
                          ".folded > " + svg),
              0);
    const std::string picture = slurp(svg);
    EXPECT_EQ(picture.rfind("<svg", 0), 0u);
    EXPECT_NE(picture.find("</svg>"), std::string::npos);
    EXPECT_NE(picture.find("<title>prof_inner (604 cycles"), std::string::npos);
    EXPECT_NE(picture.find("<title>Probe_Handler (54 cycles"), std::string::npos);
    EXPECT_NE(picture.find("<title>all (" + total + " cycles, 100.00%)"), std::string::npos) << total;
    std::filesystem::remove_all(dir);
}

TEST(Coverage, TranslatedBlocksCountTheControllerAsSteppingEveryInstructionDoes) {
    // Alone, the coverage recorder is counted by the translated blocks themselves; beside the
    // profiler every instruction is stepped and reported. Both must give every instruction and
    // every branch of the controller the same counts: its start-up, the modem's set-up and the
    // console lines of a wash, with interrupts, IT blocks and idle loops.
    using sudora_test::full_path::kSudora;
    auto run = [](bool stepped) {
        SudoraBoard board;
        board.load_elf(kSudora);
        auto coverage = std::make_unique<debug::CoverageRecorder>(board.bus().flash());
        debug::CycleProfiler profile(*board.debug_info(), board.bus().flash());
        EXPECT_TRUE(board.add_observer(*coverage));
        if (stepped) {
            EXPECT_TRUE(board.add_observer(profile));
        }
        board.run_until([&] { return board.read_u32("mode") != 0; }, cycles_from_seconds(10));
        board.terminal().type("settimer 5\rloaddt\rdoor close\rstart\r");
        board.run_for_seconds(1.5);
        EXPECT_FALSE(board.fault());
        board.remove_observer(*coverage);
        if (stepped) board.remove_observer(profile);
        return std::pair{std::move(coverage), board.now()};
    };
    const auto [counted, counted_end] = run(false);
    const auto [stepped, stepped_end] = run(true);
    EXPECT_EQ(counted_end, stepped_end);
    unsigned differences = 0;
    std::uint64_t executed = 0;
    for (std::uint32_t pc = 0; pc < kFlashSize; pc += 2) {
        executed += stepped->hits(pc);
        const auto a = counted->branch(pc), b = stepped->branch(pc);
        if (counted->hits(pc) == stepped->hits(pc) && a.taken == b.taken && a.not_taken == b.not_taken) continue;
        if (++differences <= 5)
            ADD_FAILURE() << "at 0x" << std::hex << pc << std::dec << ": hits " << counted->hits(pc) << " against "
                          << stepped->hits(pc) << ", taken " << a.taken << "/" << b.taken << ", not taken "
                          << a.not_taken << "/" << b.not_taken;
    }
    EXPECT_EQ(differences, 0u);
    EXPECT_GT(executed, 200000u);  // the run did execute the controller (which sleeps between passes)
}

TEST(Profile, WithoutAnObserverTheCoreRunsItsBlocksAndCountsTheSameCycles) {
    // Observing changes how the core steps, never what it computes: the same run without
    // observers reaches the same cycle and instruction count at the end of the probe.
    auto run = [](bool observed) {
        SudoraBoard board;
        board.load_elf(kCovProbe);
        debug::CoverageRecorder coverage(board.bus().flash());
        if (observed) board.add_observer(coverage);
        board.run_for(100000);
        if (observed) board.remove_observer(coverage);
        return std::pair{board.now(), board.cpu().instructions_retired()};
    };
    EXPECT_EQ(run(true), run(false));
}

}  // namespace coverage_profile_test
